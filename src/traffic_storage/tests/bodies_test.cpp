#include "tamberlow/traffic_storage/bodies.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/encoding.hpp"
#include "tamberlow/traffic_storage/row.hpp"
#include "tamberlow/traffic_storage/storage.hpp"
#include "temp_root.hpp"

namespace tamberlow::traffic_storage {
namespace {

namespace fs = std::filesystem;
namespace tm = traffic_model;
using testing::mode_of;
using testing::TempRoot;

constexpr std::string_view kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The stored traffic_bodies row of one exchange half.
struct BodyRow {
  std::string id;
  std::string file_path;
  std::int64_t size_bytes;
  std::int64_t captured_bytes;
  std::int64_t truncated;
  std::optional<std::string> content_type;
  std::string sha256;
  std::string created_at;
};

// Members are public so the case tables below can reach them.
class BodiesTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = Storage::open(DataPaths::make(temp_.path() / "root"), {.clock = clock_});
    ASSERT_TRUE(opened) << opened.error().to_string();
    storage_.emplace(std::move(*opened));
    auto session = storage_->create_session("Capture");
    ASSERT_TRUE(session);
    session_id_ = session->id;
    exchange_id_ = save_exchange({});
  }

  common::Uuid save_exchange(std::vector<tm::HeaderEntry> response_headers) {
    tm::RequestRecord request;
    request.method = "GET";
    request.scheme = "https";
    request.host = "files.example.test";
    request.port = 443;
    request.path = "/download";
    request.http_version = "HTTP/1.1";
    auto exchange = tm::TrafficExchange::create(session_id_, ++sequence_, std::move(request),
                                                common::ManualClock::kDefaultStart);
    tm::ResponseRecord response;
    response.status = 200;
    response.status_text = "OK";
    response.http_version = "HTTP/1.1";
    response.headers = std::move(response_headers);
    exchange.response = std::move(response);
    auto saved = storage_->save_exchange(exchange);
    EXPECT_TRUE(saved) << saved.error().to_string();
    return exchange.id;
  }

  const Storage& storage() const { return *storage_; }
  fs::path folder() const { return storage_->paths().bodies / exchange_id_.to_string(); }

  void exec(std::string_view sql) {
    auto connection = storage_->connection();
    ASSERT_TRUE(connection);
    auto done = (*connection)->exec(sql);
    ASSERT_TRUE(done) << done.error().to_string();
  }

  std::optional<BodyRow> body_row(const common::Uuid& exchange, std::string_view direction) {
    auto connection = storage_->connection();
    EXPECT_TRUE(connection);
    auto select = (*connection)
                      ->prepare(
                          "SELECT id, file_path, size_bytes, captured_bytes, truncated, "
                          "content_type, sha256, "
                          "created_at FROM traffic_bodies WHERE exchange_id = ? AND direction = ?");
    EXPECT_TRUE(select);
    EXPECT_TRUE(select->bind(1, exchange.to_string()));
    EXPECT_TRUE(select->bind(2, direction));
    auto stepped = select->step();
    EXPECT_TRUE(stepped);
    if (!*stepped) return std::nullopt;
    const sql::Row r = select->row();
    return BodyRow{*r.get_string("id"),      *r.get_string("file_path"),
                   *r.get_i64("size_bytes"), *r.get_i64("captured_bytes"),
                   *r.get_i64("truncated"),  *r.get_optional_string("content_type"),
                   *r.get_string("sha256"),  *r.get_string("created_at")};
  }

  std::int64_t body_row_count() {
    auto connection = storage_->connection();
    auto select = (*connection)->prepare("SELECT count(*) AS n FROM traffic_bodies");
    EXPECT_TRUE(select->step());
    return *select->row().get_i64("n");
  }

  std::optional<std::string> exchange_body_id(const common::Uuid& exchange,
                                              std::string_view column) {
    auto connection = storage_->connection();
    auto select = (*connection)
                      ->prepare(fmt::format(
                          "SELECT {} AS body_id FROM traffic_exchanges WHERE id = ?", column));
    EXPECT_TRUE(select->bind(1, exchange.to_string()));
    EXPECT_TRUE(*select->step());
    return *select->row().get_optional_string("body_id");
  }

  tm::BodyReference store(std::string_view body, tm::BodyKind kind = tm::BodyKind::Response) {
    auto stored = store_body(storage(), exchange_id_, kind, "text/plain", body);
    EXPECT_TRUE(stored) << stored.error().to_string();
    return stored.value_or(tm::BodyReference{});
  }

  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  TempRoot temp_;
  std::optional<Storage> storage_;
  common::Uuid session_id_;
  common::Uuid exchange_id_;
  std::uint64_t sequence_ = 0;
};

