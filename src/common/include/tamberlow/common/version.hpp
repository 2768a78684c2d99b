#pragma once

#include <string_view>

namespace tamberlow::common {

inline constexpr std::string_view kProductName = "Tamberlow";
std::string_view version();

}  // namespace tamberlow::common
