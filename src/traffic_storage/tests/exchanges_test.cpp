#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "held_readers.hpp"
#include "tamberlow/common/clock.hpp"
#include "tamberlow/traffic_storage/storage.hpp"
#include "temp_root.hpp"

namespace tamberlow::traffic_storage {
namespace {

using namespace std::chrono_literals;
using testing::TempRoot;
namespace tm = traffic_model;

class ExchangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Storage::open(DataPaths::make(temp_.path() / "root"), {.clock = clock_});
    ASSERT_TRUE(opened) << opened.error().to_string();
    storage_.emplace(std::move(*opened));
    auto session = storage_->create_session("Capture");
    ASSERT_TRUE(session);
    session_ = *session;
  }

  tm::TrafficExchange pending(int request_headers = 2) const {
    tm::RequestRecord request;
    request.method = "POST";
    request.scheme = "https";
    request.host = "api.example.test";
    request.port = 8443;
    request.path = "/v1/items";
    request.query_string = "a=1&b=two";
    request.query_params = {{"a", "1"}, {"b", "two"}};
    request.http_version = "HTTP/1.1";
    for (int i = 0; i < request_headers; ++i) {
      request.headers.push_back({fmt::format("X-Req-{}", i), fmt::format("v{}", i)});
    }
    request.headers_bytes = 40;
    return tm::TrafficExchange::create(session_.id, 3, std::move(request),
                                       common::ManualClock::kDefaultStart + 1234567ns);
  }

  static void finish(tm::TrafficExchange& ex, int response_headers = 3) {
    tm::ResponseRecord response;
    response.status = 201;
    response.status_text = "Created";
    response.http_version = "HTTP/1.1";
    for (int i = 0; i < response_headers; ++i) {
      response.headers.push_back({fmt::format("X-Resp-{}", i), fmt::format("r{}", i)});
    }
    response.headers_bytes = 77;
    response.content_type = "application/json; charset=utf-8";
    ex.response = std::move(response);
    ex.state = tm::ExchangeState::Completed;
    ex.timing.completed_at = ex.timing.started_at + 25ms;
    ex.timing.duration_ms = 25;
    ex.timing.ttfb_ms = 9;
    ex.sizes = {120, 4096};
    ex.client_address = "127.0.0.1:50123";
    ex.tls = tm::TlsInfo{
        .intercepted = true,
        .sni = "api.example.test",
        .version = "TLS 1.3",
        .cipher_suite = "TLS_AES_128_GCM_SHA256",
        .alpn = "http/1.1",
        .upstream_verified = true,
        .certificate = tm::CertificateView{
            .subject = "CN=api", .issuer = "CN=ca", .serial = "01", .sha256_fingerprint = "ab:cd"}};
    ex.tags = {"B", "a"};
  }

  // One query on a connection of the store, for the stored form.
  std::vector<std::string> texts(std::string_view query) const {
    auto connection = storage_->connection();
    EXPECT_TRUE(connection);
    auto statement = (*connection)->prepare(query);
    EXPECT_TRUE(statement) << statement.error().to_string();
    std::vector<std::string> out;
    while (statement->step().value_or(false)) {
      out.push_back(
          statement->row().get_optional_string("v").value_or("<not text>").value_or("<null>"));
    }
    return out;
  }

  void exec(std::string_view sql) const {
    auto connection = storage_->connection();
    ASSERT_TRUE(connection);
    auto done = (*connection)->exec(sql);
    ASSERT_TRUE(done) << done.error().to_string();
  }

  std::string column(const tm::TrafficExchange& ex, std::string_view name) const {
    auto values =
        texts(fmt::format("SELECT CASE WHEN {0} IS NULL THEN NULL ELSE CAST({0} AS TEXT) "
                          "END AS v FROM traffic_exchanges WHERE id = '{1}'",
                          name, ex.id.to_string()));
    return values.empty() ? "<no row>" : values.front();
  }

  std::uint64_t exchange_count() const {
    auto listed = storage_->list_sessions(1);
    return listed->front().exchange_count;
  }

  TempRoot temp_;
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::optional<Storage> storage_;
  Session session_;
};

