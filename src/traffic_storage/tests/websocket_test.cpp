#include "tamberlow/traffic_storage/websocket.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tamberlow/common/clock.hpp"
#include "tamberlow/traffic_storage/row.hpp"
#include "tamberlow/traffic_storage/storage.hpp"
#include "temp_root.hpp"

namespace tamberlow::traffic_storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::mode_of;
using testing::TempRoot;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

class WebSocketStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Storage::open(DataPaths::make(temp_.path() / "root"), {.clock = clock_});
    ASSERT_TRUE(opened) << opened.error().to_string();
    storage_.emplace(std::move(*opened));
    auto capture = storage_->create_session("Capture");
    ASSERT_TRUE(capture);
    capture_id_ = capture->id;
    exchange_id_ = add_exchange(capture_id_);
    session_ = open_session(exchange_id_, clock_->now());
  }

  common::Uuid add_exchange(const common::Uuid& capture) {
    const common::Uuid id = common::Uuid::v7();
    exec(fmt::format(
        "INSERT INTO traffic_exchanges (id, session_id, method, scheme, host, port, path, "
        "timing_json, started_at, upload_bytes, download_bytes) VALUES ('{}', '{}', 'GET', "
        "'wss', 'chat.example.test', 443, '/socket', '{{}}', '{}', 7, 9)",
        id.to_string(), capture.to_string(), format_time(clock_->now())));
    return id;
  }

  WebSocketSession open_session(const common::Uuid& exchange, common::Timestamp opened) {
    WebSocketSession s{.id = common::Uuid::v7(),
                       .exchange_id = exchange,
                       .url = "wss://chat.example.test/socket",
                       .protocol = "chat.v2",
                       .status = "open",
                       .opened_at = opened};
    auto inserted = insert_websocket_session(*storage_, s);
    EXPECT_TRUE(inserted) << inserted.error().to_string();
    return s;
  }

  WebSocketFrame frame(FrameDirection direction, std::uint64_t payload_size,
                       std::uint64_t captured) const {
    return WebSocketFrame{.id = common::Uuid::v7(),
                          .websocket_session_id = session_.id,
                          .direction = direction,
                          .kind = FrameKind::Text,
                          .payload_size = payload_size,
                          .captured_bytes = captured,
                          .truncated = captured<payload_size, .preview = captured> 0
                                           ? std::optional<std::string>("hi")
                                           : std::nullopt,
                          .timestamp = clock_->now()};
  }

  void exec(std::string_view sql) {
    auto connection = storage_->connection();
    ASSERT_TRUE(connection);
    auto done = (*connection)->exec(sql);
    ASSERT_TRUE(done) << done.error().to_string();
  }

  std::optional<std::string> text_column(std::string_view sql) {
    auto connection = storage_->connection();
    EXPECT_TRUE(connection);
    auto select = (*connection)->prepare(sql);
    EXPECT_TRUE(select) << select.error().to_string();
    auto stepped = select->step();
    EXPECT_TRUE(stepped && *stepped);
    auto value = select->row().get_optional_string("value");
    EXPECT_TRUE(value);
    return *value;
  }

  std::int64_t int_column(std::string_view sql) {
    auto connection = storage_->connection();
    EXPECT_TRUE(connection);
    auto select = (*connection)->prepare(sql);
    EXPECT_TRUE(select) << select.error().to_string();
    auto stepped = select->step();
    EXPECT_TRUE(stepped && *stepped);
    auto value = select->row().get_i64("value");
    EXPECT_TRUE(value);
    return *value;
  }

  WebSocketSession reread() {
    auto read = get_websocket_session(*storage_, session_.id);
    EXPECT_TRUE(read) << read.error().to_string();
    return *read;
  }

  fs::path session_folder() const { return storage_->paths().websocket / session_.id.to_string(); }

  TempRoot temp_;
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::optional<Storage> storage_;
  common::Uuid capture_id_;
  common::Uuid exchange_id_;
  WebSocketSession session_;
};

