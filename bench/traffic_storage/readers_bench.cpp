// Times saves while traffic-list searches run: the latency of each save queued the engine's way
// (pending, then final once the pending one is written) at a steady rate, first alone, then
// while reader threads run searches back to back over a store seeded in bulk.
// Usage: traffic_storage_readers_bench [ROWS] [SECONDS] [RATE] [READERS]
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../traffic_list/seed.hpp"
#include "exchange.hpp"
#include "measure.hpp"
#include "tamberlow/traffic_storage/query.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = tamberlow::traffic_storage;
namespace tm = tamberlow::traffic_model;
using Clock = std::chrono::steady_clock;

using bench_store::finish;
using bench_store::make_exchange;

struct Latencies {
  std::vector<double> ms;
  bool failed = false;
  // The process's CPU time over the run, and the write-ahead log's largest size seen.
  double cpu_seconds = 0;
  std::uintmax_t largest_log = 0;
};

using bench::cpu_seconds;

// Samples the log's size every few milliseconds until `stop`.
class LogWatch {
 public:
  explicit LogWatch(fs::path log)
      : thread_([this, log = std::move(log)] {
          while (!stop_) {
            std::error_code ec;
            const auto size = fs::file_size(log, ec);
            if (!ec) largest_ = std::max(largest_.load(), size);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  std::uintmax_t stop() {
    stop_ = true;
    thread_.join();
    return largest_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uintmax_t> largest_{0};
  std::thread thread_;
};

// `rate` exchanges a second for `seconds`: each pending save is queued at its time, its final
// save as soon as the pending one is written; every save's time from queueing to its outcome.
Latencies save_at_rate(const ts::Storage& storage, const tamberlow::common::Uuid& session,
                       double seconds, double rate, std::uint64_t first_sequence,
                       const fs::path& log) {
  LogWatch watch(log);
  const double cpu_start = cpu_seconds();
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<tm::TrafficExchange> written;
  Latencies out;
  std::size_t outstanding = 0;
  const auto start = Clock::now();
  const auto count = static_cast<std::size_t>(seconds * rate);
  const auto record = [&](Clock::time_point queued, bool ok) {
    out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - queued).count());
    out.failed = out.failed || !ok;
  };
  std::size_t issued = 0;
  std::unique_lock lock(mutex);
  while (issued < count || outstanding > 0 || !written.empty()) {
    while (!written.empty()) {
      tm::TrafficExchange ex = std::move(written.front());
      written.pop_front();
      lock.unlock();
      finish(ex);
      const auto queued = Clock::now();
      storage.save_exchange_async(ex, [&, queued](auto saved) {
        std::lock_guard guard(mutex);
        record(queued, saved.has_value());
        --outstanding;
        wake.notify_one();
      });
      lock.lock();
    }
    const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(static_cast<double>(issued) / rate));
    if (issued < count && Clock::now() >= due) {
      auto ex = make_exchange(session, first_sequence + issued++);
      outstanding += 2;
      lock.unlock();
      auto copy = std::make_shared<tm::TrafficExchange>(ex);
      const auto queued = Clock::now();
      storage.save_exchange_async(ex, [&, copy, queued](auto saved) {
        std::lock_guard guard(mutex);
        record(queued, saved.has_value());
        --outstanding;
        if (saved) {
          written.push_back(std::move(*copy));
        } else {
          --outstanding;  // its final save is never queued
        }
        wake.notify_one();
      });
      lock.lock();
      continue;
    }
    if (issued < count) {
      wake.wait_until(lock, due, [&] { return !written.empty(); });
    } else {
      wake.wait(lock, [&] { return !written.empty() || outstanding == 0; });
    }
  }
  out.cpu_seconds = cpu_seconds() - cpu_start;
  out.largest_log = watch.stop();
  return out;
}

void print(const char* label, Latencies latencies, double seconds) {
  auto& ms = latencies.ms;
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
  };
  fmt::print(
      "{}: {} saves in {:.1f} s ({:.0f}/s), latency p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} "
      "ms, {:.3f} ms CPU per save, log at most {:.1f} MiB{}\n",
      label, ms.size(), seconds, static_cast<double>(ms.size()) / seconds, at(0.5), at(0.99),
      ms.empty() ? 0.0 : ms.back(),
      ms.empty() ? 0.0 : latencies.cpu_seconds * 1000.0 / static_cast<double>(ms.size()),
      static_cast<double>(latencies.largest_log) / (1024.0 * 1024.0),
      latencies.failed ? ", SOME FAILED" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 20;
  const double rate = argc > 3 ? std::strtod(argv[3], nullptr) : 500;
  const int readers = argc > 4 ? std::atoi(argv[4]) : 4;

  std::string pattern = (fs::temp_directory_path() / "tamberlow-bench-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  int rc = 0;
  {
    auto storage = ts::Storage::open(ts::DataPaths::make(root));
    if (!storage) {
      fmt::print(stderr, "open failed: {}\n", storage.error().to_string());
      return 1;
    }
    std::vector<std::string> sessions;
    const auto seeding = Clock::now();
    bench::seed(*storage, rows, sessions);
    {
      // The seed's one transaction leaves the whole table in the log; a save's commit would
      // otherwise pay for copying it. The pragma's first column says whether it was kept from
      // finishing.
      auto connection = storage->connection();
      if (!connection) return 1;
      bool busy = true;
      for (int attempt = 0; busy && attempt < 50; ++attempt) {
        auto statement = (*connection)->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
        if (!statement || !statement->step().value_or(false)) return 1;
        busy = sqlite3_column_int(statement->handle(), 0) != 0;
        if (busy) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (busy) fmt::print("the seed's log could not be emptied; the first saves copy it\n");
    }
    fmt::print("seeded {} exchanges in {:.1f} s\n", rows,
               std::chrono::duration<double>(Clock::now() - seeding).count());
    auto session = storage->create_session("Benchmark");
    if (!session) return 1;

    const fs::path log = ts::DataPaths::make(root).database_file().native() + "-wal";
    Latencies alone = save_at_rate(*storage, session->id, seconds, rate, 1, log);
    print("saves alone", alone, seconds);

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> searches{0};
    std::atomic<bool> search_failed{false};
    std::vector<std::thread> threads;
    const std::vector<std::string> terms = {"42", "example", "svc17.example1", "items/4242"};
    for (int r = 0; r < readers; ++r) {
      threads.emplace_back([&, r] {
        for (std::size_t i = static_cast<std::size_t>(r); !stop; ++i) {
          auto page =
              ts::query_exchanges(*storage, ts::ExchangeQuery{.search = terms[i % terms.size()]});
          if (!page) search_failed = true;
          ++searches;
        }
      });
    }
    Latencies busy = save_at_rate(*storage, session->id, seconds, rate, 1000000, log);
    stop = true;
    for (auto& t : threads) t.join();
    print(fmt::format("saves with {} readers", readers).c_str(), busy, seconds);
    fmt::print("searches run meanwhile: {}{}\n", searches.load(),
               search_failed ? " (some failed)" : "");
    rc = alone.failed || busy.failed || search_failed ? 1 : 0;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