TEST_F(ExchangesTest, PendingThenFinalSaveGivesOneRowCountedOnce) {
  tm::TrafficExchange ex = pending();
  ASSERT_TRUE(storage_->save_exchange(ex));
  EXPECT_EQ(column(ex, "state"), "pending");
  EXPECT_EQ(exchange_count(), 1u);

  finish(ex);
  auto saved = storage_->save_exchange(ex);
  ASSERT_TRUE(saved) << saved.error().to_string();
  ASSERT_TRUE(storage_->save_exchange(ex));

  EXPECT_EQ(texts("SELECT CAST(count(*) AS TEXT) AS v FROM traffic_exchanges"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(exchange_count(), 1u);
  EXPECT_EQ(column(ex, "state"), "completed");
  EXPECT_EQ(
      texts("SELECT direction || ' ' || position || ' ' || name AS v FROM traffic_headers "
            "ORDER BY direction, position"),
      (std::vector<std::string>{"request 0 X-Req-0", "request 1 X-Req-1", "response 0 X-Resp-0",
                                "response 1 X-Resp-1", "response 2 X-Resp-2"}));
  EXPECT_EQ(texts("SELECT tag AS v FROM traffic_tags ORDER BY tag"),
            (std::vector<std::string>{"B", "a"}));
}

TEST_F(ExchangesTest, StoredFormOfAFinalSave) {
  tm::TrafficExchange ex = pending();
  ex.request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  ex.request.headers.push_back({"USER-AGENT", "curl/8.5.0"});
  finish(ex);
  ex.sizes.upload_bytes = std::numeric_limits<std::uint64_t>::max();
  ex.websocket = tm::WebSocketUpgrade{.requested = true, .accepted = false};
  ASSERT_TRUE(storage_->save_exchange(ex));

  EXPECT_EQ(column(ex, "upload_bytes"), "9223372036854775807");
  EXPECT_EQ(column(ex, "started_at"), "2026-01-01T00:00:00.001Z");
  EXPECT_EQ(column(ex, "completed_at"), "2026-01-01T00:00:00.026Z");
  EXPECT_EQ(column(ex, "duration_ms"), "25");
  EXPECT_EQ(column(ex, "query_params_json"),
            R"([{"name":"a","value":"1"},{"name":"b","value":"two"}])");
  EXPECT_EQ(column(ex, "content_type"), "application/json; charset=utf-8");
  EXPECT_EQ(column(ex, "request_content_type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(column(ex, "response_content_type"), "application/json; charset=utf-8");
  EXPECT_EQ(column(ex, "content_kind"), "form");
  EXPECT_EQ(column(ex, "user_agent"), "curl/8.5.0");
  EXPECT_EQ(column(ex, "client_app"), "curl");
  EXPECT_EQ(column(ex, "is_websocket"), "1");
  EXPECT_EQ(column(ex, "protocol"), "http/1.1");
  EXPECT_EQ(column(ex, "status_code"), "201");
  EXPECT_EQ(column(ex, "websocket_json"),
            R"({"requested":true,"accepted":false,"subprotocol":null})");
  EXPECT_EQ(column(ex, "session_id"), session_.id.to_string());
}

TEST_F(ExchangesTest, RecordWithoutResponseStoresNullsAndTheRequestType) {
  tm::TrafficExchange ex = pending();
  ex.request.headers.push_back({"content-type", "text/plain"});
  ASSERT_TRUE(storage_->save_exchange(ex));
  for (const char* name :
       {"response_http_version", "status_code", "status_text", "response_content_type", "tls_json",
        "websocket_json", "completed_at", "duration_ms", "user_agent", "client_app",
        "request_body_id", "response_body_id", "error", "client_address"}) {
    EXPECT_EQ(column(ex, name), "<null>") << name;
  }
  EXPECT_EQ(column(ex, "response_headers_bytes"), "0");
  EXPECT_EQ(column(ex, "content_type"), "text/plain");
  EXPECT_EQ(column(ex, "is_websocket"), "0");
  EXPECT_EQ(texts("SELECT DISTINCT direction AS v FROM traffic_headers"),
            std::vector<std::string>{"request"});
}

struct SummaryTypeCase {
  const char* label;
  std::optional<std::string> request_type;
  bool has_response;
  std::optional<std::string> response_type;
  const char* content_type;  // "<null>" for NULL
};

std::ostream& operator<<(std::ostream& out, const SummaryTypeCase& c) {
  return out << c.label;
}

class SummaryTypeTest : public ExchangesTest,
                        public ::testing::WithParamInterface<SummaryTypeCase> {};

TEST_P(SummaryTypeTest, ResponseTypeWinsOverTheRequestHeader) {
  const SummaryTypeCase& c = GetParam();
  tm::TrafficExchange ex = pending();
  if (c.request_type) ex.request.headers.push_back({"Content-Type", *c.request_type});
  if (c.has_response) {
    finish(ex);
    ex.response->content_type = c.response_type;
  }
  ASSERT_TRUE(storage_->save_exchange(ex));
  EXPECT_EQ(column(ex, "content_type"), c.content_type);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SummaryTypeTest,
    ::testing::Values(
        SummaryTypeCase{"ResponseWins", "text/plain", true, "text/html", "text/html"},
        SummaryTypeCase{"ResponseWithoutType", "text/plain", true, std::nullopt, "text/plain"},
        SummaryTypeCase{"NoResponse", "text/plain", false, std::nullopt, "text/plain"},
        SummaryTypeCase{"Neither", std::nullopt, true, std::nullopt, "<null>"},
        SummaryTypeCase{"OnlyResponse", std::nullopt, true, "image/png", "image/png"}),
    [](const auto& case_info) { return case_info.param.label; });

struct UserAgentCase {
  const char* label;
  std::optional<tm::HeaderEntry> header;
  const char* user_agent;
  const char* client_app;
};

std::ostream& operator<<(std::ostream& out, const UserAgentCase& c) {
  return out << c.label;
}

class UserAgentTest : public ExchangesTest, public ::testing::WithParamInterface<UserAgentCase> {};

TEST_P(UserAgentTest, DerivesTheClientColumns) {
  tm::TrafficExchange ex = pending();
  if (GetParam().header) ex.request.headers.push_back(*GetParam().header);
  ASSERT_TRUE(storage_->save_exchange(ex));
  EXPECT_EQ(column(ex, "user_agent"), GetParam().user_agent);
  EXPECT_EQ(column(ex, "client_app"), GetParam().client_app);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UserAgentTest,
    ::testing::Values(
        UserAgentCase{"Empty", tm::HeaderEntry{"User-Agent", ""}, "", "Other"},
        UserAgentCase{"Missing", std::nullopt, "<null>", "<null>"},
        UserAgentCase{"MixedCaseName", tm::HeaderEntry{"uSeR-aGeNt", "Wget/1.21"}, "Wget/1.21",
                      "Wget"},
        UserAgentCase{"Browser",
                      tm::HeaderEntry{"user-agent",
                                      "Mozilla/5.0 (X11) AppleWebKit/537.36 Chrome/120.0 "
                                      "Safari/537.36 Edg/120.0"},
                      "Mozilla/5.0 (X11) AppleWebKit/537.36 Chrome/120.0 Safari/537.36 Edg/120.0",
                      "Microsoft Edge"}),
    [](const auto& case_info) { return case_info.param.label; });

TEST_F(ExchangesTest, RepeatedTagIsKeptOnceAndTheSaveSucceeds) {
  tm::TrafficExchange ex = pending();
  ex.tags = {"slow", "api", "slow"};
  auto saved = storage_->save_exchange(ex);
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(texts("SELECT tag AS v FROM traffic_tags ORDER BY rowid"),
            (std::vector<std::string>{"slow", "api"}));
}

TEST_F(ExchangesTest, UnknownSessionFailsTheForeignKeyAndLeavesNoRow) {
  tm::TrafficExchange ex = pending();
  ex.session_id = common::Uuid::v7();
  auto saved = storage_->save_exchange(ex);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), StorageErrorKind::Database);
  EXPECT_EQ(texts("SELECT CAST(count(*) AS TEXT) AS v FROM traffic_exchanges"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(texts("SELECT CAST(count(*) AS TEXT) AS v FROM traffic_headers"),
            std::vector<std::string>{"0"});
}

// A later save of an exchange leaves its headers exactly as that save has them, whether it
// repeats, changes, reorders, shortens or lengthens those of the save before, or drops the
// response.
TEST_F(ExchangesTest, LaterSaveLeavesExactlyItsOwnHeaders) {
  using Headers = std::vector<tm::HeaderEntry>;
  struct Case {
    std::string_view name;
    Headers request;
    std::optional<Headers> response;
  };
  const auto many = [](int count) {
    Headers headers;
    for (int i = 0; i < count; ++i) headers.push_back({fmt::format("H{}", i), std::to_string(i)});
    return headers;
  };
  const Headers first_request{{"A", "1"}, {"B", "2"}};
  const Headers first_response{{"R", "1"}};
  const std::vector<Case> cases{
      {"unchanged", first_request, first_response},
      {"value changed", {{"A", "1"}, {"B", "3"}}, first_response},
      {"name case changed", {{"a", "1"}, {"B", "2"}}, first_response},
      {"reordered", {{"B", "2"}, {"A", "1"}}, Headers{{"R", "2"}}},
      {"shorter", {{"A", "1"}}, Headers{}},
      {"longer", {{"A", "1"}, {"B", "2"}, {"C", "3"}}, Headers{{"R", "1"}, {"S", "2"}}},
      {"none", {}, std::nullopt},
      {"more than one statement takes", many(70), many(33)},
  };
  const auto stored = [&](const tm::TrafficExchange& ex) {
    return texts(
        fmt::format("SELECT direction || ' ' || position || ' ' || name || '=' || value AS v "
                    "FROM traffic_headers WHERE exchange_id = '{}' ORDER BY direction, position",
                    ex.id.to_string()));
  };
  const auto expected = [](const Headers& request, const std::optional<Headers>& response) {
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < request.size(); ++i) {
      rows.push_back(fmt::format("request {} {}={}", i, request[i].name, request[i].value));
    }
    for (std::size_t i = 0; response && i < response->size(); ++i) {
      rows.push_back(
          fmt::format("response {} {}={}", i, (*response)[i].name, (*response)[i].value));
    }
    return rows;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tm::TrafficExchange ex = pending();
    ex.request.headers = first_request;
    finish(ex);
    ex.response->headers = first_response;
    ASSERT_TRUE(storage_->save_exchange(ex));
    ex.request.headers = c.request;
    if (c.response) {
      ex.response->headers = *c.response;
    } else {
      ex.response.reset();
    }
    ASSERT_TRUE(storage_->save_exchange(ex));
    EXPECT_EQ(stored(ex), expected(c.request, c.response));
  }
}

// A later save of an exchange stores exactly the row that one save of its record stores, also
// when it changes a column that later saves usually repeat (those are left in place).
TEST_F(ExchangesTest, LaterSaveStoresTheSameRowAsASingleSaveOfItsRecord) {
  auto other_session = storage_->create_session("Other");
  ASSERT_TRUE(other_session);
  struct Case {
    std::string_view name;
    std::function<void(tm::TrafficExchange&)> change;
  };
  const std::vector<Case> cases{
      {"nothing else", [](tm::TrafficExchange&) {}},
      {"host", [](tm::TrafficExchange& ex) { ex.request.host = "other.example.test"; }},
      {"method", [](tm::TrafficExchange& ex) { ex.request.method = "PUT"; }},
      {"scheme", [](tm::TrafficExchange& ex) { ex.request.scheme = "http"; }},
      {"protocol", [](tm::TrafficExchange& ex) { ex.protocol = tm::ExchangeProtocol::Http2; }},
      {"sequence", [](tm::TrafficExchange& ex) { ex.sequence = 99; }},
      {"start", [](tm::TrafficExchange& ex) { ex.timing.started_at += 1ms; }},
      {"request type",
       [](tm::TrafficExchange& ex) {
         ex.request.headers.push_back({"Content-Type", "text/csv"});
       }},
      {"client",
       [](tm::TrafficExchange& ex) {
         ex.request.headers.push_back({"User-Agent", "curl/8.5.0"});
       }},
      {"websocket",
       [](tm::TrafficExchange& ex) {
         ex.websocket = tm::WebSocketUpgrade{.requested = true, .accepted = true};
       }},
      {"session", [&](tm::TrafficExchange& ex) { ex.session_id = other_session->id; }},
      {"still pending", [](tm::TrafficExchange& ex) { ex.state = tm::ExchangeState::Pending; }},
  };
  const auto columns = texts(
      "SELECT name AS v FROM pragma_table_info('traffic_exchanges') WHERE name <> 'id' "
      "ORDER BY cid");
  ASSERT_GT(columns.size(), 30u);
  std::string row_text;
  for (const std::string& name : columns) {
    row_text +=
        fmt::format("{}'{}=' || quote({})", row_text.empty() ? "" : " || ' ' || ", name, name);
  }
  const auto stored = [&](const tm::TrafficExchange& ex) {
    return texts(fmt::format("SELECT {} AS v FROM traffic_exchanges WHERE id = '{}'", row_text,
                             ex.id.to_string()));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tm::TrafficExchange ex = pending();
    ASSERT_TRUE(storage_->save_exchange(ex));
    finish(ex);
    c.change(ex);
    ASSERT_TRUE(storage_->save_exchange(ex));
    tm::TrafficExchange once = ex;
    once.id = common::Uuid::v7();
    ASSERT_TRUE(storage_->save_exchange(once));
    const auto later = stored(ex);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later, stored(once));
  }
  // Each exchange counted once by its sessions.
  EXPECT_EQ(texts("SELECT CAST(sum(exchange_count) AS TEXT) AS v FROM sessions"),
            std::vector<std::string>{std::to_string(2 * cases.size())});
}

TEST_F(ExchangesTest, FailedSaveLeavesTheEarlierSaveUntouched) {
  tm::TrafficExchange ex = pending();
  ASSERT_TRUE(storage_->save_exchange(ex));
  // Make the last step of the next save fail, after the row and headers were rewritten.
  exec(
      "CREATE TRIGGER fail_tag BEFORE INSERT ON traffic_tags WHEN NEW.tag = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'tag refused'); END");
  finish(ex);
  ex.tags = {"ok", "boom"};
  auto saved = storage_->save_exchange(ex);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), StorageErrorKind::Database);
  EXPECT_EQ(saved.error().to_string(), "database error: tag refused");

  EXPECT_EQ(column(ex, "state"), "pending");
  EXPECT_EQ(column(ex, "status_code"), "<null>");
  EXPECT_EQ(
      texts("SELECT CAST(count(*) AS TEXT) AS v FROM traffic_headers WHERE direction = 'response'"),
      std::vector<std::string>{"0"});
  EXPECT_EQ(texts("SELECT CAST(count(*) AS TEXT) AS v FROM traffic_tags"),
            std::vector<std::string>{"0"});
  // The connection went back clean and the next save works.
  ex.tags = {"ok"};
  EXPECT_TRUE(storage_->save_exchange(ex));
}

