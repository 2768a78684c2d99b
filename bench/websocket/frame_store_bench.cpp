// The frame store alone: one captured session's frame store fed as fast as it takes frames. A
// producer thread offers small text frames to the session's queue and, when the queue is full,
// offers the same frame again, so that every frame is stored and the store never waits for
// work; the figure is frames stored per second, and the session's counters are checked against
// the frames sent.
//
//   websocket_frame_store_bench [--frames N] [--bytes N] [--runs N]

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tamberlow/common/blocking_pool.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/proxy_core/websocket.hpp"
#include "tamberlow/traffic_model/exchange.hpp"
#include "tamberlow/traffic_storage/paths.hpp"
#include "tamberlow/traffic_storage/storage.hpp"
#include "tamberlow/traffic_storage/websocket.hpp"
#include "websocket_seed.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ws = tamberlow::websocket_inspector;
using namespace tamberlow;

common::Timestamp now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

ws::ParsedFrame text_frame(std::uint64_t index, std::size_t bytes) {
  ws::ParsedFrame frame;
  frame.direction = index % 2 == 0 ? ws::FrameDirection::Outgoing : ws::FrameDirection::Incoming;
  frame.frame_type = ws::FrameType::Text;
  frame.fin = true;
  frame.payload.assign(bytes, static_cast<std::uint8_t>('a' + index % 26));
  frame.payload_size = bytes;
  frame.captured_bytes = bytes;
  frame.timestamp = now();
  return frame;
}

struct Figures {
  double seconds = 0;
  std::uint64_t stored = 0;
  std::uint64_t frame_count = 0;
  std::uint64_t bytes = 0;
};

// A store with one capture session, one upgrade exchange and its open WebSocket session.
std::optional<std::pair<traffic_storage::Storage, common::Uuid>> open_session(
    const fs::path& root) {
  auto storage = traffic_storage::Storage::open(traffic_storage::DataPaths::make(root));
  if (!storage) {
    fmt::print(stderr, "open failed: {}\n", storage.error().to_string());
    return std::nullopt;
  }
  auto session = traffic_storage::testing::seed_open_websocket_session(*storage, "Benchmark");
  if (!session) {
    fmt::print(stderr, "session failed: {}\n", session.error().to_string());
    return std::nullopt;
  }
  return std::pair{std::move(*storage), *session};
}

std::optional<Figures> run_once(const fs::path& root, std::uint64_t frames, std::size_t bytes) {
  auto opened = open_session(root);
  if (!opened) return std::nullopt;
  auto& [storage, session_id] = *opened;
  auto blocking = std::make_shared<common::BlockingPool>(16);
  asio::io_context loop;
  auto guard = asio::make_work_guard(loop);
  std::thread loop_thread([&] { loop.run(); });

  proxy_core::FrameQueue queue(loop.get_executor(), proxy_core::kMaxFrameCaptureBytes);
  proxy_core::FrameStoreContext context{storage, blocking, session_id, {}};
  const auto begin = std::chrono::steady_clock::now();
  auto store = asio::co_spawn(loop, proxy_core::capture_websocket_frames(std::move(context), queue),
                              asio::use_future);
  for (std::uint64_t i = 0; i < frames; ++i) {
    // A full queue drops what it is offered; this producer offers it again instead, after a
    // pause far shorter than a batch takes to store: spinning took a core from the store.
    while (!queue.try_push(proxy_core::FrameMessage{text_frame(i, bytes), {}})) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  queue.close();
  store.get();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  guard.reset();
  loop_thread.join();
  blocking->stop();

  auto session = traffic_storage::get_websocket_session(storage, session_id);
  if (!session) return std::nullopt;
  std::uint64_t rows = 0;
  if (auto connection = storage.connection()) {
    auto select = (*connection)->prepare("SELECT COUNT(*) AS value FROM websocket_frames");
    if (select && select->step().value_or(false)) {
      rows = static_cast<std::uint64_t>(select->row().get_i64("value").value_or(0));
    }
  }
  Figures figures;
  figures.seconds = seconds;
  figures.frame_count = session->frame_count;
  figures.bytes = session->bytes_in + session->bytes_out;
  figures.stored = rows;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t frames = 100'000;
  std::size_t bytes = 100;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--frames") frames = std::stoull(argv[i + 1]);
    if (arg == "--bytes") bytes = std::stoul(argv[i + 1]);
    if (arg == "--runs") runs = std::stoi(argv[i + 1]);
  }
  const fs::path root =
      fs::temp_directory_path() / fmt::format("tamberlow-frame-store-bench-{}", getpid());
  auto log = std::make_shared<common::log::MemorySink>(common::log::Level::Warn);
  common::log::set_sink(log);
  fmt::print("{:>4} {:>9} {:>7} {:>9} {:>12} {:>12}\n", "run", "frames", "bytes", "seconds",
             "frames/s", "counted");
  std::vector<double> rates;
  bool whole = true;
  for (int run = 0; run < runs; ++run) {
    fs::remove_all(root);
    auto figures = run_once(root / fmt::format("run-{}", run), frames, bytes);
    if (!figures) {
      fs::remove_all(root);
      return 1;
    }
    const double rate = static_cast<double>(frames) / figures->seconds;
    rates.push_back(rate);
    // Every frame offered is stored, and the counters say so.
    const bool counted = figures->stored == frames && figures->frame_count == frames &&
                         figures->bytes == frames * bytes;
    whole = whole && counted;
    fmt::print("{:>4} {:>9} {:>7} {:>9.2f} {:>12.0f} {:>12}\n", run + 1, frames, bytes,
               figures->seconds, rate, counted ? "yes" : "NO");
  }
  fs::remove_all(root);
  // A frame the store could not write is logged; say why, once.
  for (const auto& record : log->records()) {
    if (record.message != "failed to persist WebSocket frame") continue;
    for (const auto& [name, value] : record.fields) {
      if (name == "error") fmt::print("a frame failed: {}\n", value);
    }
    break;
  }
  std::sort(rates.begin(), rates.end());
  fmt::print("median {:.0f} frames/s (min {:.0f}, max {:.0f})\n", rates[rates.size() / 2],
             rates.front(), rates.back());
  return whole ? 0 : 1;
}
