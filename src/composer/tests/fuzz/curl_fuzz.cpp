// cURL command lines of arbitrary bytes: parsing never crashes, fails only as an invalid
// request, and what it parses renders to a command that parses again to the same request line,
// unless its URL begins with a dash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tamberlow/composer/curl.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace curl = tamberlow::composer::curl;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parsed = curl::parse_curl(input);
  if (!parsed) {
    require(parsed.error().kind() == tamberlow::composer::ComposerErrorKind::InvalidRequest);
    return 0;
  }
  // A URL that looks like an option is read back as one; nothing else may change.
  if (parsed->url.starts_with('-')) return 0;
  const auto again = curl::parse_curl(curl::to_curl(*parsed));
  require(again.has_value());
  require(again->url == parsed->url);
  require(again->body == (parsed->body && !parsed->body->empty() ? parsed->body : std::nullopt));
  return 0;
}