TEST_F(ExchangesTest, StoredBodyIdsSurviveASaveWithoutThem) {
  tm::TrafficExchange ex = pending();
  ASSERT_TRUE(storage_->save_exchange(ex));
  const std::string stored_body = common::Uuid::v7().to_string();
  exec(
      fmt::format("UPDATE traffic_exchanges SET response_body_id = '{}', request_body_id = "
                  "'old' WHERE id = '{}'",
                  stored_body, ex.id.to_string()));

  finish(ex);
  const common::Uuid request_body = common::Uuid::v7();
  ex.request.body = tm::BodyReference{.id = request_body};
  ASSERT_TRUE(storage_->save_exchange(ex));
  EXPECT_EQ(column(ex, "response_body_id"), stored_body);
  EXPECT_EQ(column(ex, "request_body_id"), request_body.to_string());
}

TEST_F(ExchangesTest, WritesQueuedWithTheSavesCommitOrRollBackAlone) {
  tm::TrafficExchange ex = pending();
  ASSERT_TRUE(storage_->save_exchange(ex));
  const std::string id = ex.id.to_string();
  auto tagged = storage_->write([&](sql::Connection& db) {
    return db.exec(fmt::format("INSERT INTO traffic_tags VALUES ('{}', 'manual')", id));
  });
  ASSERT_TRUE(tagged) << tagged.error().to_string();
  auto refused = storage_->write([&](sql::Connection& db) -> std::expected<void, StorageError> {
    if (auto r =
            db.exec(fmt::format("UPDATE traffic_exchanges SET host = 'x' WHERE id = '{}'", id));
        !r) {
      return r;
    }
    return std::unexpected(StorageError::invalid_data("refused"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "refused");
  EXPECT_EQ(column(ex, "host"), "api.example.test");
  EXPECT_EQ(texts("SELECT tag AS v FROM traffic_tags"), std::vector<std::string>{"manual"});
}

TEST_F(ExchangesTest, FinalSaveQueuedWithItsPendingSaveWritesTheFinalRowOnce) {
  tm::TrafficExchange ex = pending();
  std::mutex mutex;
  std::condition_variable wake;
  // A write that holds the writer until both saves are queued behind it.
  bool holding = false;
  bool released = false;
  std::thread holder([&] {
    (void)storage_->write([&](sql::Connection&) -> std::expected<void, StorageError> {
      std::unique_lock lock(mutex);
      holding = true;
      wake.notify_all();
      wake.wait(lock, [&] { return released; });
      return {};
    });
  });
  {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return holding; });
  }
  std::vector<std::string> told;
  const auto tell = [&](std::string what) {
    return [&, what](std::expected<void, StorageError> outcome) {
      std::lock_guard lock(mutex);
      told.push_back(outcome ? what : outcome.error().to_string());
      wake.notify_all();
    };
  };
  storage_->save_exchange_async(ex, tell("pending"));
  finish(ex);
  storage_->save_exchange_async(ex, tell("final"));
  {
    std::lock_guard lock(mutex);
    released = true;
    wake.notify_all();
  }
  holder.join();
  {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return told.size() == 2; });
  }
  EXPECT_EQ(told, (std::vector<std::string>{"pending", "final"}));
  EXPECT_EQ(column(ex, "state"), "completed");
  EXPECT_EQ(exchange_count(), 1u);
  EXPECT_EQ(texts("SELECT direction || ' ' || name AS v FROM traffic_headers ORDER BY direction, "
                  "position"),
            (std::vector<std::string>{"request X-Req-0", "request X-Req-1", "response X-Resp-0",
                                      "response X-Resp-1", "response X-Resp-2"}));
}

