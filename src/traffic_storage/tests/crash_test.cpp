// A store killed while it records must reopen whole: every row that names a body file finds that
// file with the size and digest the row gives.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tamberlow/common/encoding.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "tamberlow/traffic_storage/storage.hpp"
#include "temp_root.hpp"

namespace tamberlow::traffic_storage {
namespace {

namespace fs = std::filesystem;
namespace tm = traffic_model;
using namespace std::chrono_literals;

constexpr std::size_t kCompletedPerKill = 60;
constexpr int kKills = 3;
constexpr int kRecorders = 8;

// The body of one half of exchange `n`: its size and bytes follow from n and the half, so a
// swapped, short or stale file shows.
std::string body_of(std::uint64_t n, tm::BodyKind kind) {
  const std::uint64_t seed = n * 2 + (kind == tm::BodyKind::Response ? 1 : 0);
  std::string body(seed * 7919 % 40000 + 1, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>((seed * 31 + i * 17) & 0xff);
  }
  return body;
}

bool store_streamed(const Storage& storage, tm::TrafficExchange& ex, tm::BodyKind kind) {
  const std::string body = body_of(ex.sequence, kind);
  auto sink = create_body_sink(storage, ex.id, kind, "application/octet-stream");
  if (!sink) return false;
  for (std::size_t at = 0; at < body.size(); at += 4096) {
    if (!sink->write(std::string_view(body).substr(at, 4096))) return false;
  }
  auto reference = std::move(*sink).finish(body.size(), true, false);
  if (!reference || !*reference) return false;
  if (kind == tm::BodyKind::Request) {
    ex.request.body = std::move(**reference);
  } else {
    ex.response->body = std::move(**reference);
  }
  return true;
}

// Pending save, request body on every third exchange, response body, final save.
bool record(const Storage& storage, const common::Uuid& session, std::uint64_t n) {
  tm::RequestRecord request;
  request.method = "POST";
  request.scheme = "http";
  request.host = "origin.test";
  request.port = 80;
  request.path = fmt::format("/items/{}", n);
  request.http_version = "HTTP/1.1";
  request.headers = {{"Content-Type", "application/octet-stream"}};
  auto ex = tm::TrafficExchange::create(
      session, n, std::move(request),
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  if (!storage.save_exchange(ex)) return false;
  if (n % 3 == 0 && !store_streamed(storage, ex, tm::BodyKind::Request)) return false;
  ex.response = tm::ResponseRecord{};
  ex.response->status = 200;
  ex.response->status_text = "OK";
  ex.response->http_version = "HTTP/1.1";
  if (!store_streamed(storage, ex, tm::BodyKind::Response)) return false;
  ex.state = tm::ExchangeState::Completed;
  return storage.save_exchange(ex).has_value();
}

// The child: records from several threads until it is killed, writing one byte to `progress`
// for each exchange whose final save has returned.
[[noreturn]] void record_until_killed(const fs::path& root, int progress) {
  auto storage = Storage::open(DataPaths::make(root));
  if (!storage) ::_exit(2);
  auto session = storage->create_session("Crash");
  if (!session) ::_exit(3);
  std::atomic<std::uint64_t> next{0};
  std::vector<std::thread> recorders;
  for (int t = 0; t < kRecorders; ++t) {
    recorders.emplace_back([&] {
      for (;;) {
        if (!record(*storage, session->id, next++)) ::_exit(4);
        const char one = 1;
        if (::write(progress, &one, 1) != 1) ::_exit(5);
      }
    });
  }
  for (auto& r : recorders) r.join();
  ::_exit(0);
}

std::vector<std::vector<std::string>> rows_of(const Storage& storage, std::string_view query,
                                              int columns) {
  auto connection = storage.connection();
  EXPECT_TRUE(connection);
  auto statement = (*connection)->prepare(query);
  EXPECT_TRUE(statement) << statement.error().to_string();
  std::vector<std::vector<std::string>> rows;
  while (statement->step().value_or(false)) {
    std::vector<std::string> row;
    for (int c = 0; c < columns; ++c) {
      row.push_back(statement->row().get_string(fmt::format("c{}", c)).value_or("<not text>"));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Starts a recording child on `root` and kills it once `target` more exchanges have completed;
// returns how many the child reported (fewer when it stopped on its own).
std::size_t record_then_kill(const fs::path& root, std::size_t target) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 0;
  const pid_t child = ::fork();
  if (child < 0) return 0;
  if (child == 0) {
    ::close(pipe_fds[0]);
    record_until_killed(root, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  // Killed in the middle of its work: the recorders never pause between exchanges.
  std::size_t completed = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (completed < target && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{pipe_fds[0], POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    char bytes[256];
    const ssize_t n = ::read(pipe_fds[0], bytes, sizeof bytes);
    if (n <= 0) break;
    completed += static_cast<std::size_t>(n);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  ::close(pipe_fds[0]);
  return completed;
}

// The reopened store is sound, holds at least `completed` completed exchanges with their
// response bodies, and every body row, also of exchanges cut off before their final save, names
// a file holding exactly the bytes recorded for it.
void expect_whole(const fs::path& root, std::size_t completed) {
  auto storage = Storage::open(DataPaths::make(root));
  ASSERT_TRUE(storage) << storage.error().to_string();
  EXPECT_EQ(rows_of(*storage, "SELECT integrity_check AS c0 FROM pragma_integrity_check", 1),
            (std::vector<std::vector<std::string>>{{"ok"}}));
  const auto done = rows_of(*storage,
                            "SELECT CAST(count(*) AS TEXT) AS c0 FROM traffic_exchanges "
                            "WHERE state = 'completed' AND response_body_id IS NOT NULL",
                            1);
  EXPECT_GE(std::stoull(done.at(0).at(0)), completed);
  const auto bodies = rows_of(*storage,
                              "SELECT b.id AS c0, CAST(e.sequence AS TEXT) AS c1, "
                              "b.direction AS c2 FROM traffic_bodies b "
                              "JOIN traffic_exchanges e ON e.id = b.exchange_id",
                              3);
  EXPECT_GE(bodies.size(), completed);
  for (const auto& body : bodies) {
    auto id = common::Uuid::parse(body[0]);
    ASSERT_TRUE(id) << body[0];
    const auto kind = body[2] == "request" ? tm::BodyKind::Request : tm::BodyKind::Response;
    auto read = read_body(*storage, *id);
    ASSERT_TRUE(read) << "exchange " << body[1] << " " << body[2] << ": "
                      << read.error().to_string();
    EXPECT_EQ(std::string(read->begin(), read->end()), body_of(std::stoull(body[1]), kind))
        << "exchange " << body[1] << " " << body[2];
  }
}

TEST(StoreCrashTest, KilledWhileRecordingReopensWithEveryBodyFileMatchingItsRow) {
  testing::TempRoot temp;
  const fs::path root = temp.path() / "root";
  // Several kills, each into a store that already survived one, land in more of the stages'
  // windows than one kill would.
  std::size_t completed = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const std::size_t reported = record_then_kill(root, kCompletedPerKill);
    ASSERT_GE(reported, kCompletedPerKill) << "the recorder stopped early";
    completed += reported;
    expect_whole(root, completed);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace tamberlow::traffic_storage
