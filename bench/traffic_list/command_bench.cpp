// Times list_exchanges as the interface calls it (through the router, on a real AppState) beside
// the store call alone for the same query, and the capture's save latency while searches run.
// Usage: traffic_list_command_bench ROWS [RUNS] [SAVE_SECONDS]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "seed.hpp"
#include "tamberlow/commands/all.hpp"
#include "tamberlow/common/blocking_pool.hpp"
#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/event_sink.hpp"
#include "tamberlow/desktop/app_state.hpp"
#include "tamberlow/ipc/call.hpp"
#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/ipc/router.hpp"
#include "tamberlow/traffic_storage/query.hpp"
#include "tamberlow/traffic_storage/summary.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = tamberlow::traffic_storage;
namespace desktop = tamberlow::desktop;
namespace ipc = tamberlow::ipc;
namespace common = tamberlow::common;
using Clock = std::chrono::steady_clock;
using bench::App;
using bench::make_state;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

struct ListCase {
  std::string name;
  ts::ExchangeQuery query;
};

double minimum(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

void time_list(App& app, const ts::Storage& storage, const ListCase& c, int runs) {
  const std::string json = R"({"query":)" + common::json::to_text(c.query) + "}";
  std::vector<double> store_ms, write_ms, command_ms;
  std::size_t bytes = 0;
  for (int r = 0; r <= runs; ++r) {
    auto t0 = Clock::now();
    auto page = ts::query_exchanges(storage, c.query);
    const double store = ms_since(t0);
    if (!page) std::abort();
    t0 = Clock::now();
    const std::string answer = app.call("list_exchanges", json);
    const double command = ms_since(t0);
    bytes = answer.size();
    // The page writer alone, which is the part of the command that grows with the page.
    for (int w = 0; w < 5; ++w) {
      t0 = Clock::now();
      const std::string text = ts::serialize_exchange_page(*page);
      if (text.size() != answer.size()) std::abort();
      write_ms.push_back(ms_since(t0));
    }
    if (r == 0) continue;  // warm-up
    store_ms.push_back(store);
    command_ms.push_back(command);
  }
  fmt::print(
      "{}: command median {:.2f} ms (min {:.2f}), store call median {:.2f} ms (min {:.2f}), "
      "difference of medians {:.2f} ms; page writer alone median {:.2f} ms (min {:.2f}); answer "
      "{} bytes; {} runs\n",
      c.name, percentile(command_ms, 0.5), minimum(command_ms), percentile(store_ms, 0.5),
      minimum(store_ms), percentile(command_ms, 0.5) - percentile(store_ms, 0.5),
      percentile(write_ms, 0.5), minimum(write_ms), bytes, runs);
}

// Decoding, dispatch, the pool hop and the answer, around a store call that finds nothing.
void time_round_trip(App& app, const ts::Storage& storage, int runs) {
  const ts::ExchangeQuery query{.session_id = common::Uuid::v7()};
  const std::string json = R"({"query":)" + common::json::to_text(query) + "}";
  std::vector<double> store_ms, command_ms;
  for (int r = 0; r < runs * 10; ++r) {
    auto t0 = Clock::now();
    if (!ts::query_exchanges(storage, query)) std::abort();
    store_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    app.call("list_exchanges", json);
    command_ms.push_back(ms_since(t0));
  }
  fmt::print(
      "empty session through the router: command median {:.3f} ms, store call median {:.3f} ms, "
      "{} runs\n",
      percentile(command_ms, 0.5), percentile(store_ms, 0.5), runs * 10);
}

// Saves at 1,000 a second for `seconds`, each timed from its issue to its commit.
std::vector<double> paced_saves(const ts::Storage& storage, const std::string& session,
                                int seconds) {
  const auto session_id = *common::Uuid::parse(session);
  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<int> outstanding{0};
  const int total = seconds * 1000;
  const auto start = Clock::now();
  for (int i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
    tamberlow::traffic_model::RequestRecord request;
    request.method = "GET";
    request.scheme = "https";
    request.host = "capture.example.test";
    request.port = 443;
    request.path = fmt::format("/live/{}", i);
    request.http_version = "HTTP/1.1";
    auto exchange = tamberlow::traffic_model::TrafficExchange::create(
        session_id, 1'000'000 + static_cast<std::uint64_t>(i), std::move(request),
        common::SystemClock().now());
    const auto issued = Clock::now();
    ++outstanding;
    storage.save_exchange_async(exchange, [&, issued](std::expected<void, ts::StorageError> r) {
      if (!r) std::abort();
      std::lock_guard lock(mutex);
      latencies.push_back(ms_since(issued));
      --outstanding;
    });
  }
  while (outstanding.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return latencies;
}

void report_saves(const char* name, const std::vector<double>& latencies) {
  fmt::print("{}: {} saves, p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n", name, latencies.size(),
             percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  const int save_seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  std::string pattern = (fs::temp_directory_path() / "tamberlow-list-command-bench-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  {
    auto opened = ts::Storage::open(ts::DataPaths::make(root));
    if (!opened) {
      fmt::print(stderr, "open: {}\n", opened.error().to_string());
      return 1;
    }
    const ts::Storage storage = *opened;
    std::vector<std::string> sessions;
    const auto seed_start = Clock::now();
    bench::seed(storage, rows, sessions);
    fmt::print("seeded {} exchanges in {} sessions in {:.1f} s\n", rows, sessions.size(),
               ms_since(seed_start) / 1000);
    std::fflush(stdout);

    App app(make_state(root, storage));
    const auto session = *common::Uuid::parse(sessions[3]);
    const std::vector<ListCase> cases = {
        {"first page with facets, limit 500", {.limit = 500}},
        {"first page with facets, limit 1000", {.limit = 1000}},
        {"session page with facets, limit 500", {.session_id = session, .limit = 500}},
        {"session page with facets, limit 1000", {.session_id = session, .limit = 1000}},
    };
    time_round_trip(app, storage, runs);
    for (const auto& c : cases) time_list(app, storage, c, runs);
    std::fflush(stdout);

    report_saves("saves at 1,000/s, idle", paced_saves(storage, sessions[0], save_seconds));
    std::atomic<bool> stop{false};
    std::atomic<int> searches{0};
    std::vector<std::thread> searchers;
    for (int i = 0; i < 4; ++i) {
      searchers.emplace_back([&, i] {
        const std::string json = fmt::format(R"({{"query":{{"search":"items/{}42"}}}})", i);
        while (!stop.load()) {
          app.call("list_exchanges", json);
          ++searches;
        }
      });
    }
    report_saves("saves at 1,000/s, four searches back to back",
                 paced_saves(storage, sessions[0], save_seconds));
    stop = true;
    for (auto& t : searchers) t.join();
    fmt::print("searches finished meanwhile: {}\n", searches.load());
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
