#include "tamberlow/composer/curl.hpp"

#include <fmt/format.h>
#include <array>

#include "tamberlow/common/text.hpp"
#include "tamberlow/proxy_core/headers.hpp"

namespace tamberlow::composer::curl {
namespace {

using traffic_model::ComposerAuth;
using traffic_model::ComposerRequest;
using traffic_model::HeaderEntry;

enum class Quote { None, Single, Double };

ComposerError invalid(std::string message) {
  return ComposerError::invalid_request(std::move(message));
}

bool option_is(std::string_view token, std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    if (token == name) return true;
  }
  return false;
}

std::string trimmed(std::string_view text) {
  return std::string(common::trim_unicode_whitespace(text));
}

// Whether the path of a URL has a "." or ".." segment, which curl would remove.
bool has_dot_segment(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto path_start = url.find_first_of("/?#", authority);
  if (path_start == std::string_view::npos || url[path_start] != '/') return false;
  const auto path_end = url.find_first_of("?#", path_start);
  std::string_view path = url.substr(path_start, path_end - path_start);
  while (!path.empty()) {
    path.remove_prefix(1);  // the "/"
    const auto next = path.find('/');
    const auto segment = path.substr(0, next);
    if (segment == "." || segment == "..") return true;
    if (next == std::string_view::npos) break;
    path.remove_prefix(next);
  }
  return false;
}

// Connection-level headers the command leaves to curl.
bool is_left_out(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames = {"host",
                                                             "connection",
                                                             "content-length",
                                                             "proxy-connection",
                                                             "transfer-encoding",
                                                             "proxy-authorization"};
  const std::string lower = common::ascii_lower(name);
  for (const auto left_out : kNames) {
    if (lower == left_out) return true;
  }
  return false;
}

}  // namespace

std::expected<std::vector<std::string>, ComposerError> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  Quote quote = Quote::None;
  auto finish = [&] {
    if (!current.empty()) tokens.push_back(std::move(current));
    current.clear();
  };
  std::size_t pos = 0;
  // A backslash keeps the character after it, whatever it is; at the very end it keeps nothing.
  auto take_escaped = [&] {
    if (pos == text.size()) return;
    const auto next = common::utf8_unit_at(text, pos);
    current.append(text.substr(pos, next.length));
    pos += next.length;
  };
  while (pos < text.size()) {
    const auto unit = common::utf8_unit_at(text, pos);
    const std::string_view chars = text.substr(pos, unit.length);
    pos += unit.length;
    const char c = chars.size() == 1 ? chars[0] : '\0';
    switch (quote) {
      case Quote::None:
        if (unit.code_point && common::is_unicode_white_space(*unit.code_point)) {
          finish();
        } else if (c == '\'') {
          quote = Quote::Single;
        } else if (c == '"') {
          quote = Quote::Double;
        } else if (c == '\\') {
          take_escaped();
        } else {
          current.append(chars);
        }
        break;
      case Quote::Single:
        if (c == '\'') {
          quote = Quote::None;
        } else {
          current.append(chars);
        }
        break;
      case Quote::Double:
        if (c == '"') {
          quote = Quote::None;
        } else if (c == '\\') {
          // A backslash at the very end leaves the quote open, which fails below.
          take_escaped();
        } else {
          current.append(chars);
        }
        break;
    }
  }
  if (quote != Quote::None) return std::unexpected(invalid("unterminated quote in cURL command"));
  finish();
  return tokens;
}

