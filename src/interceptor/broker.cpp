#include "tamberlow/interceptor/broker.hpp"

namespace tamberlow::interceptor {

std::size_t InterceptorBroker::release_all(InterceptorDecision /*decision*/) {
  return 0;
}

}  // namespace tamberlow::interceptor
