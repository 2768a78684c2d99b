// The GVariant text of the desktop settings on arbitrary text: each reader either refuses a text
// or gives a value that its writer turns into a text that reads back the same, and the writer's
// quoting reads back as any text it was given.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "tamberlow/platform/gvariant_text.hpp"

namespace {

namespace gvariant = tamberlow::platform::gvariant;

using tamberlow::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto value = gvariant::parse_string(text)) {
    require(gvariant::parse_string(gvariant::quote(*value)) == value);
  }
  // Quoting loses nothing: every byte comes back, quotes and backslashes included.
  require(gvariant::parse_string(gvariant::quote(text)) == std::string(text));

  if (const auto list = gvariant::parse_string_list(text)) {
    const std::string written = gvariant::format_string_list(*list);
    require(gvariant::parse_string_list(written) == list);
  }

  if (const auto number = gvariant::parse_integer(text)) {
    require(gvariant::parse_integer(std::to_string(*number)) == number);
  }
  if (const auto flag = gvariant::parse_boolean(text)) {
    require(gvariant::parse_boolean(*flag ? "true" : "false") == flag);
  }
  return 0;
}