TEST_F(WebSocketStoreTest, SessionReadsBackAndWritesItsJsonInFieldOrder) {
  EXPECT_EQ(reread(), session_);
  EXPECT_EQ(serialize_websocket_session(session_),
            fmt::format("{{\"id\":\"{}\",\"exchangeId\":\"{}\",\"url\":\"wss://"
                        "chat.example.test/socket\",\"protocol\":\"chat.v2\",\"status\":\"open\","
                        "\"openedAt\":\"2026-01-01T00:00:00Z\",\"closedAt\":null,\"closeCode\":"
                        "null,\"closeReason\":null,\"frameCount\":0,\"bytesIn\":0,\"bytesOut\":0}}",
                        session_.id.to_string(), exchange_id_.to_string()));
  EXPECT_EQ(text_column("SELECT opened_at AS value FROM websocket_sessions"),
            "2026-01-01T00:00:00.000Z");
}

TEST_F(WebSocketStoreTest, KeptBytesGoToAPrivateFileAndTheWireSizeToTheCounter) {
  const WebSocketFrame f = frame(FrameDirection::Incoming, 10, 4);
  ASSERT_TRUE(record_websocket_frame(*storage_, f, bytes_of("abcd")));

  const fs::path file = session_folder() / (f.id.to_string() + ".bin");
  EXPECT_EQ(fs::file_size(file), 4u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(session_folder()), 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(session_folder()), fs::directory_iterator()), 1)
      << "no temporary file stays behind";
  EXPECT_EQ(text_column("SELECT payload_file AS value FROM websocket_frames"),
            fmt::format("traffic/websocket/{}/{}.bin", session_.id.to_string(), f.id.to_string()));
  EXPECT_EQ(text_column("SELECT timestamp AS value FROM websocket_frames"),
            "2026-01-01T00:00:00.000Z");

  const WebSocketSession s = reread();
  EXPECT_EQ(s.frame_count, 1u);
  EXPECT_EQ(s.bytes_in, 10u);
  EXPECT_EQ(s.bytes_out, 0u);
  auto payload = read_websocket_frame_payload(*storage_, f.id);
  ASSERT_TRUE(payload) << payload.error().to_string();
  EXPECT_EQ(*payload, bytes_of("abcd"));
}

TEST_F(WebSocketStoreTest, FramesWithoutKeptBytesHaveNoFileAndAnEmptyPayload) {
  WebSocketFrame ping = frame(FrameDirection::Outgoing, 300, 0);
  ping.kind = FrameKind::Ping;
  ASSERT_TRUE(record_websocket_frame(*storage_, ping, {}));

  EXPECT_EQ(text_column("SELECT payload_file AS value FROM websocket_frames"), std::nullopt);
  EXPECT_FALSE(fs::exists(session_folder()));
  auto payload = read_websocket_frame_payload(*storage_, ping.id);
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->empty());
  EXPECT_EQ(reread().bytes_out, 300u);
}

TEST_F(WebSocketStoreTest, FramesListInSequenceOrderWithoutPayloadReference) {
  std::vector<WebSocketFrame> recorded;
  for (int i = 0; i < 3; ++i) {
    WebSocketFrame f = frame(i % 2 ? FrameDirection::Outgoing : FrameDirection::Incoming, 2, 2);
    // A later frame with an earlier time still lists after: sequence comes first.
    f.timestamp = clock_->now() - std::chrono::seconds(i);
    f.payload_ref = common::Uuid::v7();
    ASSERT_TRUE(record_websocket_frame(*storage_, f, bytes_of("ok")));
    f.payload_ref.reset();
    f.timestamp = common::Timestamp(std::chrono::floor<std::chrono::milliseconds>(f.timestamp));
    recorded.push_back(f);
  }
  auto listed = list_websocket_frames(*storage_, session_.id);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(*listed, recorded);
  EXPECT_EQ(text_column("SELECT group_concat(sequence, ',') AS value FROM (SELECT sequence FROM "
                        "websocket_frames ORDER BY timestamp DESC)"),
            "0,1,2");
  EXPECT_NE(serialize_websocket_frames(*listed).find("\"payloadRef\":null"), std::string::npos);
}

