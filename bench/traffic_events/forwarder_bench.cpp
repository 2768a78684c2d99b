// Drives the traffic event forwarder from the store: exchanges saved at a fixed rate, each id
// sent on the broadcast once its save has committed (as the engine does), into a page model on a
// thread of its own that costs a fixed time per batch and per event.
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tamberlow/commands/capture.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/ipc/event_outbox.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace {

namespace fs = std::filesystem;
namespace tm = tamberlow::traffic_model;
namespace log = tamberlow::common::log;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tamberlow::common::Uuid;
using tamberlow::traffic_storage::Storage;

struct Options {
  double rate = 3000;
  std::chrono::seconds duration{60};
  std::chrono::microseconds per_batch{200};
  std::chrono::microseconds per_event{20};
  std::chrono::seconds stall_at{25};
  std::chrono::seconds stall_for{10};
};

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

tm::TrafficExchange make_exchange(const Uuid& session, std::uint64_t sequence) {
  tm::RequestRecord request;
  request.method = "GET";
  request.scheme = "https";
  request.host = "api.example.test";
  request.port = 443;
  request.path = "/v1/items/" + std::to_string(sequence);
  request.http_version = "HTTP/1.1";
  request.headers.push_back({"User-Agent", "Mozilla/5.0 Chrome/120.0 Safari/537.36"});
  request.headers_bytes = 120;
  return tm::TrafficExchange::create(
      session, sequence, std::move(request),
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

// The page: batches wait in line and are taken one at a time, each costing its time.
class PageModel final : public tamberlow::ipc::EventTransport {
 public:
  // Room for `exchanges` sequence numbers, touched now so the run's memory figure leaves it out.
  PageModel(const Options& options, std::size_t exchanges)
      : delivered_at(exchanges + 1), options_(options) {}
  ~PageModel() override { stop(); }

  void deliver(std::vector<tamberlow::ipc::OutgoingEvent> batch,
               tamberlow::ipc::BatchDelivered delivered) override {
    std::lock_guard lock(mutex_);
    waiting_.push_back({std::move(batch), std::move(delivered)});
    changed_.notify_one();
  }

  // Batches taken within [from, until) wait until its end.
  void stall(Clock::time_point from, Clock::time_point until) {
    stall_from_ = from;
    stall_until_ = until;
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // Delivery time by sequence number (the epoch when never delivered), and the first batch
  // delivered after the stall.
  std::vector<Clock::time_point> delivered_at;
  Clock::time_point first_after_stall{};
  std::size_t first_after_stall_size = 0;

 private:
  struct Pending {
    std::vector<tamberlow::ipc::OutgoingEvent> batch;
    tamberlow::ipc::BatchDelivered delivered;
  };

  void run() {
    for (;;) {
      Pending next;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        next = std::move(waiting_.front());
        waiting_.pop_front();
      }
      const auto taken = Clock::now();
      if (taken >= stall_from_ && taken < stall_until_) std::this_thread::sleep_until(stall_until_);
      std::this_thread::sleep_for(options_.per_batch + options_.per_event * next.batch.size());
      const auto now = Clock::now();
      if (now >= stall_until_ && first_after_stall == Clock::time_point{} &&
          stall_until_ != Clock::time_point{}) {
        first_after_stall = now;
        first_after_stall_size = next.batch.size();
      }
      for (const auto& event : next.batch) {
        constexpr std::string_view key = R"("sequence":)";
        const auto at = event.payload_json.find(key);
        if (at == std::string::npos) continue;
        const auto sequence =
            std::strtoull(event.payload_json.c_str() + at + key.size(), nullptr, 10);
        if (sequence < delivered_at.size()) delivered_at[sequence] = now;
      }
      next.delivered({});
    }
  }

  const Options options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Pending> waiting_;
  bool stopping_ = false;
  Clock::time_point stall_from_{};
  Clock::time_point stall_until_{};
  std::thread thread_{[this] { run(); }};
};

// Counts the lag lines' losses.
class LagSink final : public log::Sink {
 public:
  bool enabled(log::Level level, std::string_view target) const override {
    return level == log::Level::Debug && target == tamberlow::commands::kTrafficEventsLog;
  }
  void write(const log::Event& event) override {
    if (event.message != "traffic event listener lagged") return;
    for (const auto& field : event.fields) {
      if (field.name == "skipped") skipped += std::stoull(field.value);
    }
    ++lines;
  }
  std::atomic<std::uint64_t> skipped{0};
  std::atomic<std::uint64_t> lines{0};
};

struct RunResult {
  double save_rate = 0;
  std::size_t saved = 0;
  std::size_t delivered = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  double rss_growth_mib = 0;
  double rss_peak_mib = 0;
  std::uint64_t skipped = 0, lag_lines = 0;
  double resume_ms = -1;
  std::size_t first_batch_after_stall = 0;
};

RunResult run(const Options& options, bool forward, bool stall) {
  const auto root = fs::temp_directory_path() / fmt::format("tamberlow-events-bench-{}", getpid());
  fs::remove_all(root);
  RunResult result;
  {
    auto storage = Storage::open(tamberlow::traffic_storage::DataPaths::make(root));
    if (!storage) {
      fmt::print(stderr, "store: {}\n", storage.error().to_string());
      std::exit(1);
    }
    const auto session = storage->create_session("bench");
    auto lag = std::make_shared<LagSink>();
    log::set_sink(lag);

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> runtime;
    for (int i = 0; i < 2; ++i) runtime.emplace_back([&] { io.run(); });
    auto blocking = std::make_shared<tamberlow::common::BlockingPool>(2);
    const auto capacity = static_cast<std::size_t>(
        options.rate * static_cast<double>(options.duration.count()) * 1.2);
    auto page = std::make_shared<PageModel>(options, capacity);
    auto outbox = tamberlow::ipc::EventOutbox::make(io.get_executor(), page);
    auto broadcast = std::make_unique<tamberlow::proxy_core::ExchangeBroadcast>();
    if (forward) {
      boost::asio::co_spawn(io,
                            tamberlow::commands::forward_traffic_events(outbox, *storage, blocking,
                                                                        broadcast->subscribe()),
                            boost::asio::detached);
    }

    std::vector<Clock::time_point> saved_at(capacity + 1);
    std::atomic<std::size_t> saved{0};
    const auto start = Clock::now();
    const auto end = start + options.duration;
    if (stall) page->stall(start + options.stall_at, start + options.stall_at + options.stall_for);
    std::size_t rss_at_5s = 0, rss_peak = 0;
    auto next_sample = start + 5s;
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / options.rate));
    std::uint64_t sequence = 0;
    while (Clock::now() < end && sequence < capacity) {
      const auto due = start + period * sequence;
      if (due > Clock::now()) std::this_thread::sleep_until(due);
      auto exchange = make_exchange(session->id, ++sequence);
      const auto id = exchange.id;
      storage->save_exchange_async(exchange, [&, id, sequence](auto outcome) {
        if (!outcome) return;
        saved_at[sequence] = Clock::now();
        saved.fetch_add(1);
        broadcast->send(id);
      });
      if (Clock::now() >= next_sample) {
        const auto rss = resident_bytes();
        if (rss_at_5s == 0) rss_at_5s = rss;
        rss_peak = std::max(rss_peak, rss);
        next_sample += 1s;
      }
    }
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Let the store and the page finish what is under way.
    std::this_thread::sleep_for(3s);
    result.saved = saved.load();
    result.save_rate = static_cast<double>(result.saved) / elapsed;
    broadcast.reset();
    std::this_thread::sleep_for(1s);
    page->stop();
    work.reset();
    io.stop();
    for (auto& thread : runtime) thread.join();
    blocking->stop();
    log::set_sink(nullptr);

    result.rss_growth_mib =
        (static_cast<double>(rss_peak) - static_cast<double>(rss_at_5s)) / (1024.0 * 1024.0);
    result.rss_peak_mib = static_cast<double>(rss_peak) / (1024.0 * 1024.0);
    result.skipped = lag->skipped.load();
    result.lag_lines = lag->lines.load();
    std::vector<double> latencies;
    for (std::size_t i = 1; i < saved_at.size(); ++i) {
      const auto at = page->delivered_at[i];
      if (at == Clock::time_point{} || saved_at[i] == Clock::time_point{}) continue;
      ++result.delivered;
      latencies.push_back(std::chrono::duration<double, std::milli>(at - saved_at[i]).count());
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
      result.p50_ms = latencies[latencies.size() / 2];
      result.p99_ms = latencies[latencies.size() * 99 / 100];
      result.max_ms = latencies.back();
    }
    if (stall && page->first_after_stall != Clock::time_point{}) {
      const auto stall_end = start + options.stall_at + options.stall_for;
      result.resume_ms =
          std::chrono::duration<double, std::milli>(page->first_after_stall - stall_end).count();
      result.first_batch_after_stall = page->first_after_stall_size;
    }
  }
  fs::remove_all(root);
  return result;
}

void print(std::string_view label, const RunResult& r) {
  fmt::print(
      "{}: saved {} ({:.0f}/s), delivered {}, lost {}, latency p50 {:.1f} ms p99 {:.1f} ms max "
      "{:.1f} ms, RSS peak {:.1f} MiB growth after 5 s {:.2f} MiB, lag lines {} skipped {}",
      label, r.saved, r.save_rate, r.delivered, r.saved - std::min(r.saved, r.delivered), r.p50_ms,
      r.p99_ms, r.max_ms, r.rss_peak_mib, r.rss_growth_mib, r.lag_lines, r.skipped);
  if (r.resume_ms >= 0) {
    fmt::print(", first delivery {:.1f} ms after the stall (batch of {})", r.resume_ms,
               r.first_batch_after_stall);
  }
  fmt::print("\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (argc > 1) options.duration = std::chrono::seconds(std::atoi(argv[1]));
  if (argc > 2) options.rate = std::atof(argv[2]);
  if (options.stall_at + options.stall_for >= options.duration) {
    options.stall_at = options.duration / 3;
    options.stall_for = std::min<std::chrono::seconds>(options.stall_for, options.duration / 3);
  }
  const auto baseline = run(options, false, false);
  print("without forwarder", baseline);
  const auto steady = run(options, true, false);
  print("with forwarder", steady);
  const auto stalled = run(options, true, true);
  print("with a stalled page", stalled);
  fmt::print("save rate with forwarder {:.1f} % of baseline, with the stall {:.1f} %\n",
             100.0 * steady.save_rate / baseline.save_rate,
             100.0 * stalled.save_rate / baseline.save_rate);
  fmt::print(
      "stalled run: undelivered {} against skipped {}; RSS peak {:+.2f} MiB against the "
      "steady run\n",
      stalled.saved - std::min(stalled.saved, stalled.delivered), stalled.skipped,
      stalled.rss_peak_mib - steady.rss_peak_mib);
  return 0;
}
