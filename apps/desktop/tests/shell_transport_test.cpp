#include "tamberlow/commands/shell_transport.hpp"

#include <gtest/gtest.h>

#include <future>

#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/ipc/test_invoker.hpp"

namespace tamberlow::commands {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

class ShellTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    ipc::CommandRegistry registry;
    registry.add_sync(
        "get_update_location", ipc::arguments(),
        [](ipc::Context&) -> ipc::Result<std::string> { return std::string("here"); });
    registry.add_async(
        "end_session", ipc::arguments(ipc::text("sessionId")),
        [](ipc::Context&, std::string id) -> awaitable<ipc::Result<std::string>> { co_return id; });
    registry.add_async(
        "install_app_update", ipc::arguments(ipc::progress_channel("onEvent")),
        [](ipc::Context&,
           std::shared_ptr<ipc::ProgressChannel> channel) -> awaitable<ipc::TextResult<ipc::Null>> {
          channel->send(R"({"event":"Finished"})");
          co_return ipc::Null{};
        });
    router_ = std::make_shared<const ipc::Router>(std::move(registry).freeze(
        ipc::Runtime{invoker_.executor(), &invoker_.blocking(), &invoker_.state(), {}}));
    handler_ = shell_call_handler(router_, window_shell::ShellHandle(backend_));
  }

  // Delivers one call as the shell does and waits for its answer.
  std::pair<bool, window_shell::IpcAnswer> deliver(std::string name,
                                                   window_shell::IpcPayload payload) {
    auto promise = std::make_shared<std::promise<window_shell::IpcAnswer>>();
    auto future = promise->get_future();
    window_shell::IpcCall call{std::move(name), std::move(payload),
                               window_shell::IpcReply([promise](window_shell::IpcAnswer answer) {
                                 promise->set_value(std::move(answer));
                               })};
    const bool handled = handler_(call);
    if (!handled) call.reply.fail_text(window_shell::command_not_found_text(call.name));
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return {handled, future.get()};
  }

  std::shared_ptr<window_shell::RecordingShell> backend_ =
      std::make_shared<window_shell::RecordingShell>();
  ipc::TestInvoker invoker_;
  std::shared_ptr<const ipc::Router> router_;
  window_shell::IpcHandler handler_;
};

TEST_F(ShellTransport, CallsReachTheRouterAndAnswersTheShell) {
  auto [sync_handled, sync_answer] =
      deliver("get_update_location", window_shell::JsonPayload{"{}"});
  EXPECT_TRUE(sync_handled);
  EXPECT_TRUE(sync_answer.ok);
  EXPECT_EQ(sync_answer.json, R"("here")");

  auto [handled, answer] =
      deliver("end_session", window_shell::JsonPayload{R"({"sessionId":"s"})"});
  EXPECT_TRUE(handled);
  EXPECT_EQ(answer.json, R"("s")");

  auto [bytes_handled, bytes_answer] = deliver("end_session", window_shell::BytesPayload{{1, 2}});
  EXPECT_FALSE(bytes_answer.ok);
  EXPECT_EQ(bytes_answer.json,
            "\"invalid args `sessionId` for command `end_session`: command end_session expected a "
            "value for key sessionId but the IPC call used a bytes payload\"");

  auto [unknown_handled, unknown_answer] = deliver("End_session", window_shell::JsonPayload{"{}"});
  EXPECT_FALSE(unknown_handled);
  EXPECT_EQ(unknown_answer.json, R"("Command End_session not found")");
}

TEST_F(ShellTransport, ProgressEventsGoToTheShellChannel) {
  auto [handled, answer] =
      deliver("install_app_update", window_shell::JsonPayload{R"({"onEvent":"__CHANNEL__:7"})"});
  EXPECT_EQ(answer.json, "null");
  auto messages = backend_->channel_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].channel_id, 7u);
  EXPECT_EQ(messages[0].payload_json, R"({"event":"Finished"})");

  auto [bad_handled, bad] =
      deliver("install_app_update", window_shell::JsonPayload{R"({"onEvent":"channel-7"})"});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.json,
            "\"invalid args `onEvent` for command `install_app_update`: unknown progress channel "
            "\\\"channel-7\\\"\"");
}

}  // namespace
}  // namespace tamberlow::commands
