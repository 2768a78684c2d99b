#include "tamberlow/common/version.hpp"

namespace tamberlow::common {

std::string_view version() {
  return TAMBERLOW_VERSION;
}

std::string_view web_service_host() {
  return TAMBERLOW_WEB_SERVICE_HOST;
}

std::string_view update_endpoint() {
  return TAMBERLOW_UPDATE_ENDPOINT;
}

std::string_view update_public_key() {
  return TAMBERLOW_UPDATE_PUBLIC_KEY;
}

}  // namespace tamberlow::common
