#include "tamberlow/composer/prepared_request.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "tamberlow/common/encoding.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/proxy_core/target.hpp"
#include "tamberlow/proxy_core/uri.hpp"

namespace tamberlow::composer {
namespace {

using common::trim_unicode_whitespace;
using traffic_model::ComposerAuth;
using traffic_model::ComposerRequest;

constexpr std::string_view kInvalidMethod = "invalid HTTP method";
constexpr std::string_view kInvalidHeaderName = "invalid HTTP header name";
constexpr std::string_view kInvalidHeaderValue = "failed to parse header value";

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return kMarks.find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_tchar);
}

// Visible ASCII and horizontal tab only; empty is allowed.
bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return c == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// Text that could only have been meant as "scheme:..." even though it does not parse.
bool starts_with_scheme(std::string_view text) {
  const auto colon = text.find(':');
  return colon != std::string_view::npos && proxy_core::is_uri_scheme(text.substr(0, colon));
}

std::string uri_fault(std::string_view uri) {
  const bool bad_char = std::any_of(uri.begin(), uri.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
  return std::string(uri) + ": " + (bad_char ? "invalid uri character" : "invalid format");
}

std::expected<void, ComposerError> check_url(std::string_view uri) {
  const auto parts = proxy_core::split_uri(uri);
  if (!parts) {
    if (!starts_with_scheme(uri)) {
      return std::unexpected(ComposerError::invalid_url("URL must be absolute"));
    }
    return std::unexpected(ComposerError::invalid_url(uri_fault(uri)));
  }
  if (!parts->scheme) return std::unexpected(ComposerError::invalid_url("URL must be absolute"));
  const bool https = common::ascii_iequals(*parts->scheme, "https");
  if (!https && !common::ascii_iequals(*parts->scheme, "http")) {
    return std::unexpected(ComposerError::invalid_url("URL scheme must be http or https"));
  }
  if (!parts->authority || parts->authority->empty()) {
    return std::unexpected(ComposerError::invalid_url("URL is missing a host"));
  }
  if (parts->authority->find('@') != std::string_view::npos) {
    return std::unexpected(
        ComposerError::invalid_url("URL userinfo is not allowed; use the Auth tab"));
  }
  const auto authority = proxy_core::split_authority(*parts->authority);
  if (!authority || authority->host.empty()) {
    return std::unexpected(ComposerError::invalid_url("URL is missing a host"));
  }
  const uint16_t port = authority->port.value_or(https ? 443 : 80);
  const proxy_core::DestinationPolicy guard{.listen_port = 0};
  if (auto allowed = guard.validate_destination(authority->host, port); !allowed) {
    return std::unexpected(ComposerError::blocked_target(allowed.error().to_string()));
  }
  return {};
}

std::expected<std::string, ComposerError> build_url(const ComposerRequest& request,
                                                    const VariableMap& variables) {
  auto url = substitute(request.url, variables);
  if (!url) return url;
  common::FormUrlencodedSerializer query;
  for (const auto& param : request.query) {
    auto name = substitute(param.name, variables);
    if (!name) return name;
    auto value = substitute(param.value, variables);
    if (!value) return value;
    if (name->empty()) continue;
    query.append_pair(*name, *value);
  }
  if (!query.text().empty()) {
    *url += url->find('?') == std::string::npos ? '?' : '&';
    *url += query.text();
  }
  return url;
}

std::expected<void, ComposerError> add_headers(const ComposerRequest& request,
                                               const VariableMap& variables, HeaderMap& headers) {
  for (const auto& header : request.headers) {
    auto name = substitute(header.name, variables);
    if (!name) return std::unexpected(std::move(name.error()));
    auto value = substitute(header.value, variables);
    if (!value) return std::unexpected(std::move(value.error()));
    const auto trimmed = trim_unicode_whitespace(*name);
    if (is_client_managed_header(trimmed)) continue;
    if (!is_token(trimmed)) {
      return std::unexpected(ComposerError::invalid_request(
          "invalid header name '" + *name + "': " + std::string(kInvalidHeaderName)));
    }
    auto lower = common::ascii_lower(trimmed);
    if (!is_valid_header_value(*value)) {
      return std::unexpected(ComposerError::invalid_request(
          "invalid value for header '" + lower + "': " + std::string(kInvalidHeaderValue)));
    }
    headers.append(std::move(lower), std::move(*value));
  }
  return {};
}

std::expected<void, ComposerError> add_content_type(const ComposerRequest& request,
                                                    const VariableMap& variables,
                                                    HeaderMap& headers) {
  std::optional<std::string> body_type;
  if (request.body_type) {
    auto substituted = substitute(*request.body_type, variables);
    if (!substituted) return std::unexpected(std::move(substituted.error()));
    body_type = std::move(*substituted);
  }
  if (headers.contains("content-type")) return {};
  if (!body_type || trim_unicode_whitespace(*body_type).empty()) {
    headers.insert("content-type", std::string(kDefaultContentType));
    return {};
  }
  if (!is_valid_header_value(*body_type)) {
    return std::unexpected(ComposerError::invalid_request("invalid content type: " +
                                                          std::string(kInvalidHeaderValue)));
  }
  headers.insert("content-type", std::move(*body_type));
  return {};
}

std::expected<void, ComposerError> apply_auth(HeaderMap& headers, const ComposerAuth& auth,
                                              const VariableMap& variables) {
  struct Visitor {
    HeaderMap& headers;
    const VariableMap& variables;

    std::expected<void, ComposerError> operator()(const ComposerAuth::None&) const { return {}; }

    std::expected<void, ComposerError> operator()(const ComposerAuth::Basic& basic) const {
      auto username = substitute(basic.username, variables);
      if (!username) return std::unexpected(std::move(username.error()));
      auto password = substitute(basic.password, variables);
      if (!password) return std::unexpected(std::move(password.error()));
      // Base64 text is always a valid value.
      headers.insert("authorization",
                     "Basic " + common::base64_encode(*username + ":" + *password));
      return {};
    }

    std::expected<void, ComposerError> operator()(const ComposerAuth::Bearer& bearer) const {
      auto token = substitute(bearer.token, variables);
      if (!token) return std::unexpected(std::move(token.error()));
      auto value = "Bearer " + *token;
      if (!is_valid_header_value(value)) {
        return std::unexpected(ComposerError::invalid_request("invalid bearer token: " +
                                                              std::string(kInvalidHeaderValue)));
      }
      headers.insert("authorization", std::move(value));
      return {};
    }

    std::expected<void, ComposerError> operator()(const ComposerAuth::ApiKey& key) const {
      auto name = substitute(key.header, variables);
      if (!name) return std::unexpected(std::move(name.error()));
      auto value = substitute(key.value, variables);
      if (!value) return std::unexpected(std::move(value.error()));
      const auto trimmed = trim_unicode_whitespace(*name);
      if (is_client_managed_header(trimmed)) {
        return std::unexpected(ComposerError::invalid_request("API key header '" + *name +
                                                              "' is managed by the client"));
      }
      if (!is_token(trimmed)) {
        return std::unexpected(ComposerError::invalid_request("invalid API key header: " +
                                                              std::string(kInvalidHeaderName)));
      }
      if (!is_valid_header_value(*value)) {
        return std::unexpected(ComposerError::invalid_request("invalid API key value: " +
                                                              std::string(kInvalidHeaderValue)));
      }
      headers.insert(common::ascii_lower(trimmed), std::move(*value));
      return {};
    }
  };
  return std::visit(Visitor{headers, variables}, auth.value);
}

}  // namespace

