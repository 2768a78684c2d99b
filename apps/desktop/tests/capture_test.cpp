#include "tamberlow/commands/capture.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "live_command_fixture.hpp"
#include "tamberlow/traffic_storage/query.hpp"
#include "tamberlow/traffic_storage/summary.hpp"
#include "test_support/command.hpp"
#include "test_support/origin.hpp"

namespace tamberlow::commands {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using desktop::AppState;
using json = nlohmann::ordered_json;

// 2026-03-04T09:05:07Z.
constexpr common::Timestamp kStart{std::chrono::seconds{1'772'615'107}};

// Records the order of its steps; `on_started` can be held until released and `before_stop`
// told to fail.
class FakeIntegrations final : public CaptureIntegrations {
 public:
  asio::awaitable<std::expected<StartIntegrations, CommandError>> on_started(
      AppState&, const shared_types::AppSettings&, const platform::ProxyEndpoint&) override {
    note("enable");
    entered = true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (holding) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return StartIntegrations{};
  }
  asio::awaitable<std::expected<void, CommandError>> before_stop(AppState&) override {
    note("restore");
    if (fail_restore) {
      co_return std::unexpected(CommandError::with("system_proxy", "restore failed"));
    }
    co_return std::expected<void, CommandError>{};
  }

  std::vector<std::string> steps() const {
    std::lock_guard lock(mutex);
    return steps_;
  }

  std::atomic<bool> holding{false};
  std::atomic<bool> entered{false};
  std::atomic<bool> fail_restore{false};

 private:
  void note(std::string step) {
    std::lock_guard lock(mutex);
    steps_.push_back(std::move(step));
  }
  mutable std::mutex mutex;
  std::vector<std::string> steps_;
};

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class CaptureCommandsTest : public desktop::testing::LiveCommandTest {
 protected:
  AppState& make(shared_types::AppSettings settings = with_free_port()) {
    clock_ = std::make_shared<common::ManualClock>(kStart);
    return make_commands(
        [this](ipc::CommandRegistry& registry) {
          register_capture_commands(registry, integrations_);
        },
        std::move(settings));
  }

  std::vector<traffic_storage::Session> sessions() {
    auto listed = state_->storage.list_sessions(100);
    EXPECT_TRUE(listed) << listed.error().to_string();
    return listed ? *listed : std::vector<traffic_storage::Session>{};
  }

  bool running() { return wait(capture_running(*state_)); }

  std::shared_ptr<FakeIntegrations> integrations_ = std::make_shared<FakeIntegrations>();
};

TEST_F(CaptureCommandsTest, StartOpensANamedSessionForwardsTrafficAndStopEndsIt) {
  const auto settings = with_free_port();
  auto& state = make(settings);
  const auto answer = ipc::expect_success(invoker().call("start_capture"));
  const std::string address = "127.0.0.1:" + std::to_string(settings.proxy.listen_port);
  EXPECT_EQ(answer["proxy"]["state"], "running");
  EXPECT_EQ(answer["proxy"]["listenAddress"], address);
  EXPECT_EQ(answer["proxy"]["note"], proxy_core::kNoteTunneling);
  EXPECT_EQ(answer.dump(), json::parse(R"({"proxy":)" + answer["proxy"].dump() +
                                       R"(,"systemProxy":null,"deviceSetup":null,"warnings":[]})")
                               .dump());

  const auto opened = sessions();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].name, "Capture 2026-03-04 09:05:07 UTC");
  EXPECT_FALSE(opened[0].ended_at.has_value());

  test_support::RecordingOrigin origin(
      [](const auto&) { return test_support::plain_reply("hello"); });
  const auto fetched = test_support::run_command(
      {"curl", "-s", "-o", "/dev/null", "-x", "http://" + address, origin.url("/hello")}, 30s);
  ASSERT_EQ(fetched.exit_code, 0);

  // The row as the traffic list gives it, once the exchange has its final state.
  std::string row;
  ASSERT_TRUE(eventually([&] {
    auto list = traffic_storage::list_exchange_summaries(state.storage, std::nullopt, 10, 0);
    if (!list || list->size() != 1 || list->front().state == "pending") return false;
    row = traffic_storage::serialize_exchange_summary(list->front());
    const auto events = invoker().transport().payloads(kTrafficExchangeEvent);
    return !events.empty() && events.back() == row;
  })) << row;
  for (const auto& event : invoker().transport().payloads(kTrafficExchangeEvent)) {
    EXPECT_EQ(json::parse(event)["id"], json::parse(row)["id"]);
  }

  const auto stopped = ipc::expect_success(invoker().call("stop_capture"));
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["listenAddress"], address);
  EXPECT_EQ(stopped["note"], proxy_core::kNoteReady);
  EXPECT_TRUE(sessions().at(0).ended_at.has_value());
  EXPECT_TRUE(eventually([] { return running_traffic_forwarders() == 0; }));
  EXPECT_FALSE(running());
}

