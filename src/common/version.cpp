#include "tamberlow/common/version.hpp"

namespace tamberlow::common {

std::string_view version() {
  return TAMBERLOW_VERSION;
}

}  // namespace tamberlow::common