struct WebSocketRefusedFrame {
  const char* label;
  std::uint64_t payload_size;
  std::uint64_t captured;
  std::string kept;
  const char* message;
};

std::ostream& operator<<(std::ostream& out, const WebSocketRefusedFrame& c) {
  return out << c.label;
}

class WebSocketRefusedFrameTest : public WebSocketStoreTest,
                                  public ::testing::WithParamInterface<WebSocketRefusedFrame> {};

TEST_P(WebSocketRefusedFrameTest, IsInvalidDataAndStoresNothing) {
  const WebSocketRefusedFrame& c = GetParam();
  const WebSocketFrame f = frame(FrameDirection::Incoming, c.payload_size, c.captured);
  const auto kept = bytes_of(c.kept);
  auto recorded = record_websocket_frame(*storage_, f, kept);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().kind(), StorageErrorKind::InvalidData);
  EXPECT_EQ(recorded.error().detail(), c.message);
  EXPECT_EQ(int_column("SELECT COUNT(*) AS value FROM websocket_frames"), 0);
  EXPECT_EQ(reread().frame_count, 0u);
  EXPECT_FALSE(fs::exists(session_folder()));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, WebSocketRefusedFrameTest,
    ::testing::Values(
        WebSocketRefusedFrame{"captured_above_payload", 3, 4, "abcd",
                              "websocket captured bytes exceed payload size"},
        WebSocketRefusedFrame{"captured_above_payload_without_bytes", 0, 1, "",
                              "websocket captured bytes exceed payload size"},
        WebSocketRefusedFrame{"kept_shorter_than_captured", 10, 4, "abc",
                              "websocket payload length does not match captured bytes"},
        WebSocketRefusedFrame{"kept_longer_than_captured", 10, 2, "abc",
                              "websocket payload length does not match captured bytes"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(WebSocketStoreTest, AFolderThatCannotBeMadeIsAnIoErrorWithoutARow) {
  std::ofstream(session_folder()) << "in the way";
  auto recorded =
      record_websocket_frame(*storage_, frame(FrameDirection::Incoming, 2, 2), bytes_of("ok"));
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().kind(), StorageErrorKind::Io);
  EXPECT_EQ(reread().frame_count, 0u);
}

TEST_F(WebSocketStoreTest, AFrameOfAnUnknownSessionLeavesItsFileForTheSweep) {
  WebSocketFrame f = frame(FrameDirection::Incoming, 2, 2);
  f.websocket_session_id = common::Uuid::v7();
  auto recorded = record_websocket_frame(*storage_, f, bytes_of("ok"));
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().kind(), StorageErrorKind::Database);
  EXPECT_TRUE(fs::exists(storage_->paths().websocket / f.websocket_session_id.to_string() /
                         (f.id.to_string() + ".bin")));
  EXPECT_EQ(int_column("SELECT COUNT(*) AS value FROM websocket_frames"), 0);
}

