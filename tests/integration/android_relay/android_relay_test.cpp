// The Android relays in front of the real engine: what an emulator's redirected app connection
// does once it reaches the host.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tamberlow/android_bridge/bridge.hpp"
#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/tls_interceptor/ca.hpp"
#include "tamberlow/traffic_storage/paths.hpp"
#include "test_support/command.hpp"
#include "test_support/engine.hpp"
#include "test_support/exchanges.hpp"
#include "test_support/origin.hpp"

namespace {

namespace asio = boost::asio;
using namespace tamberlow;
using namespace std::chrono_literals;
using test_support::run_command;
using test_support::Stderr;

constexpr const char* kInNamespace = "TAMBERLOW_RELAY_TEST_IN_NAMESPACE";

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

asio::awaitable<std::expected<android_bridge::AndroidRelayPorts, std::string>> start_bridge(
    std::shared_ptr<android_bridge::AndroidBridge> bridge, platform::ProxyEndpoint endpoint) {
  co_return co_await bridge->start(std::move(endpoint));
}
asio::awaitable<bool> stop_bridge(std::shared_ptr<android_bridge::AndroidBridge> bridge) {
  co_await bridge->stop();
  co_return true;
}

class AndroidRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("tamberlow-relay-" + std::to_string(getpid()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    auto storage = traffic_storage::Storage::open(traffic_storage::DataPaths::make(root_));
    ASSERT_TRUE(storage) << storage.error().to_string();
    storage_ = *storage;
    auto ca = tls_interceptor::CertificateAuthority::load_or_create(root_ / "ca");
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = *ca;
    write_file(root_ / "ca.pem", ca_->certificate_pem());
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    if (bridge_) asio::co_spawn(io_, stop_bridge(bridge_), asio::use_future).get();
    test_support::stop_engine(engine_, io_.get_executor());
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    std::filesystem::remove_all(root_);
  }

  // The engine on 127.0.0.1:0, trusting `trust_bundle` for origins, and the relays in front.
  android_bridge::AndroidRelayPorts start(std::optional<std::filesystem::path> trust_bundle = {}) {
    auto settings = shared_types::AppSettings::defaults();
    settings.tls.intercept_https = true;
    events_ = std::make_shared<proxy_core::ExchangeBroadcast>();
    receiver_ = events_->subscribe();
    proxy_core::EngineStartArgs args;
    args.settings = settings;
    args.storage = *storage_;
    args.exchange_events = events_;
    args.certificate_authority = ca_;
    if (trust_bundle) args.trust_bundle = *trust_bundle;
    args.listen_port = 0;
    auto port = test_support::start_into(engine_, io_.get_executor(), std::move(args));
    EXPECT_TRUE(port) << port.error().to_string();
    bridge_ = std::make_shared<android_bridge::AndroidBridge>(io_.get_executor());
    auto ports = asio::co_spawn(io_, start_bridge(bridge_, {"127.0.0.1", port.value_or(0)}),
                                asio::use_future)
                     .get();
    EXPECT_TRUE(ports) << ports.error();
    return ports.value_or(android_bridge::AndroidRelayPorts{});
  }

  std::vector<traffic_model::TrafficExchange> finished(std::size_t count) {
    return test_support::finished_exchanges(*receiver_, *storage_, count, 60s);
  }

  std::filesystem::path root_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::optional<traffic_storage::Storage> storage_;
  std::optional<tls_interceptor::CertificateAuthority> ca_;
  std::optional<proxy_core::ProxyEngine> engine_;
  std::shared_ptr<proxy_core::ExchangeBroadcast> events_;
  std::shared_ptr<proxy_core::ExchangeBroadcast::Channel> receiver_;
  std::shared_ptr<android_bridge::AndroidBridge> bridge_;
};

TEST_F(AndroidRelayTest, HttpRelayReachesTheOriginNamedByHostAndIsRecorded) {
  test_support::RecordingOrigin origin([](const auto&) {
    return std::string(
        "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nfrom origin");
  });
  const auto ports = start();
  auto result = run_command({"curl", "-s", "-S", "--max-time", "20",
                             "http://127.0.0.1:" + std::to_string(ports.http_port) + "/path", "-H",
                             "Host: " + origin.authority()},
                            30s, Stderr::discard);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "from origin");
  ASSERT_EQ(origin.requests().size(), 1u);
  const auto exchanges = finished(1);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].request.host, "127.0.0.1");
  EXPECT_EQ(exchanges[0].request.path, "/path");
}

// Runs inside the namespace only (started by the test below): an origin with a certificate for
// localhost on 127.0.0.1:443, which the relay's CONNECT names.
TEST_F(AndroidRelayTest, TlsRelayInterceptsInsideTheNamespace) {
  if (std::getenv(kInNamespace) == nullptr) GTEST_SKIP() << "runs inside a network namespace";
  ASSERT_EQ(run_command({"ip", "link", "set", "lo", "up"}, 10s).exit_code, 0);
  auto origin_ca = tls_interceptor::CertificateAuthority::load_or_create(root_ / "origin-ca");
  ASSERT_TRUE(origin_ca);
  auto leaf = origin_ca->issue_certificate("localhost");
  ASSERT_TRUE(leaf);
  write_file(root_ / "origin-ca.pem", origin_ca->certificate_pem());
  write_file(root_ / "origin.crt", leaf->certificate_pem);
  write_file(root_ / "origin.key", leaf->private_key_pem);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t server = test_support::spawn_command(
      {"openssl", "s_server", "-accept", "127.0.0.1:443", "-cert", (root_ / "origin.crt").string(),
       "-key", (root_ / "origin.key").string(), "-www"},
      fds[1], Stderr::discard);
  ::close(fds[1]);
  std::string announced;
  char c = 0;
  while (announced.find("ACCEPT") == std::string::npos && ::read(fds[0], &c, 1) == 1)
    announced += c;
  ASSERT_NE(announced.find("ACCEPT"), std::string::npos);

  const auto ports = start(root_ / "origin-ca.pem");
  auto result =
      run_command({"curl", "-s", "-S", "--max-time", "20", "--cacert", (root_ / "ca.pem").string(),
                   "--connect-to", "localhost:443:127.0.0.1:" + std::to_string(ports.tls_port),
                   "https://localhost/"},
                  30s, Stderr::inherit);
  ::kill(server, SIGTERM);
  test_support::wait_command(server);
  ::close(fds[0]);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out.find("s_server"), std::string::npos) << result.out;
  const auto exchanges = finished(1);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].request.host, "localhost");
}

TEST(AndroidRelayNamespace, TlsRelayInLoopbackOnlyNamespace) {
  if (std::getenv(kInNamespace) != nullptr) GTEST_SKIP() << "already inside";
  const auto inside = test_support::run_self_in_loopback_namespace(
      kInNamespace, "AndroidRelayTest.TlsRelayInterceptsInsideTheNamespace", 120s);
  if (!inside) GTEST_SKIP() << "no user and network namespace can be made here";
  EXPECT_EQ(inside->exit_code, 0) << inside->out;
  EXPECT_NE(inside->out.find("[  PASSED  ] 1 test"), std::string::npos) << inside->out;
}

}  // namespace
