// Request targets and authorities on arbitrary text: the URI splitter, the authority splitter,
// CONNECT targets, the absolute URI a request is forwarded to and its parsed destination. The
// entry point is libFuzzer's; tests/fuzz/fuzz_driver.cpp runs it in the sanitizer build. The
// first line is the target, a second line (if any) the Host header.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "tamberlow/proxy_core/target.hpp"
#include "tamberlow/proxy_core/uri.hpp"

namespace {

namespace core = tamberlow::proxy_core;

using tamberlow::fuzz::require;

bool is_normalised_host(std::string_view host) {
  if (host.empty() || host.starts_with('[') || host.ends_with('.')) return false;
  for (const char c : host) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto line_end = input.find('\n');
  const std::string_view target = input.substr(0, line_end);
  std::optional<std::string_view> host_header;
  if (line_end != std::string_view::npos) host_header = input.substr(line_end + 1);

  if (const auto parts = core::split_uri(target)) {
    // Every part is a view into the text it came from.
    const auto inside = [&](std::string_view part) {
      return part.empty() || (part.data() >= target.data() &&
                              part.data() + part.size() <= target.data() + target.size());
    };
    require(inside(parts->path));
    if (parts->scheme) require(inside(*parts->scheme) && core::is_uri_scheme(*parts->scheme));
    if (parts->authority) require(inside(*parts->authority));
    if (parts->query) require(inside(*parts->query));
  }
  if (const auto authority = core::split_authority(target)) {
    if (authority->port) require(target.ends_with(std::to_string(*authority->port)));
  }

  // A CONNECT target the guard lets through names a normalised host and a port, and its text
  // reads back as itself.
  const core::DestinationPolicy policy{};
  if (const auto connect = policy.validate_connect(target)) {
    require(is_normalised_host(connect->host) && connect->port != 0);
    const auto again = policy.validate_connect(connect->authority());
    require(again && *again == *connect);
  }

  for (const std::string_view scheme : {"http", "https"}) {
    const std::optional<core::ConnectTarget> tunnel =
        scheme == "https" ? std::optional(core::ConnectTarget{"tunnel.test", 443}) : std::nullopt;
    const auto uri = core::resolve_absolute_uri(target, scheme, tunnel, host_header);
    if (!uri) continue;
    // What goes upstream is absolute, in the connection's scheme.
    require(uri->starts_with(std::string(scheme) + "://"));
    const auto parsed = core::RequestTarget::parse(*uri);
    if (!parsed) continue;
    require(parsed->scheme == scheme);
    require(parsed->path.starts_with('/') || parsed->path == "*");
    require(parsed->host.empty() || is_normalised_host(parsed->host));
    // Forwarding a forwarded URI again changes nothing.
    const auto again = core::resolve_absolute_uri(*uri, scheme, tunnel, std::nullopt);
    require(again && *again == *uri);
  }
  return 0;
}
