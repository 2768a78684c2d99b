#pragma once

// The request composer's saved material: the request being composed with its credentials,
// collections and saved requests, and the environment records. The store maps them to rows and
// the composer's commands read and write their JSON forms, so they live here, beside the
// name/value lists they embed. Texts are held exactly as typed, `{{variable}}` placeholders
// included.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/json_types.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_model/exchange.hpp"

namespace tamberlow::traffic_model {

using common::Timestamp;

// Credentials of a composed request: a union tagged by the member "type".
struct ComposerAuth {
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct Basic {
    std::string username;
    std::string password;
    friend bool operator==(const Basic&, const Basic&) = default;
  };
  struct Bearer {
    std::string token;
    friend bool operator==(const Bearer&, const Bearer&) = default;
  };
  // A header of that name carrying the value.
  struct ApiKey {
    std::string header;
    std::string value;
    friend bool operator==(const ApiKey&, const ApiKey&) = default;
  };

  std::variant<None, Basic, Bearer, ApiKey> value;

  friend bool operator==(const ComposerAuth&, const ComposerAuth&) = default;
};

}  // namespace tamberlow::traffic_model

namespace tamberlow::common::json {

// The tag may stand anywhere in an object and comes first in the array form
// (["basic", user, password]); "type" is written first.
template <>
struct Codec<traffic_model::ComposerAuth> {
  static Status read(const Value& v, traffic_model::ComposerAuth& out, ReadContext& cx);
  static void write(Writer& w, const traffic_model::ComposerAuth& auth);
};

}  // namespace tamberlow::common::json

namespace tamberlow::traffic_model {

struct ComposerRequest {
  std::string method;
  std::string url;
  std::vector<HeaderEntry> headers;
  std::vector<QueryParam> query;
  std::optional<std::string> body;
  // The media type of the body.
  std::optional<std::string> body_type;
  // Absent and `None` are different values and stay apart when written and read back.
  std::optional<ComposerAuth> auth;

  friend bool operator==(const ComposerRequest&, const ComposerRequest&) = default;
};

struct Collection {
  Uuid id;
  std::string name;
  std::optional<std::string> description;
  std::uint32_t sort_order = 0;
  Timestamp created_at{};
  Timestamp updated_at{};

  friend bool operator==(const Collection&, const Collection&) = default;
};

struct SavedRequest {
  Uuid id;
  // None: the request belongs to no collection.
  std::optional<Uuid> collection_id;
  std::string name;
  ComposerRequest request;
  std::uint32_t sort_order = 0;
  Timestamp created_at{};
  Timestamp updated_at{};

  friend bool operator==(const SavedRequest&, const SavedRequest&) = default;
};

struct ComposerEnvironment {
  Uuid id;
  std::string name;
  Timestamp created_at{};
  Timestamp updated_at{};

  friend bool operator==(const ComposerEnvironment&, const ComposerEnvironment&) = default;
};

// A row of `environment_variables`. A secret variable's value lives in the keychain under the
// variable's id; the row holds empty text in its place.
struct StoredEnvironmentVariable {
  Uuid id;
  Uuid environment_id;
  std::string key;
  std::string value;
  bool is_secret = false;
  Timestamp created_at{};

  friend bool operator==(const StoredEnvironmentVariable&,
                         const StoredEnvironmentVariable&) = default;
};

// A variable as the interface sees it: a secret's value is never shown, only whether the
// keychain holds one.
struct EnvironmentVariableView {
  Uuid id;
  Uuid environment_id;
  std::string key;
  std::optional<std::string> value;
  bool is_secret = false;
  bool has_value = false;
  Timestamp created_at{};

  friend bool operator==(const EnvironmentVariableView&, const EnvironmentVariableView&) = default;
};

struct EnvironmentWithVariables {
  ComposerEnvironment environment;
  std::vector<EnvironmentVariableView> variables;

