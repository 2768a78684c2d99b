#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "tamberlow/traffic_storage/websocket.hpp"

namespace tamberlow::desktop::testing {
namespace {

namespace fs = std::filesystem;
namespace ts = traffic_storage;

// Capture session A has two exchanges with one WebSocket session each, opened at the same
// instant; B has none.
class WebSocketCommandTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    a_ = new_session("a");
    b_ = new_session("b");
    for (int i = 0; i < 2; ++i) {
      const auto exchange = save(a_, {.websocket = true});
      sessions_.push_back(open(exchange.id, kFixtureStart));
    }
  }

  common::Uuid open(const common::Uuid& exchange, common::Timestamp at) {
    const auto id = common::Uuid::v7();
    EXPECT_TRUE(ts::insert_websocket_session(storage(), {.id = id,
                                                         .exchange_id = exchange,
                                                         .url = "wss://api.test/ws",
                                                         .status = "open",
                                                         .opened_at = at}));
    return id;
  }
  // A frame of `session` keeping `kept`; a frame without bytes has no payload file.
  common::Uuid frame(const common::Uuid& session, std::string_view kept, int second = 0) {
    const auto id = common::Uuid::v7();
    const ts::WebSocketFrame record{.id = id,
                                    .websocket_session_id = session,
                                    .kind = ts::FrameKind::Text,
                                    .payload_size = kept.size(),
                                    .captured_bytes = kept.size(),
                                    .preview = std::string(kept),
                                    .timestamp = kFixtureStart + std::chrono::seconds(second)};
    EXPECT_TRUE(ts::record_websocket_frame(
        storage(), record,
        std::span(reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size())));
    return id;
  }
  nlohmann::ordered_json ok(const std::string& name, const std::string& args) {
    return ipc::expect_success(call(name, args));
  }

  common::Uuid a_, b_;
  std::vector<common::Uuid> sessions_;
};

TEST_F(WebSocketCommandTest, SessionPagesFiltersAndOrder) {
  // Same instant: the larger id first.
  auto listed = ok("list_websocket_sessions", "{}");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], sessions_[1].to_string());
  EXPECT_EQ(listed[1]["id"], sessions_[0].to_string());
  EXPECT_EQ(ok("list_websocket_sessions", R"({"sessionId":")" + a_.to_string() + R"("})"), listed);
  EXPECT_EQ(ok("list_websocket_sessions", R"({"sessionId":")" + b_.to_string() + R"("})").size(),
            0u);
  EXPECT_EQ(ok("list_websocket_sessions", R"({"sessionId":"0190a000-0000-7000-8000-0000000000ab"})")
                .size(),
            0u);
  ipc::expect_command_error(call("list_websocket_sessions", R"({"sessionId":"nope"})"),
                            "invalid_argument", "invalid session id");

  EXPECT_EQ(ok("get_websocket_session",
               R"({"websocketSessionId":")" + sessions_[0].to_string() + R"("})"),
            listed[1]);
  ipc::expect_command_error(
      call("get_websocket_session",
           R"({"websocketSessionId":"0190A000-0000-7000-8000-0000000000AB"})"),
      "not_found",
      "not found: websocket session 0190a000-0000-7000-8000-0000000000ab was not found");
  ipc::expect_command_error(call("get_websocket_session", R"({"websocketSessionId":"x"})"),
                            "invalid_argument", "invalid websocket session id");
}

TEST_F(WebSocketCommandTest, SessionLimits) {
  const auto exchange = save(b_, {.websocket = true});
  for (int i = 0; i < 501; ++i) open(exchange.id, kFixtureStart + std::chrono::seconds(i + 1));
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"{}", 200}, {R"({"limit":0})", 1}, {R"({"limit":10000})", 500}};
  for (const auto& [args, size] : cases) {
    SCOPED_TRACE(args);
    auto listed = ok("list_websocket_sessions", args);
    ASSERT_EQ(listed.size(), size);
    EXPECT_EQ(listed[0]["openedAt"], "2026-12-17T11:08:21Z");
  }
}

TEST_F(WebSocketCommandTest, FramePagesInCaptureOrder) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 12; ++i)
    ids.push_back(frame(sessions_[0], fmt::format("f{}", i)).to_string());
  auto page = ok("list_websocket_frames", R"({"websocketSessionId":")" + sessions_[0].to_string() +
                                              R"(","limit":5,"offset":10})");
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["id"], ids[10]);
  EXPECT_EQ(page[1]["id"], ids[11]);
  auto all = ok("list_websocket_frames",
                R"({"websocketSessionId":")" + sessions_[0].to_string() + R"("})");
  ASSERT_EQ(all.size(), 12u);
  for (const auto& f : all) EXPECT_TRUE(f["payloadRef"].is_null());
  EXPECT_EQ(all[0].dump(),
            fmt::format(R"({{"id":"{}","websocketSessionId":"{}","direction":"incoming",)"
                        R"("kind":"text","payloadSize":2,"capturedBytes":2,"truncated":false,)"
                        R"("preview":"f1","payloadRef":null,"timestamp":"2026-12-17T11:00:00Z"}})",
                        ids[0], sessions_[0].to_string()));
  EXPECT_EQ(call("list_websocket_frames",
                 R"({"websocketSessionId":"0190a000-0000-7000-8000-0000000000ab"})")
                .json,
            "[]");
  ipc::expect_command_error(call("list_websocket_frames", R"({"websocketSessionId":"x"})"),
                            "invalid_argument", "invalid websocket session id");
}

TEST_F(WebSocketCommandTest, AFrameOutsideTheSixKindsFailsThePage) {
  frame(sessions_[0], "ok");
  const auto bad = frame(sessions_[0], "odd");
  sqlite("UPDATE websocket_frames SET frame_type = 'shout' WHERE id = '" + bad.to_string() + "';");
  auto answer = call("list_websocket_frames",
                     R"({"websocketSessionId":")" + sessions_[0].to_string() + R"("})");
  EXPECT_FALSE(answer.success);
  auto failure = common::json::parse_dynamic(answer.json);
  ASSERT_TRUE(failure) << answer.json;
  EXPECT_EQ((*failure)["code"], "storage") << answer.json;
}

TEST_F(WebSocketCommandTest, FramePayloads) {
  auto read = [&](const common::Uuid& id) {
    return call("read_websocket_frame_payload", R"({"frameId":")" + id.to_string() + R"("})");
  };
  EXPECT_EQ(read(frame(sessions_[0], "abc")).json, R"({"dataBase64":"YWJj","byteLength":3})");
  EXPECT_EQ(read(frame(sessions_[0], "")).json, R"({"dataBase64":"","byteLength":0})");

  const auto changed = frame(sessions_[0], "abc");
  std::ofstream(state_->paths.websocket / sessions_[0].to_string() / (changed.to_string() + ".bin"),
                std::ios::binary | std::ios::trunc)
      << "ab";
  ipc::expect_command_error(read(changed), "storage",
                            "storage error: websocket frame " + changed.to_string() +
                                " payload size does not match metadata");
  ipc::expect_command_error(
      call("read_websocket_frame_payload", R"({"frameId":"0190A000-0000-7000-8000-0000000000AB"})"),
      "not_found", "not found: websocket frame 0190a000-0000-7000-8000-0000000000ab not found");
  ipc::expect_command_error(call("read_websocket_frame_payload", R"({"frameId":"x"})"),
                            "invalid_argument", "invalid websocket frame id");
}

}  // namespace
}  // namespace tamberlow::desktop::testing