TEST_F(ExchangesTest, SavesAndWritesDoNotWaitForReadersHoldingEveryPooledConnection) {
  auto opened = Storage::open(DataPaths::make(temp_.path() / "held"),
                              {.pool = {.acquire_timeout = 30ms}, .clock = clock_});
  ASSERT_TRUE(opened);
  storage_.emplace(std::move(*opened));
  session_ = *storage_->create_session("Capture");
  testing::HeldReaders readers;
  readers.hold([&] { return storage_->connection(); }, "traffic_exchanges");
  if (HasFatalFailure()) return;
  tm::TrafficExchange ex = pending();
  auto saved = storage_->save_exchange(ex);
  EXPECT_TRUE(saved) << saved.error().to_string();
  std::promise<std::expected<void, StorageError>> told;
  finish(ex);
  storage_->save_exchange_async(ex, [&](auto outcome) { told.set_value(std::move(outcome)); });
  auto final_saved = told.get_future().get();
  EXPECT_TRUE(final_saved) << final_saved.error().to_string();
  auto tagged = storage_->write([&](sql::Connection& db) {
    return db.exec(
        fmt::format("INSERT INTO traffic_tags VALUES ('{}', 'manual')", ex.id.to_string()));
  });
  EXPECT_TRUE(tagged) << tagged.error().to_string();
  readers.release();
  EXPECT_EQ(column(ex, "state"), "completed");
}