std::expected<ComposerRequest, ComposerError> parse_curl(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return std::unexpected(tokens.error());
  if (tokens->empty() || !common::ascii_iequals(tokens->front(), "curl")) {
    return std::unexpected(invalid("cURL command must start with 'curl'"));
  }
  ComposerRequest request;
  std::optional<std::string> method;
  std::optional<std::string> url;
  std::vector<std::string> data;
  bool saw_data = false;
  const auto& words = *tokens;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& token = words[i];
    auto value = [&]() -> std::expected<std::string, ComposerError> {
      if (i + 1 >= words.size()) {
        return std::unexpected(invalid(fmt::format("cURL option {} needs a value", token)));
      }
      return words[++i];
    };
    if (option_is(token, {"-X", "--request"})) {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      for (char& ch : *v) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      }
      method = std::move(*v);
    } else if (option_is(token, {"-I", "--head"})) {
      method = "HEAD";
    } else if (option_is(token, {"-H", "--header"})) {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      const auto colon = v->find(':');
      if (colon != std::string::npos) {
        request.headers.push_back({trimmed(std::string_view(*v).substr(0, colon)),
                                   trimmed(std::string_view(*v).substr(colon + 1))});
      }
    } else if (option_is(token, {"-A", "--user-agent"})) {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      request.headers.push_back({"user-agent", std::move(*v)});
    } else if (option_is(token, {"-b", "--cookie"})) {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      request.headers.push_back({"cookie", std::move(*v)});
    } else if (option_is(token, {"-d", "--data", "--data-raw", "--data-ascii", "--data-binary",
                                 "--data-urlencode"})) {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      data.push_back(std::move(*v));
      saw_data = true;
    } else if (option_is(token, {"-u", "--user"})) {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      const auto colon = v->find(':');
      ComposerAuth::Basic basic;
      if (colon == std::string::npos) {
        basic.username = std::move(*v);
      } else {
        basic.username = v->substr(0, colon);
        basic.password = v->substr(colon + 1);
      }
      request.auth = ComposerAuth{std::move(basic)};
    } else if (token == "--url") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      url = std::move(*v);
    } else if (token.starts_with('-')) {
      // -L, -s, -k, --compressed and every option not known here: no value consumed.
    } else if (!url || token.find("://") != std::string::npos) {
      url = token;
    }
  }
  if (!url) return std::unexpected(invalid("cURL URL is missing"));
  request.url = std::move(*url);
  if (saw_data) {
    std::string body;
    for (std::size_t k = 0; k < data.size(); ++k) {
      if (k > 0) body += '&';
      body += data[k];
    }
    request.body = std::move(body);
  }
  for (const auto& header : request.headers) {
    if (common::ascii_iequals(header.name, "content-type")) {
      request.body_type = header.value;
      break;
    }
  }
  if (!request.body_type && saw_data) {
    const auto start = common::trim_unicode_whitespace(*request.body);
    request.body_type =
        start.starts_with('{') ? "application/json" : "application/x-www-form-urlencoded";
  }
  request.method = method ? std::move(*method) : std::string(saw_data ? "POST" : "GET");
  return request;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string to_curl(const ComposerRequest& request) {
  std::string url = request.url;
  common::FormUrlencodedSerializer query;
  for (const auto& entry : request.query) {
    if (!entry.name.empty()) query.append_pair(entry.name, entry.value);
  }
  if (!query.text().empty()) {
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += query.text();
  }
  const bool has_body = request.body && !request.body->empty();

  std::vector<std::string> words = {"curl"};
  // curl globs brackets and braces and removes dot segments unless told not to.
  if (url.find_first_of("[]{}") != std::string::npos) words.emplace_back("-g");
  if (has_dot_segment(url)) words.emplace_back("--path-as-is");
  if (request.method == "HEAD") {
    // With -X HEAD curl would wait for the body that Content-Length announces.
    words.emplace_back("-I");
  } else if (request.method != "GET" || has_body) {
    // A body alone would make curl send a POST.
    words.emplace_back("-X");
    words.push_back(shell_quote(request.method));
  }
  words.push_back(shell_quote(url));
  auto header = [&](std::string_view name, std::string_view value) {
    words.emplace_back("-H");
    words.push_back(shell_quote(fmt::format("{}: {}", name, value)));
  };
  for (const auto& entry : request.headers) {
    if (!is_left_out(entry.name)) header(entry.name, entry.value);
  }
  if (request.auth) {
    std::visit(
        [&](const auto& auth) {
          using A = std::decay_t<decltype(auth)>;
          if constexpr (std::is_same_v<A, ComposerAuth::Bearer>) {
            header("Authorization", "Bearer " + auth.token);
          } else if constexpr (std::is_same_v<A, ComposerAuth::ApiKey>) {
            header(auth.header, auth.value);
          } else if constexpr (std::is_same_v<A, ComposerAuth::Basic>) {
            words.emplace_back("-u");
            words.push_back(shell_quote(auth.username + ":" + auth.password));
          }
        },
        request.auth->value);
  }
  if (has_body) {
    words.emplace_back("--data-raw");
    words.push_back(shell_quote(*request.body));
  }
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

ComposerRequest request_from_exchange(const traffic_model::TrafficExchange& exchange,
                                      const std::optional<std::vector<std::uint8_t>>& body) {
  const auto& captured = exchange.request;
  ComposerRequest request;
  std::string url = captured.scheme + "://";
  if (captured.host.find(':') != std::string::npos) {
    url += "[" + captured.host + "]";
  } else {
    url += captured.host;
  }
  const bool default_port = (captured.scheme == "http" && captured.port == 80) ||
                            (captured.scheme == "https" && captured.port == 443);
  if (!default_port) url += ":" + std::to_string(captured.port);
  url += captured.path.empty() ? std::string("/") : captured.path;
  if (!captured.query_string.empty()) url += "?" + captured.query_string;
  request.url = std::move(url);
  request.method = captured.method;
  request.headers = captured.headers;

  std::optional<std::string> content_type;
  if (captured.body && captured.body->content_type) {
    content_type = *captured.body->content_type;
  } else if (const auto header = captured.content_type()) {
    content_type = std::string(*header);
  }
  request.body_type = content_type;
  if (body && !body->empty()) {
    const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
    const bool textual = !content_type || proxy_core::is_text_content_type(*content_type);
    if (textual && common::is_valid_utf8(text)) request.body = std::string(text);
  }
  return request;
}

}  // namespace tamberlow::composer::curl