TEST_F(BodiesTest, StreamedBodyIsCutAtTheLimitCopiedWhenTheSinkOpened) {
  storage().set_body_limit(1024);
  auto sink = create_body_sink(storage(), exchange_id_, tm::BodyKind::Request, "image/png");
  ASSERT_TRUE(sink) << sink.error().to_string();
  // A later change of the cell applies to later sinks only.
  storage().set_body_limit(10);
  const std::string first(1000, 'a');
  const std::string second = std::string(24, 'b') + std::string(476, 'c');
  ASSERT_TRUE(sink->write(first));
  ASSERT_TRUE(sink->write(second));
  ASSERT_TRUE(sink->write("beyond the limit"));
  EXPECT_EQ(sink->captured(), 1024u);

  auto reference = std::move(*sink).finish(1500, false, false);
  ASSERT_TRUE(reference) << reference.error().to_string();
  ASSERT_TRUE(*reference);
  const std::string kept = first + second.substr(0, 24);
  const tm::BodyReference& body = **reference;
  EXPECT_EQ(body.kind, tm::BodyKind::Request);
  EXPECT_EQ(body.content_type, "image/png");
  EXPECT_EQ(body.size_bytes, 1500u);
  EXPECT_EQ(body.captured_bytes, 1024u);
  EXPECT_TRUE(body.truncated);
  EXPECT_EQ(body.sha256, common::sha256_hex(kept));
  EXPECT_EQ(body.id.version(), 7);

  EXPECT_EQ(read_file(folder() / "request.bin"), kept);
  auto row = body_row(exchange_id_, "request");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, body.id.to_string());
  EXPECT_EQ(row->file_path, fmt::format("traffic/bodies/{}/request.bin", exchange_id_.to_string()));
  EXPECT_EQ(row->size_bytes, 1500);
  EXPECT_EQ(row->captured_bytes, 1024);
  EXPECT_EQ(row->truncated, 1);
  EXPECT_EQ(row->content_type, "image/png");
  EXPECT_EQ(row->sha256, body.sha256);
  EXPECT_EQ(row->created_at, format_time(clock_->now()));
  EXPECT_EQ(exchange_body_id(exchange_id_, "request_body_id"), body.id.to_string());
  EXPECT_EQ(exchange_body_id(exchange_id_, "response_body_id"), std::nullopt);

  auto read = read_body(storage(), body.id);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(text_of(*read), kept);
}

TEST_F(BodiesTest, CallerCanMarkAWholeBodyTruncatedAndHugeSizesAreClamped) {
  auto sink = create_body_sink(storage(), exchange_id_, tm::BodyKind::Response, std::nullopt);
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->write("abc"));
  auto reference = std::move(*sink).finish(UINT64_MAX, false, true);
  ASSERT_TRUE(reference && *reference);
  EXPECT_EQ((*reference)->size_bytes, UINT64_MAX);
  EXPECT_TRUE((*reference)->truncated);
  auto row = body_row(exchange_id_, "response");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->size_bytes, INT64_MAX);
  EXPECT_EQ(row->content_type, std::nullopt);

  // Complete as far as the caller knows: not truncated.
  auto again = create_body_sink(storage(), exchange_id_, tm::BodyKind::Response, std::nullopt);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->write("abc"));
  auto whole = std::move(*again).finish(3, false, false);
  ASSERT_TRUE(whole && *whole);
  EXPECT_FALSE((*whole)->truncated);
}

TEST_F(BodiesTest, EmptySinkWithoutKeepEmptyLeavesNoFileNoRowAndTheEarlierBodyId) {
  const tm::BodyReference earlier = store("earlier");
  auto sink = create_body_sink(storage(), exchange_id_, tm::BodyKind::Response, "text/plain");
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->write(""));
  auto reference = std::move(*sink).finish(0, false, false);
  ASSERT_TRUE(reference) << reference.error().to_string();
  EXPECT_EQ(*reference, std::nullopt);
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"response.bin"});
  EXPECT_EQ(exchange_body_id(exchange_id_, "response_body_id"), earlier.id.to_string());
  EXPECT_EQ(body_row_count(), 1);

  auto request = create_body_sink(storage(), exchange_id_, tm::BodyKind::Request, std::nullopt);
  ASSERT_TRUE(request);
  {
    // A file that is removed unsynced cannot fail its sync.
    ScopedBodyFileFault fault(BodyFileStep::Sync);
    auto finished = std::move(*request).finish(0, false, false);
    ASSERT_TRUE(finished) << finished.error().to_string();
  }
  EXPECT_FALSE(body_row(exchange_id_, "request"));
  EXPECT_EQ(exchange_body_id(exchange_id_, "request_body_id"), std::nullopt);
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"response.bin"});
}

TEST_F(BodiesTest, StoringAnEmptyBodyKeepsAnEmptyFileAndRow) {
  const tm::BodyReference body = store("", tm::BodyKind::Request);
  EXPECT_EQ(body.sha256, kEmptyDigest);
  EXPECT_EQ(body.size_bytes, 0u);
  EXPECT_EQ(body.captured_bytes, 0u);
  EXPECT_FALSE(body.truncated);
  ASSERT_TRUE(fs::exists(folder() / "request.bin"));
  EXPECT_EQ(fs::file_size(folder() / "request.bin"), 0u);
  auto row = body_row(exchange_id_, "request");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->sha256, kEmptyDigest);
  EXPECT_EQ(row->truncated, 0);
  auto read = read_body(storage(), body.id);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_TRUE(read->empty());
}

TEST_F(BodiesTest, StoreBodyAppliesTheCaptureLimit) {
  storage().set_body_limit(4);
  const tm::BodyReference body = store("abcdefgh");
  EXPECT_EQ(body.size_bytes, 8u);
  EXPECT_EQ(body.captured_bytes, 4u);
  EXPECT_TRUE(body.truncated);
  EXPECT_EQ(body.sha256, common::sha256_hex("abcd"));
}

