#include "tamberlow/proxy_core/hangup.hpp"

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamberlow::proxy_core {

namespace asio = boost::asio;

bool ClientHangupWatch::client_gone() const {
  const int fd = fd_.load();
  if (fd < 0) return true;
  // POLLRDHUP reports the peer's FIN even while its bytes wait unread; POLLIN alone would.
  pollfd entry{fd, POLLRDHUP, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

asio::awaitable<void> ClientHangupWatch::wait() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!client_gone()) {
    timer.expires_after(kCheckInterval);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace tamberlow::proxy_core
