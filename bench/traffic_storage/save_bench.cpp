// Saves exchanges the way the engine does (pending, then final) and reports the rate.
#include <fmt/format.h>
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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "exchange.hpp"
#include "measure.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace {

namespace fs = std::filesystem;
namespace tm = tamberlow::traffic_model;
using tamberlow::traffic_storage::DataPaths;
using tamberlow::traffic_storage::Storage;

using bench_store::finish;
using bench_store::make_exchange;

bool save_both(const Storage& storage, tm::TrafficExchange ex, const std::string& body) {
  if (auto r = storage.save_exchange(ex); !r) {
    fmt::print(stderr, "pending save failed: {}\n", r.error().to_string());
    return false;
  }
  finish(ex);
  if (!body.empty()) {
    auto sink = tamberlow::traffic_storage::create_body_sink(storage, ex.id, tm::BodyKind::Response,
                                                             "application/json");
    if (!sink || !sink->write(body)) {
      fmt::print(stderr, "body write failed\n");
      return false;
    }
    auto reference = std::move(*sink).finish(body.size(), true, false);
    if (!reference) {
      fmt::print(stderr, "body finish failed: {}\n", reference.error().to_string());
      return false;
    }
    ex.response->body = std::move(**reference);
  }
  if (auto r = storage.save_exchange(ex); !r) {
    fmt::print(stderr, "final save failed: {}\n", r.error().to_string());
    return false;
  }
  return true;
}

// The engine's way: saves are queued for the writer's own thread, `window` exchanges at a time;
// an exchange's final save is queued once its pending save is written, from a thread of the
// caller's as the event loops do. Gives the process's CPU time per exchange beside the rate.
bool save_queued(const Storage& storage, const tamberlow::common::Uuid& session, std::size_t count,
                 std::size_t window) {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<tm::TrafficExchange> written;  // pending saves written, finals not queued yet
  std::size_t queued = 0;
  std::size_t done = 0;
  std::size_t in_flight = 0;
  bool failed = false;
  std::unique_lock lock(mutex);
  while (done < count && !failed) {
    while (!written.empty()) {
      tm::TrafficExchange ex = std::move(written.front());
      written.pop_front();
      lock.unlock();
      finish(ex);
      storage.save_exchange_async(ex, [&](auto saved) {
        std::lock_guard guard(mutex);
        failed = failed || !saved;
        ++done;
        --in_flight;
        wake.notify_one();
      });
      lock.lock();
    }
    if (queued < count && in_flight < window) {
      auto ex = make_exchange(session, queued++);
      ++in_flight;
      lock.unlock();
      auto copy = std::make_shared<tm::TrafficExchange>(ex);
      storage.save_exchange_async(ex, [&, copy](auto saved) {
        std::lock_guard guard(mutex);
        failed = failed || !saved;
        written.push_back(std::move(*copy));
        wake.notify_one();
      });
      lock.lock();
      continue;
    }
    wake.wait(lock, [&] {
      return failed || !written.empty() || done == count || (queued < count && in_flight < window);
    });
  }
  if (failed) fmt::print(stderr, "a queued save failed\n");
  return !failed;
}

std::uintmax_t database_bytes(const DataPaths& paths) {
  std::uintmax_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    const auto size = fs::file_size(paths.database_file().native() + suffix, ec);
    if (!ec) total += size;
  }
  return total;
}

using bench::cpu_seconds;

// A store in `root` and the session the benchmark records into; nothing (said why) on failure.
std::optional<std::pair<Storage, tamberlow::common::Uuid>> open_with_session(const fs::path& root) {
  auto storage = Storage::open(DataPaths::make(root));
  if (!storage) {
    fmt::print(stderr, "open failed: {}\n", storage.error().to_string());
    return std::nullopt;
  }
  auto session = storage->create_session("Benchmark");
  if (!session) {
    fmt::print(stderr, "session failed: {}\n", session.error().to_string());
    return std::nullopt;
  }
  return std::pair{std::move(*storage), session->id};
}

int run_queued(const fs::path& root, std::size_t count, std::size_t window) {
  auto opened = open_with_session(root);
  if (!opened) return 1;
  auto& storage = opened->first;
  const auto session = opened->second;
  const double cpu_before = cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  if (!save_queued(storage, session, count, window)) return 1;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu = cpu_seconds() - cpu_before;
  fmt::print(
      "queued, {:>4} in flight: {} exchanges in {:.1f} s = {:.0f} exchanges/s, {:.3f} ms CPU per "
      "exchange, database {:.1f} MiB\n",
      window, count, seconds, static_cast<double>(count) / seconds,
      cpu * 1000.0 / static_cast<double>(count),
      static_cast<double>(database_bytes(storage.paths())) / (1024.0 * 1024.0));
  return 0;
}

int run(const fs::path& root, std::size_t count, std::size_t callers, std::size_t body_bytes) {
  auto opened = open_with_session(root);
  if (!opened) return 1;
  auto& storage = opened->first;
  const auto session = opened->second;

  const std::string body(body_bytes, 'b');
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < callers; ++t) {
    threads.emplace_back([&] {
      while (!failed) {
        const std::size_t i = next.fetch_add(1);
        if (i >= count) return;
        if (!save_both(storage, make_exchange(session, i), body)) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (failed) return 1;
  fmt::print(
      "{:>2} caller(s), body {} B: {} exchanges in {:.1f} s = {:.0f} exchanges/s, database {:.1f} "
      "MiB\n",
      callers, body_bytes, count, seconds, static_cast<double>(count) / seconds,
      static_cast<double>(database_bytes(storage.paths())) / (1024.0 * 1024.0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::size_t body_bytes = 0;
  std::size_t window = 0;
  while (!args.empty() && args.front().starts_with("--")) {
    if (args.front().starts_with("--body=")) {
      body_bytes = std::strtoull(args.front().substr(7).data(), nullptr, 10);
    } else if (args.front().starts_with("--queued=")) {
      window = std::strtoull(args.front().substr(9).data(), nullptr, 10);
    } else {
      fmt::print(stderr, "unknown option {}\n", args.front());
      return 2;
    }
    args.erase(args.begin());
  }
  const std::size_t count = !args.empty() ? std::strtoull(args[0].data(), nullptr, 10) : 100000;
  std::vector<std::size_t> callers;
  for (std::size_t i = 1; i < args.size(); ++i) {
    callers.push_back(std::strtoull(args[i].data(), nullptr, 10));
  }
  if (callers.empty()) callers = {1, 16, 64};
  std::string pattern = (fs::temp_directory_path() / "tamberlow-bench-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path base = pattern;
  int rc = 0;
  if (window > 0) {
    rc = run_queued(base / "queued", count, window);
  } else {
    for (std::size_t i = 0; i < callers.size() && rc == 0; ++i) {
      rc = run(base / fmt::format("run-{}", i), count, std::max<std::size_t>(callers[i], 1),
               body_bytes);
    }
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return rc;
}