TEST_F(BodiesTest, ReStoringKeepsTheIdAndTakesTheNewContent) {
  const tm::BodyReference first = store("first body");
  clock_->advance(std::chrono::seconds(5));
  const tm::BodyReference second = store("the second, longer body");
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(body_row_count(), 1);
  auto row = body_row(exchange_id_, "response");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, first.id.to_string());
  EXPECT_EQ(row->captured_bytes, 23);
  EXPECT_EQ(row->sha256, common::sha256_hex("the second, longer body"));
  EXPECT_EQ(row->created_at, format_time(clock_->now()));
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"response.bin"});
  auto read = read_body(storage(), first.id);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(text_of(*read), "the second, longer body");
}

TEST_F(BodiesTest, CreateForAMissingExchangeFailsAndMakesNoFolder) {
  const common::Uuid missing = common::Uuid::v7();
  auto sink = create_body_sink(storage(), missing, tm::BodyKind::Request, std::nullopt);
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error().kind(), StorageErrorKind::NotFound);
  EXPECT_EQ(sink.error().detail(), fmt::format("exchange {} was not found", missing.to_string()));
  EXPECT_FALSE(fs::exists(storage().paths().bodies / missing.to_string()));
}

TEST_F(BodiesTest, FilesAndFoldersArePrivate) {
  ASSERT_TRUE(fs::create_directories(folder()));
  fs::permissions(folder(), fs::perms(0755));
  auto sink = create_body_sink(storage(), exchange_id_, tm::BodyKind::Request, std::nullopt);
  ASSERT_TRUE(sink);
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(sink->temp_path()), 0600u);
  ASSERT_TRUE(sink->write("secret"));
  ASSERT_TRUE(std::move(*sink).finish(6, false, false));
  EXPECT_EQ(mode_of(folder() / "request.bin"), 0600u);
}

TEST_F(BodiesTest, DroppingAnUnfinishedSinkRemovesItsTemporary) {
  fs::path temp;
  {
    auto sink = create_body_sink(storage(), exchange_id_, tm::BodyKind::Request, std::nullopt);
    ASSERT_TRUE(sink);
    temp = sink->temp_path();
    EXPECT_EQ(temp.parent_path(), folder());
    EXPECT_TRUE(std::regex_match(temp.filename().string(),
                                 std::regex(R"(\.request\.bin\.[0-9a-f-]{36}\.tmp)")));
    ASSERT_TRUE(sink->write("partial"));
    EXPECT_TRUE(fs::exists(temp));
    // Moving keeps one owner of the file: destroying the moved-from sink deletes nothing.
    std::optional<BodySink> moved(std::move(*sink));
    sink = std::unexpected(StorageError::io("moved away"));
    EXPECT_TRUE(fs::exists(temp));
    moved.reset();
    EXPECT_FALSE(fs::exists(temp));
  }
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(names_in(folder()).empty());
  EXPECT_FALSE(body_row(exchange_id_, "request"));
}

TEST_F(BodiesTest, FailedWriteLeavesFileCountersAndDigestAtTheKeptBytes) {
  auto sink = create_body_sink(storage(), exchange_id_, tm::BodyKind::Request, std::nullopt);
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->write("kept"));
  {
    // The failing call's bytes reach the file before the error.
    ScopedBodyFileFault fault(BodyFileStep::Write);
    auto written = sink->write("lost");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), StorageErrorKind::Io);
  }
  EXPECT_EQ(sink->captured(), 4u);
  ASSERT_TRUE(sink->write("+more"));
  auto reference = std::move(*sink).finish(13, false, false);
  ASSERT_TRUE(reference && *reference) << reference.error().to_string();
  EXPECT_EQ((*reference)->captured_bytes, 9u);
  EXPECT_EQ((*reference)->sha256, common::sha256_hex("kept+more"));
  auto read = read_body(storage(), (*reference)->id);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(text_of(*read), "kept+more");
}

TEST_F(BodiesTest, FailedSyncLeavesNothingBehind) {
  // The file's own sync, and the sync of its folder after the rename.
  for (const BodyFileStep step : {BodyFileStep::Sync, BodyFileStep::SyncFolder}) {
    SCOPED_TRACE(static_cast<int>(step));
    auto sink = create_body_sink(storage(), exchange_id_, tm::BodyKind::Request, std::nullopt);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->write("body"));
    ScopedBodyFileFault fault(step);
    auto reference = std::move(*sink).finish(4, false, false);
    ASSERT_FALSE(reference);
    EXPECT_EQ(reference.error().kind(), StorageErrorKind::Io);
    EXPECT_TRUE(names_in(folder()).empty());
    EXPECT_TRUE(open_sink_paths(storage()).empty());
    EXPECT_FALSE(body_row(exchange_id_, "request"));
  }
}

// A re-store that fails at any step before its row commits must leave the earlier body's row
// and file in agreement.
struct ReStoreFailure {
  std::string name;
  std::optional<BodyFileStep> step;  // none: the database transaction fails
  StorageErrorKind kind;

  friend void PrintTo(const ReStoreFailure& c, std::ostream* os) { *os << c.name; }
};

class FailedReStoreTest : public BodiesTest,
                          public ::testing::WithParamInterface<ReStoreFailure> {};

