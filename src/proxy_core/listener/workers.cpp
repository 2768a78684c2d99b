#include "listener/workers.hpp"

#include <malloc.h>

#include <algorithm>
#include <mutex>

#include "tamberlow/proxy_core/engine.hpp"

namespace tamberlow::proxy_core {

namespace {

struct ThreadWorker {
  const EngineWorkers* owner = nullptr;
  const UpstreamClient* upstream = nullptr;
};

thread_local ThreadWorker t_worker;

// The C library gives each thread that allocates an arena of its own, up to eight per core, and
// an arena keeps the memory it once held. The blocking pool's threads take their turns, so in a
// long capture nearly each of them came to hold an arena, and resident memory kept rising with
// the exchanges recorded. A bound of a few arenas past one per loop keeps the loops from waiting
// on each other's allocations and the footprint flat. The setting is the process's; it only
// steers threads that have not allocated yet, and a later engine may raise it again.
void bound_allocator_arenas(std::size_t loops) {
#ifdef M_ARENA_MAX
  mallopt(M_ARENA_MAX, static_cast<int>(loops + kSpareArenas));
#endif
}

}  // namespace

std::size_t default_worker_count() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxWorkers);
}

EngineWorkers::EngineWorkers(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  bound_allocator_arenas(count);
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto worker = std::make_unique<Worker>();
    worker->work.emplace(worker->io.get_executor());
    workers_.push_back(std::move(worker));
  }
}

EngineWorkers::~EngineWorkers() {
  stop();
}

boost::asio::any_io_executor EngineWorkers::executor(std::size_t index) const {
  return workers_.at(index)->io.get_executor();
}

boost::asio::any_io_executor EngineWorkers::next() {
  const auto index = turn_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return workers_[index]->io.get_executor();
}

void EngineWorkers::start(const UpstreamClient& prototype) {
  for (auto& worker : workers_) {
    worker->upstream.emplace(prototype.on_executor(worker->io.get_executor()));
    worker->thread = std::thread([this, raw = worker.get()] {
      t_worker = ThreadWorker{this, &*raw->upstream};
      raw->io.run();
      t_worker = ThreadWorker{};
    });
  }
}

const UpstreamClient* EngineWorkers::current_upstream() const {
  return t_worker.owner == this ? t_worker.upstream : nullptr;
}

const UpstreamClient& EngineShared::upstream_here() const {
  if (workers) {
    if (const auto* own = workers->current_upstream()) return *own;
  }
  return *upstream;
}

void EngineWorkers::halt() {
  for (auto& worker : workers_) {
    worker->work.reset();
    worker->io.stop();
  }
  for (auto& worker : workers_) {
    if (!worker->thread.joinable()) continue;
    // The engine's last holder may let go on a loop's own thread, when its task ends there.
    if (worker->thread.get_id() == std::this_thread::get_id()) {
      worker->thread.detach();
    } else {
      worker->thread.join();
    }
  }
}

void EngineWorkers::stop() {
  if (stopped_) return;
  stopped_ = true;
  halt();
  // The loops' leftover tasks go first: they may hold pooled connections, whose sockets belong
  // to the loop, and they hold the engine's shared state.
  for (auto& worker : workers_) {
    worker->upstream.reset();
    worker.reset();
  }
  workers_.clear();
}

void EngineWorkers::abandon() {
  if (stopped_) return;
  stopped_ = true;
  halt();
  // Reachable from here, they are kept, not leaked.
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<Worker>>();
  std::lock_guard lock(mutex);
  for (auto& worker : workers_) kept->push_back(std::move(worker));
  workers_.clear();
}

}  // namespace tamberlow::proxy_core