// One batch whose frames fail in each way a frame can: each failing frame is left out alone, the
// others get their rows in order and the counters count exactly them, also when the batch's
// transaction fails and its rows are written one by one.
TEST_F(WebSocketStoreTest, ABatchStoresEveryFrameButTheOnesThatFail) {
  const common::Uuid other_exchange = add_exchange(capture_id_);
  const WebSocketSession second = open_session(other_exchange, clock_->now());
  WebSocketFrame unknown = frame(FrameDirection::Incoming, 2, 2);
  unknown.websocket_session_id = common::Uuid::v7();
  WebSocketFrame of_second = frame(FrameDirection::Outgoing, 6, 3);
  of_second.websocket_session_id = second.id;
  const std::vector<std::vector<std::uint8_t>> kept{
      bytes_of("first"), bytes_of("four"), {}, bytes_of("ok"), bytes_of("abc"),
      bytes_of("last"),  bytes_of("moved")};
  const std::vector<FrameToRecord> batch{
      {frame(FrameDirection::Outgoing, 5, 5), kept[0]},
      {frame(FrameDirection::Incoming, 3, 4), kept[1]},
      {frame(FrameDirection::Incoming, 700, 0), kept[2]},
      {unknown, kept[3]},
      {of_second, kept[4]},
      {frame(FrameDirection::Incoming, 4, 4), kept[5]},
      // Its final name is taken by a folder that is not empty, so its file cannot move there.
      {frame(FrameDirection::Incoming, 5, 5), kept[6]},
  };
  fs::create_directories(session_folder() / (batch[6].frame.id.to_string() + ".bin") / "x");
  std::vector<std::uint64_t> failed;
  const auto outcomes = record_websocket_frames(*storage_, batch);
  ASSERT_EQ(outcomes.size(), batch.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i]) failed.push_back(i);
  }
  EXPECT_EQ(failed, (std::vector<std::uint64_t>{1, 3, 6}));
  EXPECT_EQ(outcomes[1].error().kind(), StorageErrorKind::InvalidData);
  EXPECT_EQ(outcomes[3].error().kind(), StorageErrorKind::Database);
  EXPECT_EQ(outcomes[6].error().kind(), StorageErrorKind::Io);

  auto listed = list_websocket_frames(*storage_, session_.id);
  ASSERT_TRUE(listed);
  std::vector<common::Uuid> ids;
  for (const auto& f : *listed) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector{batch[0].frame.id, batch[2].frame.id, batch[5].frame.id}));
  EXPECT_EQ(text_column("SELECT group_concat(sequence, ',') AS value FROM (SELECT sequence FROM "
                        "websocket_frames WHERE websocket_session_id = '" +
                        session_.id.to_string() + "' ORDER BY sequence)"),
            "0,1,2");
  const WebSocketSession s = reread();
  EXPECT_EQ(s.frame_count, 3u);
  EXPECT_EQ(s.bytes_out, 5u);
  EXPECT_EQ(s.bytes_in, 704u);
  auto other = get_websocket_session(*storage_, second.id);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->frame_count, 1u);
  EXPECT_EQ(other->bytes_out, 6u);

  EXPECT_EQ(*read_websocket_frame_payload(*storage_, batch[5].frame.id), bytes_of("last"));
  EXPECT_EQ(*read_websocket_frame_payload(*storage_, of_second.id), bytes_of("abc"));
  // The refused frame wrote nothing; the orphaned one's file waits for the sweep.
  EXPECT_FALSE(fs::exists(session_folder() / (batch[1].frame.id.to_string() + ".bin")));
  EXPECT_TRUE(fs::exists(storage_->paths().websocket / unknown.websocket_session_id.to_string() /
                         (unknown.id.to_string() + ".bin")));
  for (const auto& entry : fs::recursive_directory_iterator(storage_->paths().websocket)) {
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
  }
}

TEST_F(WebSocketStoreTest, ConcurrentRecordersGetDistinctSequencesAndMatchingCounters) {
  constexpr int kPerThread = 1000;
  auto record = [&](FrameDirection direction, std::uint64_t size) {
    for (int i = 0; i < kPerThread; ++i) {
      auto done = record_websocket_frame(*storage_, frame(direction, size, 0), {});
      ASSERT_TRUE(done) << done.error().to_string();
    }
  };
  std::thread incoming(record, FrameDirection::Incoming, 3);
  std::thread outgoing(record, FrameDirection::Outgoing, 5);
  incoming.join();
  outgoing.join();

  auto connection = storage_->connection();
  ASSERT_TRUE(connection);
  auto select = (*connection)->prepare("SELECT sequence FROM websocket_frames ORDER BY sequence");
  ASSERT_TRUE(select);
  std::vector<std::int64_t> sequences;
  while (*select->step()) sequences.push_back(*select->row().get_i64("sequence"));
  ASSERT_EQ(sequences.size(), 2u * kPerThread);
  for (std::size_t i = 0; i < sequences.size(); ++i) ASSERT_EQ(sequences[i], std::int64_t(i));

  const WebSocketSession s = reread();
  EXPECT_EQ(s.frame_count, 2u * kPerThread);
  EXPECT_EQ(s.bytes_in, 3u * kPerThread);
  EXPECT_EQ(s.bytes_out, 5u * kPerThread);
}