// The traffic list shows each exchange as its last event has it. With many exchanges at once,
// whose saves the store's writer batches, that event must still be the stored final row, and no
// event read before the end may come after one read at the end.
TEST_F(CaptureCommandsTest, EachExchangesLastEventIsItsFinalRowWhileSavesAreBatched) {
  const auto settings = with_free_port();
  auto& state = make(settings);
  ipc::expect_success(invoker().call("start_capture"));
  test_support::RecordingOrigin origin(
      [](const auto&) { return test_support::plain_reply("hello"); });
  constexpr std::size_t kExchanges = 48;
  std::vector<std::string> curl{"curl",
                                "-s",
                                "--parallel",
                                "--parallel-max",
                                "16",
                                "-x",
                                "http://127.0.0.1:" + std::to_string(settings.proxy.listen_port)};
  for (std::size_t i = 0; i < kExchanges; ++i) {
    curl.insert(curl.end(), {"-o", "/dev/null", origin.url("/item/" + std::to_string(i))});
  }
  ASSERT_EQ(test_support::run_command(curl, 60s).exit_code, 0);

  std::map<std::string, std::string> rows;
  std::map<std::string, std::vector<json>> events;
  const auto settled = eventually([&] {
    auto list = traffic_storage::list_exchange_summaries(state.storage, std::nullopt, 100, 0);
    if (!list || list->size() != kExchanges) return false;
    rows.clear();
    for (const auto& row : *list) {
      if (row.state == "pending") return false;
      rows[row.id.to_string()] = traffic_storage::serialize_exchange_summary(row);
    }
    events.clear();
    for (const auto& event : invoker().transport().payloads(kTrafficExchangeEvent)) {
      auto parsed = json::parse(event);
      events[parsed["id"].get<std::string>()].push_back(std::move(parsed));
    }
    return std::ranges::all_of(rows, [&](const auto& row) {
      return events.contains(row.first) && events[row.first].back().dump() == row.second;
    });
  });
  ASSERT_TRUE(settled) << events.size() << " exchanges with events";
  for (const auto& [id, row] : rows) {
    const auto& told = events.at(id);
    const auto ended =
        std::ranges::find_if(told, [](const json& e) { return e["state"] != "pending"; });
    ASSERT_NE(ended, told.end()) << id;
    for (auto later = ended; later != told.end(); ++later) {
      EXPECT_EQ((*later)["state"], "completed") << id;
      EXPECT_EQ((*later)["statusCode"], 200) << id;
      EXPECT_EQ((*later)["downloadBytes"], 5) << id;
      EXPECT_FALSE((*later)["durationMs"].is_null()) << id;
    }
  }
  ipc::expect_success(invoker().call("stop_capture"));
}

TEST_F(CaptureCommandsTest, AStartWhileRunningAnswersTheRunningEngineAndOpensNothing) {
  make();
  const auto first = ipc::expect_success(invoker().call("start_capture"));
  const auto again = ipc::expect_success(invoker().call("start_capture"));
  EXPECT_EQ(again.dump(), first.dump());
  EXPECT_EQ(sessions().size(), 1u);
  // The integrations ran for the first start only.
  EXPECT_EQ(integrations_->steps(), std::vector<std::string>{"enable"});
}

TEST_F(CaptureCommandsTest, StartsSentTogetherLeaveOneEngineAndOneSession) {
  make();
  std::vector<std::shared_ptr<ipc::RecordingReply::Log>> replies;
  for (int i = 0; i < 4; ++i)
    replies.push_back(invoker().send("start_capture", ipc::Payload::json("{}")));
  for (const auto& reply : replies) {
    const auto answer = reply->wait(60s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->success) << answer->json;
  }
  EXPECT_EQ(sessions().size(), 1u);
  EXPECT_EQ(integrations_->steps(), std::vector<std::string>{"enable"});
}

