#pragma once

#include <cstdint>
#include <string>

namespace tamberlow::platform {

// Where the system proxy and the capture devices are pointed: the proxy listener's address.
struct ProxyEndpoint {
  // An IP address in its standard text form, IPv6 without brackets.
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const ProxyEndpoint&, const ProxyEndpoint&) = default;
};

}  // namespace tamberlow::platform
