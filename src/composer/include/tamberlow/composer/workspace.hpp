#pragma once

// The composer's saved material as a whole: collections, saved requests and environments, and the
// one rule by which the secret of a saved request's credentials stays out of stored rows and
// exported documents alike.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/composer/error.hpp"
#include "tamberlow/traffic_model/composer.hpp"

namespace tamberlow::composer::workspace {

// The secret member of credentials: the basic password, the bearer token or the API-key value.
// None for no credentials and for the kind none.
std::optional<std::string> auth_secret(const std::optional<traffic_model::ComposerAuth>& auth);
// The same credentials with that member as the empty text; user names and API-key header names
// stay.
void blank_auth_secret(std::optional<traffic_model::ComposerAuth>& auth);
// Puts `secret` in that member; credentials without one are left alone.
void set_auth_secret(std::optional<traffic_model::ComposerAuth>& auth, std::string secret);

// The secret store's account of a saved request's credentials: "saved-request:{id}".
std::string saved_request_account(const common::Uuid& request_id);

// ---------------------------------------------------------------------------------------------
// The workspace document

inline constexpr std::uint32_t kWorkspaceVersion = 1;

// A variable as a document carries it: no id, and no value for a secret.
struct VariableExport {
  std::string key;
  std::optional<std::string> value;
  bool is_secret = false;

  friend bool operator==(const VariableExport&, const VariableExport&) = default;
};

// An environment as a document carries it: no timestamps.
struct EnvironmentExport {
  common::Uuid id;
  std::string name;
  std::vector<VariableExport> variables;

  friend bool operator==(const EnvironmentExport&, const EnvironmentExport&) = default;
};

// The whole document. Ids are those of the installation that wrote it: a request's collection id
// names a collection of the same document.
struct WorkspaceExport {
  std::uint32_t version = kWorkspaceVersion;
  common::Timestamp exported_at{};
  std::vector<traffic_model::Collection> collections;
  std::vector<traffic_model::SavedRequest> requests;
  std::vector<EnvironmentExport> environments;

  friend bool operator==(const WorkspaceExport&, const WorkspaceExport&) = default;
};

// An environment ready to store: its row and its variables' rows.
struct ImportedEnvironment {
  traffic_model::ComposerEnvironment environment;
  std::vector<traffic_model::StoredEnvironmentVariable> variables;
};

// New records, with new ids, ready to store in this order.
struct PreparedImport {
  std::vector<traffic_model::Collection> collections;
  std::vector<traffic_model::SavedRequest> requests;
  std::vector<ImportedEnvironment> environments;
};

// Checks the whole document and builds new records stamped `now`, requests re-linked to the new
// collections. The first failing rule is an Import error; nothing is read or written.
std::expected<PreparedImport, ComposerError> prepare_import(const WorkspaceExport& document,
                                                            common::Timestamp now);

// The document in the pretty layout; the reader is common::json::from_text<WorkspaceExport>.
std::string write_workspace(const WorkspaceExport& document);

}  // namespace tamberlow::composer::workspace

namespace tamberlow::composer::workspace {

inline constexpr auto json_record(common::json::Tag<VariableExport>) {
  namespace j = common::json;
  using R = VariableExport;
  return j::record<R>("VariableExport", j::required("key", &R::key),
                      j::optional("value", &R::value), j::required("isSecret", &R::is_secret));
}

inline constexpr auto json_record(common::json::Tag<EnvironmentExport>) {
  namespace j = common::json;
  using R = EnvironmentExport;
  return j::record<R>("EnvironmentExport", j::required("id", &R::id), j::required("name", &R::name),
                      j::required("variables", &R::variables));
}

inline constexpr auto json_record(common::json::Tag<WorkspaceExport>) {
  namespace j = common::json;
  using R = WorkspaceExport;
  return j::record<R>(
      "WorkspaceExport", j::required("version", &R::version),
      j::required("exportedAt", &R::exported_at), j::required("collections", &R::collections),
      j::required("requests", &R::requests), j::required("environments", &R::environments));
}

}  // namespace tamberlow::composer::workspace
