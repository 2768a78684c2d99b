#pragma once

#include <string_view>

namespace tamberlow::common {

inline constexpr std::string_view kProductName = "Tamberlow";
std::string_view version();
// The host of the product's own web service (update manifests), fixed at build time.
std::string_view web_service_host();
// The updater's deployment settings, fixed at build time: the manifest's URL and the base64 text
// of the public-key file that update signatures are checked against.
std::string_view update_endpoint();
std::string_view update_public_key();

}  // namespace tamberlow::common