TEST_P(FailedReStoreTest, LeavesTheEarlierBodyReadable) {
  const tm::BodyReference earlier = store("the earlier body");
  std::optional<ScopedBodyFileFault> fault;
  if (GetParam().step) {
    fault.emplace(*GetParam().step);
  } else {
    exec(
        "CREATE TRIGGER refuse_body BEFORE UPDATE OF response_body_id ON traffic_exchanges "
        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  }
  auto failed = store_body(storage(), exchange_id_, tm::BodyKind::Response, "text/plain",
                           "a replacement that never lands");
  fault.reset();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), GetParam().kind) << failed.error().to_string();

  auto read = read_body(storage(), earlier.id);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(text_of(*read), "the earlier body");
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"response.bin"});
  EXPECT_EQ(mode_of(folder() / "response.bin"), 0600u);
  EXPECT_TRUE(open_sink_paths(storage()).empty());
  auto row = body_row(exchange_id_, "response");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->sha256, earlier.sha256);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedReStoreTest,
    ::testing::Values(ReStoreFailure{"MoveAside", BodyFileStep::Backup, StorageErrorKind::Io},
                      ReStoreFailure{"Rename", BodyFileStep::Rename, StorageErrorKind::Io},
                      ReStoreFailure{"Chmod", BodyFileStep::Chmod, StorageErrorKind::Io},
                      ReStoreFailure{"SyncFolder", BodyFileStep::SyncFolder, StorageErrorKind::Io},
                      ReStoreFailure{"Commit", std::nullopt, StorageErrorKind::Database}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(BodiesTest, RowIsWrittenOnlyOnceItsFileIsSyncedAndInPlace) {
  std::optional<bool> row_when_placed;
  bool synced = false;
  // The syncer runs its syncs, the folders' included, on several threads at once.
  std::mutex mutex;
  ScopedBodyFileFault fault([&](BodyFileStep step) {
    std::lock_guard lock(mutex);
    if (step == BodyFileStep::Sync) synced = true;
    // The last file step, the folders' sync after the rename: the row must still be missing.
    if (step == BodyFileStep::SyncFolder && !row_when_placed) {
      row_when_placed = body_row(exchange_id_, "response").has_value();
    }
    return std::error_code();
  });
  store("durable first");
  EXPECT_TRUE(synced);
  ASSERT_TRUE(row_when_placed);
  EXPECT_FALSE(*row_when_placed);
  EXPECT_TRUE(body_row(exchange_id_, "response"));
}

TEST_F(BodiesTest, BodiesFinishedDuringARoundAreSyncedTogetherInTheNextAndToldInOrder) {
  std::mutex mutex;
  std::condition_variable wake;
  bool first_sync_entered = false;
  bool released = false;
  std::vector<BodyFileStep> steps;
  ScopedBodyFileFault fault([&](BodyFileStep step) {
    if (step == BodyFileStep::Write) return std::error_code();
    std::unique_lock lock(mutex);
    steps.push_back(step);
    if (step == BodyFileStep::Sync && !first_sync_entered) {
      first_sync_entered = true;
      wake.notify_all();
      wake.wait(lock, [&] { return released; });
    }
    return std::error_code();
  });

  std::vector<std::string> told;
  const auto finish = [&](const common::Uuid& exchange, std::string body) {
    auto sink = create_body_sink(storage(), exchange, tm::BodyKind::Response, std::nullopt);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->write(body));
    std::move(*sink).finish_async(body.size(), false, false, [&, body](BodySink::Result r) {
      std::lock_guard lock(mutex);
      told.push_back(r && *r ? body + " " + (*r)->sha256 : "failed");
      wake.notify_all();
    });
  };
  finish(exchange_id_, "first");
  {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return first_sync_entered; });
  }
  std::vector<common::Uuid> exchanges;
  for (const char* body : {"second", "third", "fourth"}) {
    exchanges.push_back(save_exchange({}));
    finish(exchanges.back(), body);
  }
  {
    std::unique_lock lock(mutex);
    released = true;
    wake.notify_all();
    wake.wait(lock, [&] { return told.size() == 4; });
  }

  std::vector<std::string> expected;
  for (const char* body : {"first", "second", "third", "fourth"}) {
    expected.push_back(std::string(body) + " " + common::sha256_hex(body));
  }
  EXPECT_EQ(told, expected);
  // The second round syncs all three files before it places any of them, then the folders once
  // each: the three exchanges' and the bodies folder holding them.
  using S = BodyFileStep;
  EXPECT_EQ(steps,
            (std::vector<S>{S::Sync, S::Rename, S::Chmod, S::SyncFolder, S::SyncFolder, S::Sync,
                            S::Sync, S::Sync, S::Rename, S::Chmod, S::Rename, S::Chmod, S::Rename,
                            S::Chmod, S::SyncFolder, S::SyncFolder, S::SyncFolder, S::SyncFolder}));
  for (const auto& exchange : exchanges) EXPECT_TRUE(body_row(exchange, "response"));
}

TEST_F(BodiesTest, FailedFirstCommitLeavesTheFileWithoutARow) {
  exec(
      "CREATE TRIGGER refuse_body BEFORE UPDATE OF request_body_id ON traffic_exchanges "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto failed = store_body(storage(), exchange_id_, tm::BodyKind::Request, std::nullopt, "content");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StorageErrorKind::Database);
  EXPECT_FALSE(body_row(exchange_id_, "request"));
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"request.bin"});
  EXPECT_TRUE(open_sink_paths(storage()).empty());
}

// A body whose row is left to its exchange's save: nothing of it is in the database until that
// save, which writes the body row and the exchange row together; a save that fails, or never
// comes, takes the new file with it and leaves an earlier body as it was. A body row that alone
// fails is undone alone, and the save goes on with the record as the caller amends it.
enum class PlacedEnd { Saved, SaveFails, NeverSaved, RowFails };