void HeaderMap::append(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void HeaderMap::insert(std::string name, std::string value) {
  std::erase_if(entries_, [&](const Entry& entry) { return entry.first == name; });
  entries_.emplace_back(std::move(name), std::move(value));
}

bool HeaderMap::contains(std::string_view name) const {
  return first(name).has_value();
}

std::optional<std::string_view> HeaderMap::first(std::string_view name) const {
  for (const auto& [entry_name, value] : entries_) {
    if (entry_name == name) return value;
  }
  return std::nullopt;
}

bool is_client_managed_header(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kManaged = {"te",
                                                               "host",
                                                               "trailer",
                                                               "upgrade",
                                                               "connection",
                                                               "content-length",
                                                               "proxy-connection",
                                                               "transfer-encoding",
                                                               "proxy-authorization"};
  return std::any_of(kManaged.begin(), kManaged.end(), [&](std::string_view managed) {
    return common::ascii_iequals(name, managed);
  });
}

std::expected<PreparedRequest, ComposerError> PreparedRequest::build(const ComposerRequest& request,
                                                                     const VariableMap& variables) {
  PreparedRequest prepared;
  const auto method = trim_unicode_whitespace(request.method);
  if (!is_token(method)) {
    return std::unexpected(
        ComposerError::invalid_request("invalid method: " + std::string(kInvalidMethod)));
  }
  prepared.method = std::string(method);

  auto uri = build_url(request, variables);
  if (!uri) return std::unexpected(std::move(uri.error()));
  if (auto checked = check_url(*uri); !checked) return std::unexpected(std::move(checked.error()));
  prepared.uri = std::move(*uri);

  if (auto added = add_headers(request, variables, prepared.headers); !added) {
    return std::unexpected(std::move(added.error()));
  }

  if (request.body) {
    auto body = substitute(*request.body, variables);
    if (!body) return std::unexpected(std::move(body.error()));
    if (body->size() > kRequestBodyLimit) {
      return std::unexpected(ComposerError::invalid_request("request body is limited to 10 MiB"));
    }
    prepared.body = std::move(*body);
  }

  if (auto added = add_content_type(request, variables, prepared.headers); !added) {
    return std::unexpected(std::move(added.error()));
  }
  if (!prepared.headers.contains("accept-encoding")) {
    prepared.headers.insert("accept-encoding", "identity");
  }
  if (!prepared.headers.contains("user-agent")) {
    prepared.headers.insert("user-agent", std::string(kDefaultUserAgent));
  }
  if (request.auth) {
    if (auto applied = apply_auth(prepared.headers, *request.auth, variables); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  return prepared;
}

}  // namespace tamberlow::composer
