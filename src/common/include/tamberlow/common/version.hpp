#pragma once

#include <string_view>

namespace tamberlow::common {

inline constexpr std::string_view kProductName = "Tamberlow";
std::string_view version();
// The host of the product's own web service (update manifests), fixed at build time.
std::string_view web_service_host();

}  // namespace tamberlow::common