struct PlacedCase {
  const char* name;
  bool earlier_body;
  PlacedEnd end;
};

class PlacedBodyTest : public BodiesTest, public ::testing::WithParamInterface<PlacedCase> {};

TEST_P(PlacedBodyTest, IsKeptOnlyByItsExchangesSave) {
  std::optional<tm::BodyReference> earlier;
  if (GetParam().earlier_body) earlier = store("the earlier body");
  if (GetParam().end == PlacedEnd::SaveFails) {
    exec(
        "CREATE TRIGGER refuse_body BEFORE UPDATE OF response_body_id ON traffic_exchanges "
        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  } else if (GetParam().end == PlacedEnd::RowFails) {
    exec(
        "CREATE TRIGGER refuse_body BEFORE INSERT ON traffic_bodies "
        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  }
  auto sink = create_body_sink(storage(), exchange_id_, tm::BodyKind::Response, "text/plain");
  ASSERT_TRUE(sink) << sink.error().to_string();
  ASSERT_TRUE(sink->write(std::string_view("the new body")));
  std::promise<BodySink::Placed> told;
  std::move(*sink).finish_placed(
      12, false, false, [&](BodySink::Placed placed) { told.set_value(std::move(placed)); });
  auto placed = told.get_future().get();
  ASSERT_TRUE(placed) << placed.error().to_string();
  ASSERT_TRUE(*placed);
  const tm::BodyReference reference = (*placed)->reference();
  EXPECT_EQ(reference.captured_bytes, 12u);
  // In place and durable, but not yet named by any row.
  auto row = body_row(exchange_id_, "response");
  EXPECT_EQ(row.has_value(), earlier.has_value());
  if (earlier) {
    EXPECT_EQ(row->sha256, earlier->sha256);
  }

  if (GetParam().end == PlacedEnd::NeverSaved) {
    placed->reset();
  } else {
    auto exchange = storage().get_exchange(exchange_id_);
    ASSERT_TRUE(exchange) << exchange.error().to_string();
    exchange->state = tm::ExchangeState::Completed;
    exchange->response->body = reference;
    std::vector<PlacedBody> bodies;
    bodies.push_back(std::move(**placed));
    std::promise<std::expected<void, StorageError>> saved;
    auto amend = [](tm::TrafficExchange& record, tm::BodyKind kind, const StorageError& error) {
      EXPECT_EQ(kind, tm::BodyKind::Response);
      EXPECT_FALSE(record.response->body);
      record.error = "amended: " + error.to_string();
    };
    storage().save_exchange_async(*exchange, std::move(bodies), amend,
                                  [&](auto outcome) { saved.set_value(std::move(outcome)); });
    EXPECT_EQ(saved.get_future().get().has_value(), GetParam().end != PlacedEnd::SaveFails);
    auto stored = storage().get_exchange(exchange_id_);
    ASSERT_TRUE(stored);
    if (GetParam().end == PlacedEnd::RowFails) {
      ASSERT_TRUE(stored->error);
      EXPECT_NE(stored->error->find("amended: "), std::string::npos) << *stored->error;
      EXPECT_NE(stored->error->find("refused by test"), std::string::npos) << *stored->error;
    } else {
      EXPECT_FALSE(stored->error);
    }
  }

  EXPECT_TRUE(open_sink_paths(storage()).empty());
  auto kept = exchange_body_id(exchange_id_, "response_body_id");
  if (GetParam().end == PlacedEnd::Saved) {
    ASSERT_TRUE(kept);
    // An exchange's body keeps its id when replaced.
    if (earlier) {
      EXPECT_EQ(*kept, earlier->id.to_string());
    }
    auto read = read_body(storage(), *common::Uuid::parse(*kept));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(text_of(*read), "the new body");
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{"response.bin"});
  } else if (earlier) {
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, earlier->id.to_string());
    auto read = read_body(storage(), earlier->id);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(text_of(*read), "the earlier body");
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{"response.bin"});
  } else {
    EXPECT_FALSE(kept);
    EXPECT_FALSE(body_row(exchange_id_, "response"));
    EXPECT_TRUE(names_in(folder()).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PlacedBodyTest,
    ::testing::Values(PlacedCase{"Saved", false, PlacedEnd::Saved},
                      PlacedCase{"SavedOverAnEarlierBody", true, PlacedEnd::Saved},
                      PlacedCase{"SaveFails", false, PlacedEnd::SaveFails},
                      PlacedCase{"SaveFailsOverAnEarlierBody", true, PlacedEnd::SaveFails},
                      PlacedCase{"NeverSaved", false, PlacedEnd::NeverSaved},
                      PlacedCase{"NeverSavedOverAnEarlierBody", true, PlacedEnd::NeverSaved},
                      PlacedCase{"RowFails", false, PlacedEnd::RowFails},
                      PlacedCase{"RowFailsOverAnEarlierBody", true, PlacedEnd::RowFails}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(BodiesTest, OpenSinkRegistryListsOpenSinksUntilFinishOrDrop) {
  EXPECT_TRUE(open_sink_paths(storage()).empty());
  auto finished = create_body_sink(storage(), exchange_id_, tm::BodyKind::Request, std::nullopt);
  auto opened = create_body_sink(storage(), exchange_id_, tm::BodyKind::Response, std::nullopt);
  ASSERT_TRUE(finished && opened);
  std::optional<BodySink> dropped(std::move(*opened));

  auto listed = open_sink_paths(storage());
  ASSERT_EQ(listed.size(), 2u);
  std::sort(listed.begin(), listed.end(),
            [](const auto& a, const auto& b) { return a.final_file < b.final_file; });
  EXPECT_EQ(listed[0].temporary, finished->temp_path());
  EXPECT_EQ(listed[0].final_file, folder() / "request.bin");
  EXPECT_EQ(listed[1].temporary, dropped->temp_path());
  EXPECT_EQ(listed[1].final_file, folder() / "response.bin");
  EXPECT_EQ(listed[0].backup, std::nullopt);

  // Another store in this process sees only its own sinks.
  TempRoot other_root;
  auto other = Storage::open(DataPaths::make(other_root.path()));
  ASSERT_TRUE(other);
  EXPECT_TRUE(open_sink_paths(*other).empty());

  ASSERT_TRUE(finished->write("x"));
  ASSERT_TRUE(std::move(*finished).finish(1, false, false));
  listed = open_sink_paths(storage());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].final_file, folder() / "response.bin");

  dropped.reset();
  EXPECT_TRUE(open_sink_paths(storage()).empty());
}

TEST_F(BodiesTest, RegistryListsTheBackupWhileAnEarlierBodyIsSetAside) {
  store("earlier");
  std::vector<OpenBodyFiles> seen;
  // The rename of the new file asks the seam; the earlier body is aside at that moment.
  ScopedBodyFileFault fault([&](BodyFileStep step) {
    if (step == BodyFileStep::Rename) seen = open_sink_paths(storage());
    return std::error_code();
  });
  store("later");
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].backup);
  EXPECT_EQ(seen[0].backup->parent_path(), folder());
  EXPECT_TRUE(std::regex_match(seen[0].backup->filename().string(),
                               std::regex(R"(\.response\.bin\.[0-9a-f-]{36}\.bak)")));
  EXPECT_FALSE(fs::exists(*seen[0].backup));
}

