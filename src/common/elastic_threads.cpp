#include "tamberlow/common/elastic_threads.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace tamberlow::common {

namespace {

// The ElasticThreads whose thread this is, if any.
thread_local const ElasticThreads* current_owner = nullptr;

}  // namespace

ElasticThreads::ElasticThreads(std::size_t max_threads, std::chrono::milliseconds idle_time)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), idle_time_(idle_time) {}

ElasticThreads::~ElasticThreads() {
  stop();
}

bool ElasticThreads::post(Task task) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  queue_.push_back(std::move(task));
  // Each waiting thread takes one task; a task beyond them starts a thread while there is room.
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
  } else if (threads_ < max_threads_) {
    ++threads_;
    // Detached: the last thread to end says so under the lock, and stop() waits for that.
    std::thread([this] { work(); }).detach();
  }
  return true;
}

void ElasticThreads::stop() {
  std::unique_lock lock(mutex_);
  stopped_ = true;
  wake_.notify_all();
  ended_.wait(lock, [&] { return threads_ == 0; });
}

std::size_t ElasticThreads::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

bool ElasticThreads::on_own_thread() const {
  return current_owner == this;
}

void ElasticThreads::work() {
  current_owner = this;
  std::unique_lock lock(mutex_);
  while (true) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      // What the task holds goes before the lock is taken again.
      task = nullptr;
      lock.lock();
      continue;
    }
    if (stopped_) break;
    ++idle_;
    const bool woken =
        wake_.wait_for(lock, idle_time_, [&] { return stopped_ || !queue_.empty(); });
    --idle_;
    if (!woken) break;
  }
  current_owner = nullptr;
  // Nothing of this object is touched after the lock is let go: stop() may return then.
  if (--threads_ == 0) ended_.notify_all();
}

}  // namespace tamberlow::common
