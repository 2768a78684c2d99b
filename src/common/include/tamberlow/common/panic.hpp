#pragma once

#include <string_view>

namespace tamberlow::common {

// Ends the process abnormally: `message` and a line feed on standard error, then SIGABRT with
// its default action. Not std::abort(), which the JavaScript engine's allocator library replaces
// by a deliberate crash of its own.
[[noreturn]] void panic(std::string_view message);

}  // namespace tamberlow::common