  friend bool operator==(const EnvironmentWithVariables&,
                         const EnvironmentWithVariables&) = default;
};

// ---------------------------------------------------------------------------------------------
// JSON forms: members in declaration order, every member written, absent ones as null.

// Each variant's members; the union itself has a codec of its own (below). The names make the
// array form's length message read "struct variant ComposerAuth::Basic with 2 elements".
inline constexpr auto json_record(common::json::Tag<ComposerAuth::None>) {
  return common::json::record<ComposerAuth::None>("variant ComposerAuth::None");
}
inline constexpr auto json_record(common::json::Tag<ComposerAuth::Basic>) {
  namespace j = common::json;
  using A = ComposerAuth::Basic;
  return j::record<A>("variant ComposerAuth::Basic", j::required("username", &A::username),
                      j::required("password", &A::password));
}
inline constexpr auto json_record(common::json::Tag<ComposerAuth::Bearer>) {
  namespace j = common::json;
  using A = ComposerAuth::Bearer;
  return j::record<A>("variant ComposerAuth::Bearer", j::required("token", &A::token));
}
inline constexpr auto json_record(common::json::Tag<ComposerAuth::ApiKey>) {
  namespace j = common::json;
  using A = ComposerAuth::ApiKey;
  return j::record<A>("variant ComposerAuth::ApiKey", j::required("header", &A::header),
                      j::required("value", &A::value));
}

// Everything after "url" is defaulted, so the array form may stop after the URL.
inline constexpr auto json_record(common::json::Tag<ComposerRequest>) {
  namespace j = common::json;
  using R = ComposerRequest;
  return j::record<R>("ComposerRequest", j::required("method", &R::method),
                      j::required("url", &R::url), j::defaulted("headers", &R::headers),
                      j::defaulted("query", &R::query), j::defaulted("body", &R::body),
                      j::defaulted("bodyType", &R::body_type), j::defaulted("auth", &R::auth));
}

inline constexpr auto json_record(common::json::Tag<Collection>) {
  namespace j = common::json;
  using R = Collection;
  return j::record<R>(
      "Collection", j::required("id", &R::id), j::required("name", &R::name),
      j::optional("description", &R::description), j::required("sortOrder", &R::sort_order),
      j::required("createdAt", &R::created_at), j::required("updatedAt", &R::updated_at));
}

inline constexpr auto json_record(common::json::Tag<SavedRequest>) {
  namespace j = common::json;
  using R = SavedRequest;
  return j::record<R>("SavedRequest", j::required("id", &R::id),
                      j::optional("collectionId", &R::collection_id), j::required("name", &R::name),
                      j::required("request", &R::request), j::required("sortOrder", &R::sort_order),
                      j::required("createdAt", &R::created_at),
                      j::required("updatedAt", &R::updated_at));
}

// The environment records are only written.
inline constexpr auto json_record(common::json::Tag<ComposerEnvironment>) {
  namespace j = common::json;
  using R = ComposerEnvironment;
  return j::record<R>("ComposerEnvironment", j::required("id", &R::id),
                      j::required("name", &R::name), j::required("createdAt", &R::created_at),
                      j::required("updatedAt", &R::updated_at));
}

inline constexpr auto json_record(common::json::Tag<EnvironmentVariableView>) {
  namespace j = common::json;
  using R = EnvironmentVariableView;
  return j::record<R>("EnvironmentVariableView", j::required("id", &R::id),
                      j::required("environmentId", &R::environment_id), j::required("key", &R::key),
                      j::optional("value", &R::value), j::required("isSecret", &R::is_secret),
                      j::required("hasValue", &R::has_value),
                      j::required("createdAt", &R::created_at));
}

inline constexpr auto json_record(common::json::Tag<EnvironmentWithVariables>) {
  namespace j = common::json;
  using R = EnvironmentWithVariables;
  return j::record<R>("EnvironmentWithVariables", j::required("environment", &R::environment),
                      j::required("variables", &R::variables));
}

// Readers with the shared reader's messages; from text they end with " at line L column C".
// A required auth (the stored column) refuses null; inside a request null is no auth.
std::expected<ComposerRequest, JsonError> composer_request_from_json(std::string_view text);
std::expected<ComposerRequest, JsonError> composer_request_from_value(
    const nlohmann::ordered_json& value);
std::expected<ComposerAuth, JsonError> composer_auth_from_json(std::string_view text);
std::expected<ComposerAuth, JsonError> composer_auth_from_value(
    const nlohmann::ordered_json& value);
std::expected<Collection, JsonError> collection_from_json(std::string_view text);
std::expected<Collection, JsonError> collection_from_value(const nlohmann::ordered_json& value);
std::expected<SavedRequest, JsonError> saved_request_from_json(std::string_view text);
std::expected<SavedRequest, JsonError> saved_request_from_value(
    const nlohmann::ordered_json& value);

}  // namespace tamberlow::traffic_model