TEST_F(ExchangesTest, ConcurrentSavesAllLand) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        tm::TrafficExchange ex = pending();
        ASSERT_TRUE(storage_->save_exchange(ex));
        finish(ex);
        auto saved = storage_->save_exchange(ex);
        ASSERT_TRUE(saved) << saved.error().to_string();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(exchange_count(), 80u);
  EXPECT_EQ(texts("SELECT CAST(count(*) AS TEXT) AS v FROM traffic_headers"),
            std::vector<std::string>{"400"});
}

// Reading back.

TEST_F(ExchangesTest, ReadGivesBackTheSavedRecord) {
  tm::TrafficExchange ex = pending();
  ex.request.headers.push_back({"Dup", "1"});
  ex.request.headers.push_back({"dup", "2"});
  ex.request.headers.push_back({"Dup", "1"});
  ASSERT_TRUE(storage_->save_exchange(ex));
  auto read_pending = storage_->get_exchange(ex.id);
  ASSERT_TRUE(read_pending) << read_pending.error().to_string();
  EXPECT_EQ(*read_pending, ex);

  finish(ex);
  ex.protocol = tm::ExchangeProtocol::Http2;
  ex.websocket = tm::WebSocketUpgrade{.requested = true, .accepted = true, .subprotocol = "chat"};
  ex.error = "upstream reset";
  ASSERT_TRUE(storage_->save_exchange(ex));
  auto read_final = storage_->get_exchange(ex.id);
  ASSERT_TRUE(read_final) << read_final.error().to_string();
  EXPECT_EQ(*read_final, ex);
}

