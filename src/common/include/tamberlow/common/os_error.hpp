#pragma once

#include <string>

namespace tamberlow::common {

// The operating system's description of an errno value with its number, the form failures of
// file operations are shown in: "No such file or directory (os error 2)".
std::string os_error_text(int code);

}  // namespace tamberlow::common
