#include "tamberlow/window_shell/shell_handle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tamberlow/window_shell/event_queue.hpp"

namespace tamberlow::window_shell {
namespace {

TEST(EventName, LettersDigitsAndFewMarks) {
  for (const char* ok : {"traffic://exchange", "a", "A-b_c:d/e9", "capture:stopped"}) {
    EXPECT_TRUE(is_valid_event_name(ok)) << ok;
  }
  for (const char* bad : {"", " ", "a b", "a.b", "é", "a\"b", "a\nb", "a,b", "a{b}"}) {
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
  }
}

TEST(ShellHandle, EmitDeliversWrittenPayloadsAndRefusesBadNames) {
  auto shell = std::make_shared<RecordingShell>();
  ShellHandle handle(shell);
  common::EventSink& sink = handle;
  ASSERT_TRUE(sink.emit("traffic://exchange", nlohmann::ordered_json{{"b", 1.0}, {"a", "x"}}));
  auto bad = sink.emit("bad name", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("bad name"), std::string::npos);
  ASSERT_EQ(shell->events().size(), 1u);
  EXPECT_EQ(shell->events()[0].first, "traffic://exchange");
  EXPECT_EQ(shell->events()[0].second, R"({"b":1.0,"a":"x"})");
}

TEST(Channel, ParsesOnlyItsReferenceForm) {
  auto shell = std::make_shared<RecordingShell>();
  ShellHandle handle(shell);
  ASSERT_TRUE(Channel::parse("__CHANNEL__:17", handle));
  EXPECT_EQ(Channel::parse("__CHANNEL__:17", handle)->id(), 17u);
  for (const char* bad : {"", "__CHANNEL__:", "__CHANNEL__:x", "__CHANNEL__:1 ", "__channel__:1",
                          "__CHANNEL__:-1", "17", "__CHANNEL__:99999999999999999999999"}) {
    EXPECT_FALSE(Channel::parse(bad, handle)) << bad;
  }
}

TEST(Channel, SendsInOrderAndDropsSilentlyAfterReload) {
  auto shell = std::make_shared<RecordingShell>();
  auto channel = Channel::parse("__CHANNEL__:3", ShellHandle(shell));
  ASSERT_TRUE(channel);
  ASSERT_TRUE(channel->send(1));
  ASSERT_TRUE(channel->send(2));
  shell->reload();
  EXPECT_TRUE(channel->send(3));
  const auto got = shell->channel_messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload_json, "1");
  EXPECT_EQ(got[1].payload_json, "2");
  EXPECT_EQ(got[1].channel_id, 3u);
}

TEST(ManagedState, OneValuePerType) {
  auto shell = std::make_shared<RecordingShell>();
  ShellHandle handle(shell);
  EXPECT_EQ(handle.try_state<int>(), nullptr);
  EXPECT_TRUE(handle.manage(std::make_shared<int>(4)));
  EXPECT_FALSE(handle.manage(std::make_shared<int>(5)));
  EXPECT_TRUE(handle.manage(std::make_shared<std::string>("s")));
  EXPECT_EQ(handle.state<int>(), 4);
  EXPECT_EQ(handle.state<std::string>(), "s");
}

TEST(ManagedStateDeathTest, MissingTypeEndsTheProcess) {
  auto shell = std::make_shared<RecordingShell>();
  ShellHandle handle(shell);
  EXPECT_DEATH(handle.state<double>(), "never registered");
}

TEST(AsyncRuntime, BlockOnRunsOnTheRuntimeAndRethrows) {
  auto shell = std::make_shared<RecordingShell>();
  ShellHandle handle(shell);
  const auto caller = std::this_thread::get_id();
  auto on_runtime = handle.block_on([caller]() -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return std::this_thread::get_id() != caller;
  }());
  EXPECT_TRUE(on_runtime);
  EXPECT_THROW(handle.block_on([]() -> boost::asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }()),
               std::runtime_error);
}

TEST(EventQueue, QueuesListenedNamesInOrder) {
  EventQueue queue;
  EXPECT_FALSE(queue.push_event("a", "1"));
  queue.listen("a");
  queue.listen("b");
  EXPECT_TRUE(queue.push_event("a", "1"));
  EXPECT_FALSE(queue.push_event("b", "{\"x\":2}"));
  EXPECT_FALSE(queue.push_event("c", "3"));
  EXPECT_FALSE(queue.push_channel(7, "\"m\""));
  queue.unlisten("b");
  EXPECT_FALSE(queue.push_event("b", "4"));
  EXPECT_EQ(queue.take_batch(),
            R"({"missed":0,"items":[["e","a",1],["e","b",{"x":2}],["c",7,"m"]]})");
  EXPECT_EQ(queue.take_batch(), std::nullopt);
  EXPECT_TRUE(queue.push_event("a", "5"));
}

