#include "tamberlow/common/live_trace.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace tamberlow::common::live_trace {
namespace {

struct Trace {
  std::FILE* file = nullptr;
  std::mutex mutex;
  std::string pending;
};

std::atomic<Trace*> active{nullptr};

void write_out(Trace& trace) {
  std::string text;
  {
    std::lock_guard lock(trace.mutex);
    text.swap(trace.pending);
  }
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), trace.file);
  std::fflush(trace.file);
}

}  // namespace

void install(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) return;
  // Lives as long as the process: the benchmark ends it with a kill.
  auto* trace = new Trace{file, {}, {}};
  active.store(trace, std::memory_order_release);
  std::thread([trace] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      write_out(*trace);
    }
  }).detach();
}

bool enabled() {
  return active.load(std::memory_order_relaxed) != nullptr;
}

void mark(std::string_view stage, std::string_view id) {
  Trace* trace = active.load(std::memory_order_acquire);
  if (trace == nullptr) return;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::lock_guard lock(trace->mutex);
  fmt::format_to(std::back_inserter(trace->pending), "{} {} {}\n", stage, id, us);
}

void mark_batch(std::string_view stage, std::string_view batch_text) {
  if (!enabled()) return;
  static constexpr std::string_view kItem = R"(["e","traffic://exchange",{"id":")";
  constexpr std::size_t kIdLength = 36;
  for (auto at = batch_text.find(kItem); at != std::string_view::npos;
       at = batch_text.find(kItem, at + kItem.size())) {
    const auto id = batch_text.substr(at + kItem.size(), kIdLength);
    if (id.size() == kIdLength) mark(stage, id);
  }
}

}  // namespace tamberlow::common::live_trace
