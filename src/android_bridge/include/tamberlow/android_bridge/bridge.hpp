#pragma once

// The two host-side relays behind an emulator's adb reverse tunnels: loopback listeners that take
// a redirected connection, find where it was going (the TLS server name, or the HTTP Host
// header), open a CONNECT tunnel for that destination through the application's own proxy
// listener, replay what was already read and copy both ways. The engine sees an ordinary CONNECT.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tamberlow/capture_devices/state_file.hpp"
#include "tamberlow/common/async_mutex.hpp"
#include "tamberlow/platform/proxy_model.hpp"

namespace tamberlow::android_bridge {

using capture_devices::AndroidRelayPorts;

enum class RelayMode { Tls, Http };

// "tls" or "http", as log fields write it.
std::string_view to_string(RelayMode mode);

struct RelayLimits {
  // Each read of the client's first bytes.
  std::chrono::milliseconds client_read{6'000};
  // The connect to the proxy listener, and each read of its reply.
  std::chrono::milliseconds proxy_wait{10'000};
  // Sniffing stops once this much is buffered without an answer.
  std::size_t client_hello = 16'384;
  std::size_t http_head = 32'768;
  std::size_t proxy_reply = 16'384;
};

// Relays one accepted connection to its destination through `endpoint`; fails with the text of
// why the connection ended before its tunnel was up. Copy errors afterwards are not failures.
boost::asio::awaitable<std::expected<void, std::string>> handle_connection(
    boost::asio::ip::tcp::socket client, platform::ProxyEndpoint endpoint, RelayMode mode,
    RelayLimits limits = {});

// Shared by the application state; every operation takes the bridge by shared reference.
class AndroidBridge : public std::enable_shared_from_this<AndroidBridge> {
 public:
  // Listeners and connections run on `executor` (a multi-threaded pool is fine).
  explicit AndroidBridge(boost::asio::any_io_executor executor, RelayLimits limits = {});
  // Without a runtime: `start` fails, `stop` does nothing (states built without one, tests).
  AndroidBridge();
  virtual ~AndroidBridge();
  AndroidBridge(const AndroidBridge&) = delete;
  AndroidBridge& operator=(const AndroidBridge&) = delete;

  // A running pair for this endpoint (same host text and port, both loops alive) is kept with
  // its ports; any other pair is stopped first and a new one bound on 127.0.0.1.
  virtual boost::asio::awaitable<std::expected<AndroidRelayPorts, std::string>> start(
      platform::ProxyEndpoint endpoint);
  // Closes both listeners once they are closed; open relays run on. Nothing when none run.
  virtual boost::asio::awaitable<void> stop();

 private:
  struct Loop;
  struct Running;

  static boost::asio::awaitable<void> stop_running(std::unique_ptr<Running> running);

  std::optional<boost::asio::any_io_executor> executor_;
  RelayLimits limits_;
  common::AsyncMutex lock_;
  std::unique_ptr<Running> running_;
};

}  // namespace tamberlow::android_bridge