TEST_F(CaptureCommandsTest, AStartThatCannotBindLeavesNothingBehind) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor held(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto settings = shared_types::AppSettings::defaults();
  settings.proxy.listen_port = held.local_endpoint().port();
  make(settings);

  const auto answer = invoker().call("start_capture");
  ASSERT_TRUE(answer.answered);
  ASSERT_FALSE(answer.success);
  const auto error = json::parse(answer.json);
  EXPECT_EQ(error["code"], "configuration");
  EXPECT_EQ(error["message"], "failed to bind proxy listener: 127.0.0.1:" +
                                  std::to_string(settings.proxy.listen_port) +
                                  ": Address already in use");
  EXPECT_TRUE(sessions().empty());
  EXPECT_FALSE(running());
  EXPECT_TRUE(integrations_->steps().empty());
  EXPECT_TRUE(eventually([] { return running_traffic_forwarders() == 0; }));
}

TEST_F(CaptureCommandsTest, SettingsThatFailValidationAnswerTheInternalProxyError) {
  auto settings = shared_types::AppSettings::defaults();
  // The settings commands never store this; the state is given it directly.
  settings.proxy.listen_port = 80;
  make(settings);
  ipc::expect_command_error(
      invoker().call("start_capture"), "proxy",
      "internal proxy error: configuration error: listen port must be 1024 or higher");
  EXPECT_TRUE(sessions().empty());
  EXPECT_FALSE(running());
}

TEST_F(CaptureCommandsTest, AStopWithNothingRunningAnswersTheStoppedStatus) {
  const auto settings = with_free_port();
  make(settings);
  const auto stopped = invoker().call("stop_capture");
  ASSERT_TRUE(stopped.success) << stopped.json;
  EXPECT_EQ(stopped.json, proxy_core::to_json(proxy_core::ProxyStatus::stopped(settings)));
  EXPECT_EQ(integrations_->steps(), std::vector<std::string>{"restore"});
}

TEST_F(CaptureCommandsTest, AFailedRestoreKeepsCaptureRunningUntilALaterStopSucceeds) {
  make();
  ipc::expect_success(invoker().call("start_capture"));
  integrations_->fail_restore = true;
  ipc::expect_command_error(invoker().call("stop_capture"), "system_proxy", "restore failed");
  EXPECT_TRUE(running());
  EXPECT_EQ(sessions().at(0).ended_at, std::nullopt);

  integrations_->fail_restore = false;
  const auto stopped = ipc::expect_success(invoker().call("stop_capture"));
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_FALSE(running());
  EXPECT_EQ(integrations_->steps(), (std::vector<std::string>{"enable", "restore", "restore"}));
}

TEST_F(CaptureCommandsTest, AStopWaitsForTheStartIntegrationsItWouldUndo) {
  make();
  integrations_->holding = true;
  auto start = invoker().send("start_capture", ipc::Payload::json("{}"));
  ASSERT_TRUE(eventually([&] { return integrations_->entered.load(); }));
  // Status reads take only the slot: capture shows as running meanwhile.
  EXPECT_TRUE(running());
  auto stop = invoker().send("stop_capture", ipc::Payload::json("{}"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stop->count(), 0u);
  EXPECT_EQ(integrations_->steps(), std::vector<std::string>{"enable"});

  integrations_->holding = false;
  ASSERT_TRUE(start->wait(60s).has_value());
  const auto stopped = stop->wait(60s);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->success) << stopped->json;
  EXPECT_EQ(integrations_->steps(), (std::vector<std::string>{"enable", "restore"}));
  EXPECT_FALSE(running());
}

TEST(EndpointFromListenAddress, ReadsLiteralSocketAddressesOnly) {
  struct Case {
    const char* address;
    std::optional<platform::ProxyEndpoint> expected;
  };
  const Case cases[] = {
      {"127.0.0.1:9090", platform::ProxyEndpoint{"127.0.0.1", 9090}},
      {"[::1]:9090", platform::ProxyEndpoint{"::1", 9090}},
      {"[0000:0000:0000:0000:0000:0000:0000:0001]:1024", platform::ProxyEndpoint{"::1", 1024}},
      {"[fe80:0:0:0:0:0:0:ab]:65535", platform::ProxyEndpoint{"fe80::ab", 65535}},
      {"localhost:9090", std::nullopt},
      {"[localhost]:9090", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"[::1]", std::nullopt},
      {"::1:9090", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+90", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto endpoint = endpoint_from_listen_address(c.address);
    if (c.expected) {
      ASSERT_TRUE(endpoint.has_value()) << c.address;
      EXPECT_EQ(*endpoint, *c.expected) << c.address;
    } else {
      ASSERT_FALSE(endpoint.has_value()) << c.address;
      EXPECT_EQ(endpoint.error(),
                CommandError::with("proxy", "the proxy listen address is invalid"))
          << c.address;
    }
  }
}

}  // namespace
}  // namespace tamberlow::commands
