#include "tamberlow/proxy_core/hangup.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "tamberlow/common/clock.hpp"

namespace tamberlow::proxy_core {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A loopback TCP connection: `server` is the proxy's side, watched; `client` is the peer.
class HangupTest : public ::testing::Test {
 protected:
  HangupTest() : server_(io_), client_(io_) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_.connect(acceptor.local_endpoint());
    acceptor.accept(server_);
    watch_ = std::make_shared<ClientHangupWatch>(server_.native_handle());
  }
  ~HangupTest() override { watch_->release(); }

  // The close reaches the other side's kernel at once on loopback, but not synchronously.
  bool gone_within_a_while() {
    for (int i = 0; i < 200; ++i) {
      if (watch_->client_gone()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  asio::io_context io_;
  tcp::socket server_;
  tcp::socket client_;
  std::shared_ptr<ClientHangupWatch> watch_;
};

struct PeerCase {
  const char* name;
  std::function<void(tcp::socket&)> act;
  bool gone;
};

class ClientHangup : public HangupTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(ClientHangup, IsSeenFromTheSocketState) {
  GetParam().act(client_);
  if (GetParam().gone) {
    EXPECT_TRUE(gone_within_a_while());
  } else {
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(watch_->client_gone());
  }
}

void send_bytes(tcp::socket& socket) {
  asio::write(socket, asio::buffer(std::string_view("unread body bytes")));
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientHangup,
                         ::testing::Values(PeerCase{"Idle", [](tcp::socket&) {}, false},
                                           PeerCase{"SendsAndStays", send_bytes, false},
                                           PeerCase{"HalfClosesWithBytesUnread",
                                                    [](tcp::socket& s) {
                                                      send_bytes(s);
                                                      s.shutdown(tcp::socket::shutdown_send);
                                                    },
                                                    true},
                                           PeerCase{"Closes",
                                                    [](tcp::socket& s) {
                                                      send_bytes(s);
                                                      s.close();
                                                    },
                                                    true},
                                           PeerCase{"Resets",
                                                    [](tcp::socket& s) {
                                                      s.set_option(
                                                          asio::socket_base::linger(true, 0));
                                                      s.close();
                                                    },
                                                    true}),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(HangupTest, AReleasedWatchCountsTheClientAsGone) {
  watch_->release();
  EXPECT_TRUE(watch_->client_gone());
}

TEST_F(HangupTest, ALeavingClientCancelsTheWorkAndAStayingOneLetsItFinish) {
  common::ManualClock clock;
  auto work = [&clock]() -> asio::awaitable<int> {
    co_await clock.sleep_for(1h);
    co_return 7;
  };
  std::optional<std::optional<int>> finished;
  auto race = [&]() -> asio::awaitable<void> {
    auto racing = unless_client_leaves(watch_, work());
    finished = co_await std::move(racing);
  };

  asio::co_spawn(io_, race(), asio::detached);
  io_.run_for(3 * ClientHangupWatch::kCheckInterval);
  ASSERT_FALSE(finished);
  clock.advance(1h);
  io_.run_for(5s);
  EXPECT_EQ(finished, std::optional<std::optional<int>>(7));

  finished.reset();
  io_.restart();
  asio::co_spawn(io_, race(), asio::detached);
  io_.run_for(ClientHangupWatch::kCheckInterval);
  client_.close();
  // Bounded, not timed: the watch notices within a few checks.
  for (int i = 0; i < 100 && !finished; ++i) io_.run_for(ClientHangupWatch::kCheckInterval);
  ASSERT_TRUE(finished);
  EXPECT_EQ(*finished, std::nullopt);
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

}  // namespace
}  // namespace tamberlow::proxy_core
