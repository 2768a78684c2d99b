#include "tamberlow/common/version.hpp"

namespace tamberlow::common {

std::string_view version() {
  return TAMBERLOW_VERSION;
}

std::string_view web_service_host() {
  return TAMBERLOW_WEB_SERVICE_HOST;
}

}  // namespace tamberlow::common
