#include "tamberlow/desktop/exit.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "state_fixture.hpp"
#include "test_support/engine.hpp"

namespace tamberlow::desktop {
namespace {

namespace asio = boost::asio;
using system_proxy::RestoreOutcome;
using system_proxy::SystemProxyManagerError;

class ExitTest : public testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    previous_ = common::log::set_sink(log_);
  }
  void TearDown() override {
    common::log::set_sink(previous_);
    StateTest::TearDown();
  }

  // Every record of the cleanup as "LEVEL message field=value".
  std::vector<std::string> records() const {
    std::vector<std::string> lines;
    for (const auto& r : log_->records()) {
      if (r.target != kLogTarget) continue;
      std::string line = std::string(common::log::level_name(r.level)) + " " + r.message;
      for (const auto& [name, value] : r.fields) line += " " + name + "=" + value;
      lines.push_back(line);
    }
    return lines;
  }

  std::shared_ptr<common::log::MemorySink> log_ = std::make_shared<common::log::MemorySink>();
  std::shared_ptr<common::log::Sink> previous_;
};

struct CleanupCase {
  const char* name;
  std::expected<RestoreOutcome, SystemProxyManagerError> restore;
  std::vector<std::string> ios;
  std::vector<std::string> android;
  std::vector<std::string> records;
};

TEST_F(ExitTest, EachStepRunsWhateverTheOthersReportAndLogsItsOwnOutcome) {
  const CleanupCase cases[] = {
      {"nothing to do", RestoreOutcome::NothingToRestore, {}, {}, {}},
      {"restored", RestoreOutcome::Restored, {}, {}, {"INFO restored system proxy before exiting"}},
      {"changed by the user",
       RestoreOutcome::ExternalChange,
       {},
       {},
       {"WARN system proxy changed externally; refusing to overwrite it during exit"}},
      {"restore failed, devices warn in order",
       std::unexpected(SystemProxyManagerError::platform(
           platform::PlatformError::command_failed("networksetup timed out"))),
       {"sim A not restored", "sim B not restored"},
       {"emulator-5554 proxy was changed outside Tamberlow"},
       {"ERROR failed to restore system proxy during exit "
        "error=system command failed: networksetup timed out",
        "WARN failed to restore simulator proxy during exit warning=sim A not restored",
        "WARN failed to restore simulator proxy during exit warning=sim B not restored",
        "WARN failed to restore emulator proxy during exit "
        "warning=emulator-5554 proxy was changed outside Tamberlow"}},
  };
  auto& state = make_state();
  int round = 0;
  for (const auto& c : cases) {
    ++round;
    system_proxy_->restore_value = c.restore;
    devices_->ios_warnings = c.ios;
    devices_->android_warnings = c.android;
    log_ = std::make_shared<common::log::MemorySink>();
    common::log::set_sink(log_);
    wait([&]() -> asio::awaitable<bool> {
      co_await shutdown_cleanup(state);
      co_return true;
    }());
    EXPECT_EQ(records(), c.records) << c.name;
    EXPECT_EQ(system_proxy_->restores, round);
    EXPECT_EQ(devices_->ios_restores, round);
    EXPECT_EQ(devices_->android_restores, round);
    EXPECT_EQ(bridge_->stops, round) << c.name;
  }
}

TEST_F(ExitTest, TheEngineIsTakenOutAndAnOpenConnectionDelaysTheExitByTheDrainAtMost) {
  auto& state = make_state();
  proxy_core::EngineStartArgs args;
  args.settings = shared_types::AppSettings::defaults();
  args.listen_port = 0;
  args.storage = state.storage;
  args.workers = 1;
  std::optional<proxy_core::ProxyEngine> engine;
  auto port = test_support::start_into(engine, pool_.get_executor(), std::move(args));
  ASSERT_TRUE(port.has_value()) << port.error().to_string();
  wait([&]() -> asio::awaitable<bool> {
    auto slot = co_await state.proxy_engine.lock();
    *slot = std::move(engine);
    co_return true;
  }());

  // A client that has sent half a request and waits.
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.1"), *port});
  asio::write(client, asio::buffer(std::string_view("GET http://127.0.0.1:1/ HTTP/1.1\r\n")));

  const auto started = std::chrono::steady_clock::now();
  auto done = asio::co_spawn(
      pool_,
      [&]() -> asio::awaitable<bool> {
        co_await shutdown_cleanup(state);
        co_return true;
      },
      asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            proxy_core::kShutdownDrain + std::chrono::seconds(10));
  const bool empty = wait([&]() -> asio::awaitable<bool> {
    co_return !(co_await state.proxy_engine.lock())->has_value();
  }());
  EXPECT_TRUE(empty);
  EXPECT_TRUE(log_->contains("proxy engine stopped"));
  EXPECT_TRUE(records().empty());
}

TEST_F(ExitTest, OnlyTheFirstExitRequestRunsTheCleanup) {
  auto shell_backend = std::make_shared<window_shell::RecordingShell>();
  const window_shell::ShellHandle shell(shell_backend);
  make_state();
  // The state as setup registers it: the shell shares it.
  std::shared_ptr<AppState> shared(state_.get(), [](AppState*) {});
  ASSERT_TRUE(shell.manage(shared));
  system_proxy_->restore_value = RestoreOutcome::Restored;

  RunEventHandler handler;
  using window_shell::RunEventKind;
  handler(shell, {RunEventKind::Ready, 0});
  EXPECT_EQ(system_proxy_->restores, 0);
  handler(shell, {RunEventKind::ExitRequested, 0});
  handler(shell, {RunEventKind::ExitRequested, 0});
  handler(shell, {RunEventKind::Exit, 0});
  EXPECT_EQ(system_proxy_->restores, 1);
  EXPECT_EQ(bridge_->stops, 1);
  EXPECT_EQ(records(), std::vector<std::string>{"INFO restored system proxy before exiting"});
}

}  // namespace
}  // namespace tamberlow::desktop