TEST(EventQueue, OverflowDropsTheOldestAndCountsThem) {
  EventQueue queue(3);
  queue.listen("e");
  for (int i = 0; i < 7; ++i) queue.push_event("e", std::to_string(i));
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.high_water(), 3u);
  EXPECT_EQ(queue.take_batch(), R"({"missed":4,"items":[["e","e",4],["e","e",5],["e","e",6]]})");
  EXPECT_EQ(queue.take_batch(), std::nullopt);
}

TEST(EventQueue, ABatchIsAnsweredAtOnceUnderTheMarkAndOnceTakenPastIt) {
  EventQueue queue(16, 3);
  queue.listen("e");
  std::vector<std::string> told;
  auto report = [&told](std::string who) {
    return [&told, who](std::expected<void, std::string> outcome) {
      told.push_back(who + (outcome ? "" : ":" + outcome.error()));
    };
  };
  using Events = std::vector<std::pair<std::string, std::string>>;
  auto first = queue.push_events(Events{{"e", "1"}, {"other", "2"}}, report("first"));
  ASSERT_TRUE(first.has_value());
  (*first)({});
  // The third item reaches the mark: this sender waits for the page.
  EXPECT_FALSE(queue.push_events(Events{{"e", "3"}, {"e", "4"}}, report("second")).has_value());
  EXPECT_FALSE(queue.push_events(Events{{"other", "5"}}, report("third")).has_value());
  EXPECT_TRUE(queue.holds_reports());
  EXPECT_EQ(told, std::vector<std::string>{"first"});

  std::vector<EventQueue::Delivered> reports;
  EXPECT_EQ(queue.take_batch(&reports),
            R"({"missed":0,"items":[["e","e",1],["e","e",3],["e","e",4]]})");
  EXPECT_FALSE(queue.holds_reports());
  ASSERT_EQ(reports.size(), 2u);
  for (auto& r : reports) r({});
  EXPECT_EQ(told, (std::vector<std::string>{"first", "second", "third"}));
  auto again = queue.push_events(Events{{"e", "6"}}, report("fourth"));
  EXPECT_TRUE(again.has_value());
}

TEST(EventQueue, AReportKeptOverAReloadIsHandedOutByTheNextTake) {
  EventQueue queue(16, 1);
  queue.listen("e");
  bool told = false;
  EXPECT_FALSE(queue.push_events({{"e", "1"}}, [&told](auto) { told = true; }).has_value());
  queue.reset();
  EXPECT_TRUE(queue.holds_reports());
  std::vector<EventQueue::Delivered> reports;
  EXPECT_EQ(queue.take_batch(&reports), std::nullopt);
  ASSERT_EQ(reports.size(), 1u);
  reports[0]({});
  EXPECT_TRUE(told);
}

TEST(EventQueue, ResetForgetsListenersAndQueuedItems) {
  EventQueue queue;
  queue.listen("e");
  queue.push_event("e", "1");
  queue.reset();
  EXPECT_EQ(queue.take_batch(), std::nullopt);
  EXPECT_FALSE(queue.push_event("e", "2"));
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace tamberlow::window_shell

namespace tamberlow::window_shell {
namespace {

TEST(AppDataDir, FollowsTheDataHomeThenTheHomeFolder) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/data", "/home/u", "/data/com.example.app"},
      // A relative data home is not used.
      {"relative/data", "/home/u", "/home/u/.local/share/com.example.app"},
      {nullptr, "/home/u", "/home/u/.local/share/com.example.app"},
      {"", "/home/u", "/home/u/.local/share/com.example.app"},
  };
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  const char* saved_home = std::getenv("HOME");
  const std::string xdg_before = saved_xdg ? saved_xdg : "";
  const std::string home_before = saved_home ? saved_home : "";
  for (const auto& c : cases) {
    if (c.xdg) {
      ::setenv("XDG_DATA_HOME", c.xdg, 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    ::setenv("HOME", c.home, 1);
    auto dir = app_data_dir("com.example.app");
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->string(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
  // Without HOME the password database names the home folder.
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  auto dir = app_data_dir("com.example.app");
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(dir->string().ends_with("/.local/share/com.example.app"));
  if (saved_xdg) ::setenv("XDG_DATA_HOME", xdg_before.c_str(), 1);
  if (saved_home) ::setenv("HOME", home_before.c_str(), 1);
}

}  // namespace
}  // namespace tamberlow::window_shell