TEST_F(WebSocketStoreTest, ClosingCopiesTheTotalsIntoTheUpgradeExchange) {
  ASSERT_TRUE(record_websocket_frame(*storage_, frame(FrameDirection::Outgoing, 300, 0), {}));
  ASSERT_TRUE(record_websocket_frame(*storage_, frame(FrameDirection::Incoming, 1200, 0), {}));
  clock_->advance(90s);
  ASSERT_TRUE(close_websocket_session(*storage_, session_.id, "closed", 1000, "bye"));

  const WebSocketSession s = reread();
  EXPECT_EQ(s.status, "closed");
  EXPECT_EQ(s.closed_at, common::ManualClock::kDefaultStart + 90s);
  EXPECT_EQ(s.close_code, 1000);
  EXPECT_EQ(s.close_reason, "bye");
  const std::string where =
      fmt::format(" FROM traffic_exchanges WHERE id = '{}'", exchange_id_.to_string());
  EXPECT_EQ(int_column("SELECT upload_bytes AS value" + where), 300);
  EXPECT_EQ(int_column("SELECT download_bytes AS value" + where), 1200);
  EXPECT_EQ(text_column("SELECT closed_at AS value FROM websocket_sessions"),
            "2026-01-01T00:01:30.000Z");

  // Closing again overwrites the end with the new values.
  ASSERT_TRUE(
      close_websocket_session(*storage_, session_.id, "failed", std::nullopt, std::nullopt));
  const WebSocketSession again = reread();
  EXPECT_EQ(again.status, "failed");
  EXPECT_EQ(again.close_code, std::nullopt);
  EXPECT_EQ(again.close_reason, std::nullopt);
}

TEST_F(WebSocketStoreTest, ClosingAnUnknownSessionIsNotFoundAndChangesNothing) {
  const common::Uuid unknown = common::Uuid::v7();
  auto closed = close_websocket_session(*storage_, unknown, "closed", 1000, std::nullopt);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), StorageErrorKind::NotFound);
  EXPECT_EQ(closed.error().detail(),
            fmt::format("websocket session {} was not found", unknown.to_string()));
  EXPECT_EQ(int_column("SELECT upload_bytes + download_bytes AS value FROM traffic_exchanges"), 16);

  auto read = get_websocket_session(*storage_, unknown);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().detail(), closed.error().detail());
}

TEST_F(WebSocketStoreTest, SessionListsAreNewestFirstAndFilteredByCaptureSession) {
  auto other_capture = storage_->create_session("Other");
  ASSERT_TRUE(other_capture);
  const WebSocketSession later = open_session(add_exchange(other_capture->id), clock_->now() + 1s);
  auto all = list_websocket_sessions(*storage_, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<WebSocketSession>{later, session_}));
  auto filtered = list_websocket_sessions(*storage_, capture_id_);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(*filtered, std::vector<WebSocketSession>{session_});
  auto second = list_websocket_sessions(*storage_, std::nullopt, 1, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::vector<WebSocketSession>{session_});
}