TEST_F(ExchangesTest, ResponseWithoutContentTypeDoesNotTakeTheRequestType) {
  tm::TrafficExchange ex = pending();
  ex.request.headers.push_back({"Content-Type", "application/json"});
  finish(ex);
  ex.response->content_type.reset();
  ASSERT_TRUE(storage_->save_exchange(ex));
  auto read = storage_->get_exchange(ex.id);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->response);
  EXPECT_FALSE(read->response->content_type);
  EXPECT_EQ(*read, ex);
}

TEST_F(ExchangesTest, UnknownIdIsNotFound) {
  const common::Uuid id = common::Uuid::v7();
  auto read = storage_->get_exchange(id);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), StorageErrorKind::NotFound);
  EXPECT_EQ(read.error().to_string(),
            fmt::format("not found: exchange {} was not found", id.to_string()));
}

TEST_F(ExchangesTest, PendingRowReadsWithoutAResponseWhateverElseIsStored) {
  tm::TrafficExchange ex = pending();
  finish(ex);
  ASSERT_TRUE(storage_->save_exchange(ex));
  exec(fmt::format("UPDATE traffic_exchanges SET status_code = NULL WHERE id = '{}'",
                   ex.id.to_string()));
  auto read = storage_->get_exchange(ex.id);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->response);
}

TEST_F(ExchangesTest, BodyReferencesComeFromTheBodyRows) {
  tm::TrafficExchange ex = pending();
  finish(ex);
  ASSERT_TRUE(storage_->save_exchange(ex));
  const std::string body = common::Uuid::v7().to_string();
  // A request-direction body row named from the response slot keeps its own kind.
  exec(fmt::format(
      "INSERT INTO traffic_bodies (id, exchange_id, direction, file_path, size_bytes, "
      "captured_bytes, truncated, content_type, sha256, created_at) VALUES ('{0}', '{1}', "
      "'request', 'traffic/bodies/{1}/request.bin', 5000, 4096, 7, 'text/plain', 'abc', "
      "'2026-01-01T00:00:00.000Z'); UPDATE traffic_exchanges SET response_body_id = '{0}', "
      "request_body_id = '{2}' WHERE id = '{1}'",
      body, ex.id.to_string(), common::Uuid::v7().to_string()));
  auto read = storage_->get_exchange(ex.id);
  ASSERT_TRUE(read) << read.error().to_string();
  // The request's body row is gone: no body and no error.
  EXPECT_FALSE(read->request.body);
  ASSERT_TRUE(read->response->body);
  const tm::BodyReference& ref = *read->response->body;
  EXPECT_EQ(ref.id.to_string(), body);
  EXPECT_EQ(ref.kind, tm::BodyKind::Request);
  EXPECT_EQ(ref.content_type, "text/plain");
  EXPECT_EQ(ref.size_bytes, 5000u);
  EXPECT_EQ(ref.captured_bytes, 4096u);
  EXPECT_TRUE(ref.truncated);
  EXPECT_EQ(ref.sha256, "abc");
}

