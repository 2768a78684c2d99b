#pragma once

// Notices a client that went away while its connection reads nothing from it: an HTTP/1.1
// session reads no more of the client while the pipeline runs, so a close during a long wait
// (a breakpoint pause, an interceptor hold) would otherwise go unseen until the wait ends.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tamberlow::proxy_core {

// Watches the client's TCP socket, the lowest layer, so it serves under TLS and inside tunnels
// alike. Used on the connection's strand only.
class ClientHangupWatch {
 public:
  static constexpr std::chrono::milliseconds kCheckInterval{250};

  // `fd` is the client socket's descriptor, not owned: release() must come before it closes,
  // so a number the system hands out again is never looked at.
  explicit ClientHangupWatch(int fd) : fd_(fd) {}
  ClientHangupWatch(const ClientHangupWatch&) = delete;
  ClientHangupWatch& operator=(const ClientHangupWatch&) = delete;

  void release() { fd_.store(-1); }

  // True once the peer closed, half-closed or failed the connection (bytes it sent and nobody
  // read yet do not hide the close), and after release().
  bool client_gone() const;

  // Completes once client_gone() holds, checking every kCheckInterval. A cancelled wait simply
  // ends.
  boost::asio::awaitable<void> wait();

 private:
  std::atomic<int> fd_;
};

// Awaits `work`, unless the client goes away first: `work` is then cancelled (it must end on
// cancellation) and the result is nothing. Without a watch it is `work` alone.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_client_leaves(
    std::shared_ptr<ClientHangupWatch> watch, boost::asio::awaitable<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!watch) co_return co_await std::move(work);
  auto gone = watch->wait();
  auto first = co_await (std::move(work) || std::move(gone));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

}  // namespace tamberlow::proxy_core