// --- read_body failures ---------------------------------------------------------------------

struct ReadFailure {
  std::string name;
  std::function<void(BodiesTest&, const fs::path& file)> damage;
  StorageErrorKind kind;
  std::string message;  // with {} for the body id; empty: not checked

  friend void PrintTo(const ReadFailure& c, std::ostream* os) { *os << c.name; }
};

class ReadBodyFailureTest : public BodiesTest, public ::testing::WithParamInterface<ReadFailure> {};

TEST_P(ReadBodyFailureTest, IsReported) {
  const tm::BodyReference body = store("0123456789");
  // A reader opened before the damage holds the bodies folder from then on.
  const BodyReader reader(storage());
  GetParam().damage(*this, folder() / "response.bin");
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "through a held folder" : "from the root");
    auto read = held ? reader.read(body.id) : read_body(storage(), body.id);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), GetParam().kind) << read.error().to_string();
    if (!GetParam().message.empty()) {
      EXPECT_EQ(read.error().detail(),
                fmt::format(fmt::runtime(GetParam().message), body.id.to_string()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Damage, ReadBodyFailureTest,
    ::testing::Values(
        ReadFailure{"Shortened", [](BodiesTest&, const fs::path& f) { write_file(f, "01234"); },
                    StorageErrorKind::InvalidData, "body {} size does not match its metadata"},
        ReadFailure{"Lengthened",
                    [](BodiesTest&, const fs::path& f) { write_file(f, "0123456789!"); },
                    StorageErrorKind::InvalidData, "body {} size does not match its metadata"},
        ReadFailure{"SameLengthOtherContent",
                    [](BodiesTest&, const fs::path& f) { write_file(f, "0123456788"); },
                    StorageErrorKind::InvalidData, "body {} failed its integrity check"},
        ReadFailure{"UpperCaseStoredDigest",
                    [](BodiesTest& fixture, const fs::path&) {
                      fixture.exec("UPDATE traffic_bodies SET sha256 = upper(sha256)");
                    },
                    StorageErrorKind::InvalidData, "body {} failed its integrity check"},
        ReadFailure{"MissingFile", [](BodiesTest&, const fs::path& f) { fs::remove(f); },
                    StorageErrorKind::Io, ""},
        ReadFailure{"ClimbingStoredPath",
                    [](BodiesTest& fixture, const fs::path&) {
                      fixture.exec("UPDATE traffic_bodies SET file_path = '../outside.bin'");
                    },
                    StorageErrorKind::InvalidData,
                    "payload paths must be relative and must not contain traversal"},
        ReadFailure{"FileSwappedForALinkOutOfTheRoot",
                    [](BodiesTest& fixture, const fs::path& f) {
                      const fs::path outside = fixture.temp_.path() / "outside.bin";
                      write_file(outside, "0123456789");
                      fs::remove(f);
                      fs::create_symlink(outside, f);
                    },
                    StorageErrorKind::Io, ""},
        ReadFailure{"FolderSwappedForALinkOutOfTheRoot",
                    [](BodiesTest& fixture, const fs::path& f) {
                      const fs::path outside = fixture.temp_.path() / "elsewhere";
                      fs::create_directories(outside);
                      write_file(outside / "response.bin", "0123456789");
                      fs::remove_all(f.parent_path());
                      fs::create_symlink(outside, f.parent_path());
                    },
                    StorageErrorKind::Io, ""}),
    [](const auto& param_info) { return param_info.param.name; });

// The bodies folder replaced after a reader opened it: the reader follows the folder now at
// the path, and refuses a link there as read_body does.
TEST_F(BodiesTest, AHeldBodiesFolderReplacedAfterwardsIsReadFromTheRoot) {
  const tm::BodyReference body = store("0123456789");
  const fs::path bodies = storage().paths().bodies;
  const fs::path aside = temp_.path() / "bodies-copy";
  fs::copy(bodies, aside, fs::copy_options::recursive);

  const BodyReader reader(storage());
  auto first = reader.read(body.id);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(std::string(first->begin(), first->end()), "0123456789");

  fs::remove_all(bodies);
  fs::copy(aside, bodies, fs::copy_options::recursive);
  auto recreated = reader.read(body.id);
  ASSERT_TRUE(recreated) << recreated.error().to_string();
  EXPECT_EQ(std::string(recreated->begin(), recreated->end()), "0123456789");

  fs::remove_all(bodies);
  fs::create_directory_symlink(aside, bodies);
  auto linked = reader.read(body.id);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), StorageErrorKind::Io);
}

