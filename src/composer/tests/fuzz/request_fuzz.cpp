// Substitution and request preparation on arbitrary input. The entry point is libFuzzer's; the
// ASan test build has no libFuzzer (g++), so tests/fuzz/fuzz_driver.cpp feeds it the seeds and a
// bounded number of seeded random mutations of them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "tamberlow/composer/prepared_request.hpp"
#include "tamberlow/proxy_core/uri.hpp"

namespace {

using tamberlow::composer::ComposerErrorKind;
using tamberlow::composer::PreparedRequest;
using tamberlow::composer::substitute;
using tamberlow::composer::VariableMap;
using tamberlow::traffic_model::ComposerAuth;
using tamberlow::traffic_model::ComposerRequest;

using tamberlow::fuzz::require;

std::vector<std::string_view> split_fields(std::string_view data) {
  std::vector<std::string_view> fields;
  while (!data.empty()) {
    const auto end = data.find('\x1F');
    fields.push_back(data.substr(0, end));
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  return fields;
}

bool is_valid_value(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (c != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto fields = split_fields(input);
  const auto field = [&](size_t i) { return i < fields.size() ? fields[i] : std::string_view{}; };

  VariableMap variables = {{"a", "1"}, {"b", "{{a}}"}, {"sp", " x "}, {"", "empty"}};
  variables.emplace(std::string(field(0)), std::string(field(1)));

  for (const auto text : fields) {
    const auto filled = substitute(text, variables);
    if (text.find("{{") == std::string_view::npos) require(filled && *filled == text);
    if (!filled) {
      const auto kind = filled.error().kind();
      require(kind == ComposerErrorKind::InvalidRequest ||
              kind == ComposerErrorKind::VariableNotFound);
    }
  }

  ComposerRequest request;
  request.method = std::string(field(2));
  request.url = std::string(field(3));
  for (size_t i = 4; i + 1 < fields.size() && i < 12; i += 2) {
    if (fields[i].starts_with("?")) {
      request.query.push_back({std::string(fields[i].substr(1)), std::string(fields[i + 1])});
    } else {
      request.headers.push_back({std::string(fields[i]), std::string(fields[i + 1])});
    }
  }
  if (fields.size() > 12) request.body = std::string(field(12));
  if (fields.size() > 13) request.body_type = std::string(field(13));
  switch (fields.size() > 14 && !field(14).empty() ? field(14).front() % 5 : 0) {
    case 1:
      request.auth =
          ComposerAuth{ComposerAuth::Basic{std::string(field(15)), std::string(field(16))}};
      break;
    case 2:
      request.auth = ComposerAuth{ComposerAuth::Bearer{std::string(field(15))}};
      break;
    case 3:
      request.auth =
          ComposerAuth{ComposerAuth::ApiKey{std::string(field(15)), std::string(field(16))}};
      break;
    case 4:
      request.auth = ComposerAuth{ComposerAuth::None{}};
      break;
    default:
      break;
  }

  const auto built = PreparedRequest::build(request, variables);
  if (!built) return 0;
  const auto parts = tamberlow::proxy_core::split_uri(built->uri);
  require(parts && parts->scheme && parts->authority && !parts->authority->empty());
  require(built->body.size() <= tamberlow::composer::kRequestBodyLimit);
  require(!built->method.empty());
  require(built->headers.contains("content-type") && built->headers.contains("user-agent") &&
          built->headers.contains("accept-encoding"));
  for (const auto& [name, value] : built->headers.entries()) {
    require(!name.empty() && !tamberlow::composer::is_client_managed_header(name));
    for (const char c : name) require(!(c >= 'A' && c <= 'Z'));
    require(is_valid_value(value));
  }
  return 0;
}