// Body rows planted beside an exchange, as the body store writes them.
std::string body_row(const std::string& body, const tm::TrafficExchange& ex,
                     std::string_view direction, std::int64_t size) {
  return fmt::format(
      "INSERT INTO traffic_bodies (id, exchange_id, direction, file_path, size_bytes, "
      "captured_bytes, truncated, content_type, sha256, created_at) VALUES ('{0}', '{1}', "
      "'{2}', 'traffic/bodies/{1}/{2}.bin', {3}, 10, 0, 'text/plain', 'abc', "
      "'2026-01-01T00:00:00.000Z'); UPDATE traffic_exchanges SET {2}_body_id = '{0}' "
      "WHERE id = '{1}';",
      body, ex.id.to_string(), direction, size);
}

TEST_F(ExchangesTest, BatchedReadGivesWhatSingleReadsGiveInTheListsOrder) {
  // More exchanges than one statement binds, each with its own headers, tags and bodies, so a
  // row handed to the wrong exchange or lost at a chunk's edge shows.
  std::vector<common::Uuid> ids;
  std::string plant;
  for (int i = 0; i < 70; ++i) {
    tm::TrafficExchange ex = pending(i % 4);
    ex.sequence = static_cast<std::uint64_t>(i + 1);
    ex.request.path = fmt::format("/items/{}", i);
    if (i % 3 != 0) finish(ex, i % 5);
    if (i % 7 == 0) ex.tags = {fmt::format("t{}", i), "shared"};
    ASSERT_TRUE(storage_->save_exchange(ex));
    ids.push_back(ex.id);
    if (i % 2 == 0) plant += body_row(common::Uuid::v7().to_string(), ex, "request", 100 + i);
    if (i % 3 == 1) plant += body_row(common::Uuid::v7().to_string(), ex, "response", 200 + i);
    // A body row that cannot be read fails its own exchange only.
    if (i == 65) plant += body_row(common::Uuid::v7().to_string(), ex, "response", -1);
  }
  exec(plant);
  const common::Uuid unknown = common::Uuid::v7();
  ids.insert(ids.begin() + 10, unknown);
  // A repeated id, in the same chunk and in a later one.
  const common::Uuid repeated = ids[3];
  ids.insert(ids.begin() + 12, repeated);
  ids.push_back(repeated);

  auto batch = storage_->get_exchanges(ids);
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_EQ(batch->size(), ids.size());
  std::size_t failed = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    auto single = storage_->get_exchange(ids[i]);
    const auto& read = (*batch)[i];
    ASSERT_EQ(read.has_value(), single.has_value());
    if (read) {
      EXPECT_EQ(*read, *single);
    } else {
      ++failed;
      EXPECT_EQ(read.error().to_string(), single.error().to_string());
    }
  }
  EXPECT_EQ(failed, 2u);  // the unknown id and the unreadable body row
  EXPECT_EQ((*batch)[10].error().kind(), StorageErrorKind::NotFound);

  auto none = storage_->get_exchanges({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A stored value the reader must refuse or map, set straight into the row.
struct StoredValueCase {
  const char* label;
  const char* assignment;
  StorageErrorKind kind;  // the failure; ignored when message is nullptr and ok is true
  const char* message;    // exact detail, or nullptr to check only the kind
  bool ok;
  std::function<void(const tm::TrafficExchange&)> check;
};

std::ostream& operator<<(std::ostream& out, const StoredValueCase& c) {
  return out << c.label;
}

class StoredValueTest : public ExchangesTest,
                        public ::testing::WithParamInterface<StoredValueCase> {};

TEST_P(StoredValueTest, MapsOrRefusesTheStoredValue) {
  const StoredValueCase& c = GetParam();
  tm::TrafficExchange ex = pending();
  finish(ex);
  ASSERT_TRUE(storage_->save_exchange(ex));
  // Foreign keys off: some cases store values no writer of this program would.
  exec(
      fmt::format("PRAGMA foreign_keys = OFF; UPDATE traffic_exchanges SET {} WHERE id = '{}'; "
                  "PRAGMA foreign_keys = ON",
                  c.assignment, ex.id.to_string()));
  auto read = storage_->get_exchange(ex.id);
  // The batched read maps or refuses the row exactly as the single read does.
  auto batch = storage_->get_exchanges(std::span<const common::Uuid>(&ex.id, 1));
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_EQ(batch->size(), 1u);
  ASSERT_EQ(batch->front().has_value(), read.has_value());
  if (read) {
    EXPECT_EQ(*batch->front(), *read);
  } else {
    EXPECT_EQ(batch->front().error().to_string(), read.error().to_string());
  }
  if (c.ok) {
    ASSERT_TRUE(read) << read.error().to_string();
    c.check(*read);
    return;
  }
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), c.kind) << read.error().to_string();
  if (c.message != nullptr) {
    EXPECT_EQ(read.error().detail(), c.message);
  }
}