TEST_F(BodiesTest, ReadOfAnUnknownIdIsNotFound) {
  const common::Uuid unknown = common::Uuid::v7();
  auto read = read_body(storage(), unknown);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), StorageErrorKind::NotFound);
  EXPECT_EQ(read.error().detail(), fmt::format("body {} was not found", unknown.to_string()));
}

TEST_F(BodiesTest, ALinkInsideTheRootIsRefusedToo) {
  const tm::BodyReference body = store("0123456789");
  const fs::path file = folder() / "response.bin";
  const fs::path copy = folder() / "copy.bin";
  fs::rename(file, copy);
  fs::create_symlink(copy, file);
  auto read = read_body(storage(), body.id);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), StorageErrorKind::Io);
}

// A link planted among the body folders, and whether storing through it must fail (a link at
// the final file's name is replaced by the rename, never written through).
struct PlantedLink {
  const char* name;
  fs::path (*link)(const BodiesTest&);
  bool store_fails;

  friend void PrintTo(const PlantedLink& c, std::ostream* os) { *os << c.name; }
};

class BodyWriteThroughLinkTest : public BodiesTest,
                                 public ::testing::WithParamInterface<PlantedLink> {};

TEST_P(BodyWriteThroughLinkTest, NeverWritesOutsideTheRoot) {
  const fs::path outside = temp_.path() / "outside";
  fs::create_directories(outside);
  const fs::path link = GetParam().link(*this);
  fs::create_directories(link.parent_path());
  fs::remove_all(link);
  if (link.filename() == "response.bin") {
    write_file(outside / "response.bin", "kept");
    fs::create_symlink(outside / "response.bin", link);
  } else {
    fs::create_symlink(outside, link);
  }

  auto stored = store_body(storage(), exchange_id_, tm::BodyKind::Response, "text/plain", "body");
  EXPECT_EQ(!stored, GetParam().store_fails);
  if (!stored) {
    EXPECT_EQ(stored.error().kind(), StorageErrorKind::Io) << stored.error().to_string();
    EXPECT_EQ(body_row_count(), 0);
  }
  // Nothing new outside, and a file there keeps its content and mode.
  const std::vector<std::string> expected = link.filename() == "response.bin"
                                                ? std::vector<std::string>{"response.bin"}
                                                : std::vector<std::string>{};
  EXPECT_EQ(names_in(outside), expected);
  if (!expected.empty()) {
    EXPECT_EQ(read_file(outside / "response.bin"), "kept");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, BodyWriteThroughLinkTest,
    ::testing::Values(
        PlantedLink{"BodiesFolder",
                    [](const BodiesTest& test) { return test.storage().paths().bodies; }, true},
        PlantedLink{"TrafficFolder",
                    [](const BodiesTest& test) { return test.storage().paths().traffic; }, true},
        PlantedLink{"ExchangeFolder", [](const BodiesTest& test) { return test.folder(); }, true},
        PlantedLink{"FinalFile",
                    [](const BodiesTest& test) { return test.folder() / "response.bin"; }, false}),
    [](const auto& param_info) { return param_info.param.name; });

// The bodies folder changed at its path after an earlier sink had opened it (the store keeps
// that folder open for the sinks after it): a new body goes to the folder now at the path, or
// fails as the walk from the root fails, never into the folder that was there before.
struct ReplacedBodies {
  const char* name;
  void (*replace)(const fs::path& bodies, const fs::path& aside);
  bool store_fails;

  friend void PrintTo(const ReplacedBodies& c, std::ostream* os) { *os << c.name; }
};

class BodiesFolderReplacedTest : public BodiesTest,
                                 public ::testing::WithParamInterface<ReplacedBodies> {};

TEST_P(BodiesFolderReplacedTest, NextBodyFollowsTheFolderAtThePath) {
  const common::Uuid earlier = save_exchange({});
  ASSERT_TRUE(store_body(storage(), earlier, tm::BodyKind::Response, "text/plain", "earlier"));
  const fs::path bodies = storage().paths().bodies;
  const fs::path aside = temp_.path() / "aside";
  GetParam().replace(bodies, aside);

  auto stored = store_body(storage(), exchange_id_, tm::BodyKind::Response, "text/plain", "next");
  ASSERT_EQ(!stored, GetParam().store_fails);
  if (stored) {
    EXPECT_EQ(read_file(folder() / "response.bin"), "next");
    auto read = read_body(storage(), stored->id);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(std::string(read->begin(), read->end()), "next");
  } else {
    EXPECT_EQ(stored.error().kind(), StorageErrorKind::Io) << stored.error().to_string();
  }
  if (fs::exists(aside)) {
    EXPECT_EQ(names_in(aside), std::vector<std::string>{earlier.to_string()});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replaced, BodiesFolderReplacedTest,
    ::testing::Values(ReplacedBodies{"Removed",
                                     [](const fs::path& bodies, const fs::path&) {
                                       fs::remove_all(bodies);
                                     },
                                     false},
                      ReplacedBodies{"MovedAsideForANewOne",
                                     [](const fs::path& bodies, const fs::path& aside) {
                                       fs::rename(bodies, aside);
                                       fs::create_directory(bodies);
                                     },
                                     false},
                      ReplacedBodies{"MovedAsideForALinkToIt",
                                     [](const fs::path& bodies, const fs::path& aside) {
                                       fs::rename(bodies, aside);
                                       fs::create_directory_symlink(aside, bodies);
                                     },
                                     true}),
    [](const auto& param_info) { return param_info.param.name; });

// Made through the held bodies folder, an exchange folder that exists is made private as the
// walk from the root makes it.
TEST_F(BodiesTest, AnExchangeFolderThatExistsIsMadePrivateAfterTheFirstSink) {
  const common::Uuid earlier = save_exchange({});
  ASSERT_TRUE(store_body(storage(), earlier, tm::BodyKind::Response, "text/plain", "earlier"));
  ASSERT_TRUE(fs::create_directories(folder()));
  fs::permissions(folder(), fs::perms(0755));
  auto sink = create_body_sink(storage(), exchange_id_, tm::BodyKind::Request, std::nullopt);
  ASSERT_TRUE(sink) << sink.error().to_string();
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(sink->temp_path()), 0600u);
}

// --- stored zstd streams --------------------------------------------------------------------

std::string zstd_compress(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A stream of `size` zero bytes, compressed piece by piece so the input is never held whole.
std::string zstd_zeros(std::size_t size) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setPledgedSrcSize(ctx, size);
  const std::string piece(1 << 20, '\0');
  std::string out;
  std::string buffer(ZSTD_CStreamOutSize(), '\0');
  std::size_t left = size;
  for (;;) {
    const std::size_t take = std::min(left, piece.size());
    left -= take;
    const ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer in{piece.data(), take, 0};
    bool done = false;
    while (!done) {
      ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
      const std::size_t remaining = ZSTD_compressStream2(ctx, &o, &in, mode);
      EXPECT_FALSE(ZSTD_isError(remaining));
      out.append(buffer.data(), o.pos);
      done = mode == ZSTD_e_end ? remaining == 0 : in.pos == in.size;
    }
    if (left == 0) break;
  }
  ZSTD_freeCCtx(ctx);
  return out;
}

struct ZstdCase {
  std::string name;
  std::optional<std::string> content_encoding;
  std::size_t plain_size;
  bool decoded;

  friend void PrintTo(const ZstdCase& c, std::ostream* os) { *os << c.name; }
};

class StoredZstdTest : public BodiesTest, public ::testing::WithParamInterface<ZstdCase> {};

TEST_P(StoredZstdTest, DecodesOnlyWhenItsHalfSaysZstd) {
  std::vector<tm::HeaderEntry> headers{{"Content-Type", "text/plain"}};
  if (GetParam().content_encoding) {
    headers.push_back({"Content-Encoding", *GetParam().content_encoding});
    // Only the first Content-Encoding header counts.
    headers.push_back({"content-encoding", "zstd"});
  }
  exchange_id_ = save_exchange(std::move(headers));
  const std::string plain =
      GetParam().plain_size < 1000
          ? std::string("hello, compressed world").substr(0, GetParam().plain_size)
          : std::string();
  const std::string stored =
      plain.empty() ? zstd_zeros(GetParam().plain_size) : zstd_compress(plain);
  const tm::BodyReference body = store(stored);

  auto read = read_body(storage(), body.id);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(text_of(*read), GetParam().decoded ? plain : stored);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, StoredZstdTest,
    ::testing::Values(ZstdCase{"Zstd", "zstd", 23, true},
                      ZstdCase{"UpperCaseXZstdWithSpaces", "  X-ZSTD \t", 23, true},
                      ZstdCase{"NoHeader", std::nullopt, 23, false},
                      ZstdCase{"Gzip", "gzip", 23, false},
                      ZstdCase{"BeyondSixtyFourMebibytes", "zstd", 67108864 + 1, false}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(BodiesTest, ARequestHeaderDoesNotDecodeTheResponse) {
  tm::RequestRecord request;
  request.method = "POST";
  request.scheme = "http";
  request.host = "h.test";
  request.port = 80;
  request.path = "/";
  request.http_version = "HTTP/1.1";
  request.headers = {{"Content-Encoding", "zstd"}};
  auto exchange = tm::TrafficExchange::create(session_id_, 99, std::move(request),
                                              common::ManualClock::kDefaultStart);
  ASSERT_TRUE(storage_->save_exchange(exchange));
  exchange_id_ = exchange.id;
  const std::string stored = zstd_compress("payload");
  const tm::BodyReference response = store(stored, tm::BodyKind::Response);
  const tm::BodyReference req = store(stored, tm::BodyKind::Request);
  EXPECT_EQ(text_of(*read_body(storage(), response.id)), stored);
  EXPECT_EQ(text_of(*read_body(storage(), req.id)), "payload");
}

}  // namespace
}  // namespace tamberlow::traffic_storage