TEST_F(WebSocketStoreTest, ListLimitsAreClamped) {
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
      "INSERT INTO websocket_sessions (id, exchange_id, url, status, opened_at) "
      "SELECT printf('00000000-0000-7000-8000-%012d', i), (SELECT id FROM traffic_exchanges), "
      "'wss://x.test/', 'open', '2026-01-01T00:00:00.000Z' FROM n");
  exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5100) "
      "INSERT INTO websocket_frames (id, websocket_session_id, direction, frame_type, "
      "payload_size, timestamp, sequence) SELECT printf('00000000-0000-7000-8000-%012d', i), "
      "'{}', 'incoming', 'text', 1, '2026-01-01T00:00:00.000Z', i FROM n",
      session_.id.to_string()));
  struct Case {
    std::optional<std::uint32_t> limit;
    std::size_t sessions;
    std::size_t frames;
  };
  for (const Case& c : {Case{0, 1, 1}, Case{std::nullopt, 200, 5000}, Case{1000, 500, 1000},
                        Case{6000, 500, 5000}}) {
    auto sessions = list_websocket_sessions(*storage_, std::nullopt, c.limit);
    ASSERT_TRUE(sessions) << sessions.error().to_string();
    EXPECT_EQ(sessions->size(), c.sessions) << c.limit.value_or(0);
    auto frames = list_websocket_frames(*storage_, session_.id, c.limit);
    ASSERT_TRUE(frames) << frames.error().to_string();
    EXPECT_EQ(frames->size(), c.frames) << c.limit.value_or(0);
  }
  auto none = list_websocket_frames(*storage_, common::Uuid::v7());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(WebSocketStoreTest, PayloadReadsCheckTheRowAndTheFile) {
  const WebSocketFrame f = frame(FrameDirection::Incoming, 4, 4);
  ASSERT_TRUE(record_websocket_frame(*storage_, f, bytes_of("abcd")));
  fs::resize_file(session_folder() / (f.id.to_string() + ".bin"), 3);
  auto shortened = read_websocket_frame_payload(*storage_, f.id);
  ASSERT_FALSE(shortened);
  EXPECT_EQ(shortened.error().kind(), StorageErrorKind::InvalidData);
  EXPECT_EQ(
      shortened.error().detail(),
      fmt::format("websocket frame {} payload size does not match metadata", f.id.to_string()));

  fs::remove(session_folder() / (f.id.to_string() + ".bin"));
  auto missing = read_websocket_frame_payload(*storage_, f.id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StorageErrorKind::Io);

  exec("UPDATE websocket_frames SET payload_file = '../outside.bin'");
  auto escaping = read_websocket_frame_payload(*storage_, f.id);
  ASSERT_FALSE(escaping);
  EXPECT_EQ(escaping.error().kind(), StorageErrorKind::InvalidData);

  const common::Uuid unknown = common::Uuid::v7();
  auto unknown_read = read_websocket_frame_payload(*storage_, unknown);
  ASSERT_FALSE(unknown_read);
  EXPECT_EQ(unknown_read.error().kind(), StorageErrorKind::NotFound);
  EXPECT_EQ(unknown_read.error().detail(),
            fmt::format("websocket frame {} not found", unknown.to_string()));
}

struct WebSocketStoredValue {
  const char* label;
  const char* assignment;
  const char* message;
};

std::ostream& operator<<(std::ostream& out, const WebSocketStoredValue& c) {
  return out << c.label;
}

class WebSocketStoredValueTest : public WebSocketStoreTest,
                                 public ::testing::WithParamInterface<WebSocketStoredValue> {};

TEST_P(WebSocketStoredValueTest, OutsideTheAllowedSetFailsTheListing) {
  const WebSocketStoredValue& c = GetParam();
  ASSERT_TRUE(record_websocket_frame(*storage_, frame(FrameDirection::Incoming, 1, 0), {}));
  exec(fmt::format("PRAGMA ignore_check_constraints = ON; UPDATE websocket_frames SET {}",
                   c.assignment));
  auto listed = list_websocket_frames(*storage_, session_.id);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), StorageErrorKind::InvalidData);
  EXPECT_EQ(listed.error().detail(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, WebSocketStoredValueTest,
    ::testing::Values(WebSocketStoredValue{"capitalised_direction", "direction = 'Incoming'",
                                           "invalid websocket direction 'Incoming'"},
                      WebSocketStoredValue{"unknown_kind", "frame_type = 'shout'",
                                           "invalid websocket frame type 'shout'"},
                      WebSocketStoredValue{"negative_size", "payload_size = -1",
                                           "negative websocket payload size value -1"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(WebSocketStoreTest, AStoredCloseCodeAbove65535FailsTheRead) {
  exec("UPDATE websocket_sessions SET close_code = 65536");
  auto read = get_websocket_session(*storage_, session_.id);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), StorageErrorKind::InvalidData);
}

}  // namespace
}  // namespace tamberlow::traffic_storage
