#include "tamberlow/composer/workspace.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <variant>

#include "tamberlow/common/text.hpp"

namespace tamberlow::composer::workspace {
namespace {

using traffic_model::ComposerAuth;

// The secret member of the credentials, or null for a kind without one.
std::string* secret_member(ComposerAuth& auth) {
  return std::visit(
      [](auto& kind) -> std::string* {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, ComposerAuth::Basic>) {
          return &kind.password;
        } else if constexpr (std::is_same_v<K, ComposerAuth::Bearer>) {
          return &kind.token;
        } else if constexpr (std::is_same_v<K, ComposerAuth::ApiKey>) {
          return &kind.value;
        } else {
          return nullptr;
        }
      },
      auth.value);
}

}  // namespace

std::optional<std::string> auth_secret(const std::optional<ComposerAuth>& auth) {
  if (!auth) return std::nullopt;
  ComposerAuth copy = *auth;
  const std::string* member = secret_member(copy);
  if (member == nullptr) return std::nullopt;
  return *member;
}

void blank_auth_secret(std::optional<ComposerAuth>& auth) {
  set_auth_secret(auth, std::string());
}

void set_auth_secret(std::optional<ComposerAuth>& auth, std::string secret) {
  if (!auth) return;
  if (std::string* member = secret_member(*auth)) *member = std::move(secret);
}

std::string saved_request_account(const common::Uuid& request_id) {
  return "saved-request:" + request_id.to_string();
}

namespace {

constexpr std::size_t kMaxName = 120;
constexpr std::size_t kMaxDescriptionBytes = 500;

ComposerError import_error(std::string message) {
  return ComposerError::import(std::move(message));
}

// The trimmed name, or the name rule's message with `subject`.
std::expected<std::string, ComposerError> checked_name(std::string_view name,
                                                       std::string_view subject) {
  std::string trimmed(common::trim_unicode_whitespace(name));
  const std::size_t chars = common::code_point_count(trimmed);
  if (chars == 0)
    return std::unexpected(import_error(fmt::format("{} name must not be empty", subject)));
  if (chars > kMaxName) {
    return std::unexpected(
        import_error(fmt::format("{} name is limited to {} characters", subject, kMaxName)));
  }
  return trimmed;
}

bool blank(std::string_view text) {
  return common::trim_unicode_whitespace(text).empty();
}

}  // namespace

std::expected<PreparedImport, ComposerError> prepare_import(const WorkspaceExport& document,
                                                            common::Timestamp now) {
  if (document.version != kWorkspaceVersion) {
    return std::unexpected(import_error(fmt::format(
        "unsupported workspace version {} (expected {})", document.version, kWorkspaceVersion)));
  }
  PreparedImport out;
  std::map<common::Uuid, common::Uuid> collection_ids;  // document id -> new id
  for (const auto& collection : document.collections) {
    auto name = checked_name(collection.name, "collection");
    if (!name) return std::unexpected(std::move(name.error()));
    if (collection.description && collection.description->size() > kMaxDescriptionBytes) {
      return std::unexpected(
          import_error(fmt::format("collection '{}' description is too long", collection.name)));
    }
    const common::Uuid id = common::Uuid::v7();
    if (!collection_ids.emplace(collection.id, id).second) {
      return std::unexpected(
          import_error(fmt::format("duplicate collection id {}", collection.id.to_string())));
    }
    out.collections.push_back(
        {id, std::move(*name), collection.description, collection.sort_order, now, now});
  }
  for (const auto& saved : document.requests) {
    auto name = checked_name(saved.name, "saved request");
    if (!name) return std::unexpected(std::move(name.error()));
    if (blank(saved.request.method) || blank(saved.request.url)) {
      return std::unexpected(
          import_error(fmt::format("request '{}' needs a method and URL", saved.name)));
    }
    std::optional<common::Uuid> collection;
    if (saved.collection_id) {
      const auto found = collection_ids.find(*saved.collection_id);
      if (found == collection_ids.end()) {
        return std::unexpected(
            import_error(fmt::format("request '{}' references missing collection {}", saved.name,
                                     saved.collection_id->to_string())));
      }
      collection = found->second;
    }
    out.requests.push_back({common::Uuid::v7(), collection, std::move(*name), saved.request,
                            saved.sort_order, now, now});
  }
  for (const auto& environment : document.environments) {
    auto name = checked_name(environment.name, "environment");
    if (!name) return std::unexpected(std::move(name.error()));
    ImportedEnvironment imported{{common::Uuid::v7(), std::move(*name), now, now}, {}};
    std::set<std::string> keys;
    for (const auto& variable : environment.variables) {
      auto key = checked_name(variable.key, "environment variable key");
      if (!key) return std::unexpected(std::move(key.error()));
      if (!keys.insert(*key).second) {
        return std::unexpected(import_error(fmt::format(
            "environment '{}' has duplicate variable '{}'", environment.name, variable.key)));
      }
      std::string value =
          variable.is_secret ? std::string() : variable.value.value_or(std::string());
      imported.variables.push_back({common::Uuid::v7(), imported.environment.id, std::move(*key),
                                    std::move(value), variable.is_secret, now});
    }
    out.environments.push_back(std::move(imported));
  }
  return out;
}

std::string write_workspace(const WorkspaceExport& document) {
  return common::json::to_pretty_text(document);
}

}  // namespace tamberlow::composer::workspace
