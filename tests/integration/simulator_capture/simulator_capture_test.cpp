// A booted simulator set up for capture against the real engine: the app the fake xcrun
// relaunches is a copy of curl under an app bundle's path, started with the simulator's launchd
// environment and the routing helper loaded, and told to ignore every proxy variable. Its
// request to an origin on a non-loopback address reaches the origin only through the engine.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "fixtures.hpp"
#include "tamberlow/capture_devices/manager.hpp"
#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/tls_interceptor/ca.hpp"
#include "tamberlow/traffic_storage/paths.hpp"
#include "test_support/command.hpp"
#include "test_support/engine_suite.hpp"
#include "test_support/exchanges.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tamberlow;
using namespace std::chrono_literals;
using capture_devices::testing::FakeXcrun;
using capture_devices::testing::read_text;
using capture_devices::testing::write_text;
using test_support::run_command;
using test_support::Stderr;

constexpr const char* kInNamespace = "TAMBERLOW_SIMULATOR_TEST_IN_NAMESPACE";
constexpr const char* kUdid = "6F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
constexpr const char* kOrigin = "192.0.2.10";
constexpr const char* kBundle = "com.example.shop";

class SimulatorCaptureTest : public test_support::EngineSuite {
 protected:
  SimulatorCaptureTest() : EngineSuite("simulator-capture") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineSuite::SetUp());
    auto ca = tls_interceptor::CertificateAuthority::load_or_create(root() / "ca");
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = *ca;
  }

  // The engine on 127.0.0.1:0, intercepting and trusting `trust_bundle` for origins.
  std::uint16_t start_engine(const fs::path& trust_bundle) {
    settings_.tls.intercept_https = true;
    proxy_core::EngineStartArgs args;
    args.certificate_authority = ca_;
    args.trust_bundle = trust_bundle;
    launch(std::move(args));
    return port_;
  }

  std::optional<tls_interceptor::CertificateAuthority> ca_;
};

// Runs inside the namespace only (started by the test below), where the origin's address can be
// put on the loopback interface and nothing else is reachable.
TEST_F(SimulatorCaptureTest, ARelaunchedAppIsCapturedThroughTheRoutingHelper) {
  if (std::getenv(kInNamespace) == nullptr) GTEST_SKIP() << "runs inside a network namespace";
  ASSERT_EQ(run_command({"ip", "link", "set", "lo", "up"}, 10s).exit_code, 0);
  ASSERT_EQ(
      run_command({"ip", "addr", "add", std::string(kOrigin) + "/32", "dev", "lo"}, 10s).exit_code,
      0);

  auto origin_ca = tls_interceptor::CertificateAuthority::load_or_create(root() / "origin-ca");
  ASSERT_TRUE(origin_ca);
  auto leaf = origin_ca->issue_certificate(kOrigin);
  ASSERT_TRUE(leaf);
  write_text(root() / "origin-ca.pem", origin_ca->certificate_pem());
  write_text(root() / "origin.crt", leaf->certificate_pem);
  write_text(root() / "origin.key", leaf->private_key_pem);
  write_text(root() / "ca.pem", ca_->certificate_pem());
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t server = test_support::spawn_command(
      {"openssl", "s_server", "-accept", std::string(kOrigin) + ":443", "-cert",
       (root() / "origin.crt").string(), "-key", (root() / "origin.key").string(), "-www"},
      fds[1], Stderr::discard);
  ::close(fds[1]);
  std::string announced;
  char c = 0;
  while (announced.find("ACCEPT") == std::string::npos && ::read(fds[0], &c, 1) == 1)
    announced += c;
  ASSERT_NE(announced.find("ACCEPT"), std::string::npos);

  const std::uint16_t port = start_engine(root() / "origin-ca.pem");
  ASSERT_NE(port, 0);

  // The app: /proc/self/exe of the copy lies under an app bundle's container path.
  const fs::path bundle = root() / "device/data/Containers/Bundle/Application/1A2B3C4D/Shop.app";
  fs::create_directories(bundle);
  const fs::path app = bundle / "Shop";
  fs::copy_file("/usr/bin/curl", app);
  fs::permissions(app, fs::perms(0755));
  const fs::path output = root() / "app-output.txt";
  FakeXcrun xcrun;
  nlohmann::json simulator = {
      {"name", "iPhone 15"},
      {"env", nlohmann::json::object()},
      {"jobs", {std::string("321\t0\tUIKitApplication:") + kBundle + "[0x1a2b][654]"}},
      {"programs",
       {{kBundle,
         {{"argv",
           {app.string(), "-s", "-S", "--noproxy", "*", "--max-time", "20", "--cacert",
            (root() / "ca.pem").string(), std::string("https://") + kOrigin + "/"}},
          {"output", output.string()}}}}}};
  auto state = xcrun.state();
  state["simulators"][kUdid] = simulator;
  xcrun.set_state(state);

  capture_devices::DeviceManager manager(root() / "capture-devices-state.json",
                                         capture_devices::DeviceTools{.xcrun = xcrun.path()},
                                         std::make_shared<capture_devices::DeviceToolRunner>());
  const auto set_up =
      manager.configure_ios_simulators({"127.0.0.1", port}, capture_devices::LocalCa::of(*ca_));
  EXPECT_TRUE(set_up.warnings.empty()) << set_up.warnings.front();
  EXPECT_EQ(set_up.ios_configured, std::vector<std::string>{"iPhone 15"});
  EXPECT_EQ(set_up.ios_apps_restarted, std::vector<std::string>{kBundle});
  EXPECT_NE(read_text(output).find("s_server"), std::string::npos) << read_text(output);

  const auto exchanges = test_support::finished_exchanges(*receiver_, *storage_, 1, 60s);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].request.host, kOrigin);
  EXPECT_EQ(exchanges[0].request.path, "/");
  EXPECT_EQ(exchanges[0].response ? exchanges[0].response->status : 0, 200);

  // Restored, the relaunched app connects on its own and meets the origin's certificate.
  EXPECT_TRUE(manager.restore_ios_simulators().empty());
  EXPECT_EQ(xcrun.device(kUdid)["env"], nlohmann::json::object());
  EXPECT_NE(read_text(output).find("SSL certificate problem"), std::string::npos)
      << read_text(output);

  ::kill(server, SIGTERM);
  test_support::wait_command(server);
  ::close(fds[0]);
}

TEST(SimulatorCaptureNamespace, RoutedAppInLoopbackOnlyNamespace) {
  if (std::getenv(kInNamespace) != nullptr) GTEST_SKIP() << "already inside";
  const auto inside = test_support::run_self_in_loopback_namespace(
      kInNamespace, "SimulatorCaptureTest.ARelaunchedAppIsCapturedThroughTheRoutingHelper", 180s);
  if (!inside) GTEST_SKIP() << "no user and network namespace can be made here";
  EXPECT_EQ(inside->exit_code, 0) << inside->out;
  EXPECT_NE(inside->out.find("[  PASSED  ] 1 test"), std::string::npos) << inside->out;
}

}  // namespace