const auto kNoCheck = [](const tm::TrafficExchange&) {};

INSTANTIATE_TEST_SUITE_P(
    Cases, StoredValueTest,
    ::testing::Values(
        StoredValueCase{"StatusZero",
                        "status_code = 0",
                        {},
                        nullptr,
                        true,
                        [](const tm::TrafficExchange& e) { EXPECT_EQ(e.response->status, 0); }},
        StoredValueCase{"StatusNegative", "status_code = -1", StorageErrorKind::InvalidData,
                        "invalid HTTP status code -1", false, kNoCheck},
        StoredValueCase{"StatusTooLarge", "status_code = 70000", StorageErrorKind::InvalidData,
                        "invalid HTTP status code 70000", false, kNoCheck},
        StoredValueCase{
            "StatusTextNull",
            "status_text = NULL",
            {},
            nullptr,
            true,
            [](const tm::TrafficExchange& e) { EXPECT_EQ(e.response->status_text, ""); }},
        StoredValueCase{
            "ResponseVersionNull",
            "response_http_version = NULL",
            {},
            nullptr,
            true,
            [](const tm::TrafficExchange& e) { EXPECT_EQ(e.response->http_version, "HTTP/1.1"); }},
        StoredValueCase{"ProtocolUpperCase",
                        "protocol = 'HTTP/1.1'",
                        {},
                        nullptr,
                        true,
                        [](const tm::TrafficExchange& e) {
                          EXPECT_EQ(e.protocol, tm::ExchangeProtocol::Unknown);
                        }},
        StoredValueCase{"ProtocolH2",
                        "protocol = 'h2'",
                        {},
                        nullptr,
                        true,
                        [](const tm::TrafficExchange& e) {
                          EXPECT_EQ(e.protocol, tm::ExchangeProtocol::Http2);
                        }},
        StoredValueCase{
            "UnknownState",
            "state = 'Completed'",
            {},
            nullptr,
            true,
            [](const tm::TrafficExchange& e) { EXPECT_EQ(e.state, tm::ExchangeState::Pending); }},
        StoredValueCase{"TlsNull",
                        "tls_json = NULL",
                        {},
                        nullptr,
                        true,
                        [](const tm::TrafficExchange& e) { EXPECT_FALSE(e.tls); }},
        StoredValueCase{"NegativeUpload", "upload_bytes = -1", StorageErrorKind::InvalidData,
                        "negative upload size value -1", false, kNoCheck},
        StoredValueCase{"NegativeDownload", "download_bytes = -5", StorageErrorKind::InvalidData,
                        "negative download size value -5", false, kNoCheck},
        StoredValueCase{"NegativeSequence", "sequence = -2", StorageErrorKind::InvalidData,
                        "negative sequence value -2", false, kNoCheck},
        StoredValueCase{"NegativeHeaderBytes", "response_headers_bytes = -1",
                        StorageErrorKind::InvalidData, "negative headers value -1", false,
                        kNoCheck},
        StoredValueCase{"PortTooLarge", "port = 70000", StorageErrorKind::InvalidData,
                        "invalid port value 70000", false, kNoCheck},
        StoredValueCase{"PortAsText", "port = 'eighty'", StorageErrorKind::Database, nullptr, false,
                        kNoCheck},
        StoredValueCase{"MethodAsBlob", "method = x'41'", StorageErrorKind::Database, nullptr,
                        false, kNoCheck},
        StoredValueCase{"BadSessionId", "session_id = 'nope'", StorageErrorKind::InvalidData,
                        nullptr, false, kNoCheck},
        StoredValueCase{"MalformedTls", "tls_json = '{\"intercepted\":true}'",
                        StorageErrorKind::Serialization, nullptr, false, kNoCheck},
        StoredValueCase{"MalformedWebsocket", "websocket_json = '{'",
                        StorageErrorKind::Serialization, nullptr, false, kNoCheck},
        StoredValueCase{"MalformedTiming", "timing_json = '[]'", StorageErrorKind::Serialization,
                        nullptr, false, kNoCheck},
        StoredValueCase{"MalformedParams", "query_params_json = '[1]'",
                        StorageErrorKind::Serialization, nullptr, false, kNoCheck}),
    [](const auto& case_info) { return case_info.param.label; });

}  // namespace
}  // namespace tamberlow::traffic_storage
