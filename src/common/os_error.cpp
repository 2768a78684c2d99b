#include "tamberlow/common/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tamberlow::common {

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

}  // namespace tamberlow::common
