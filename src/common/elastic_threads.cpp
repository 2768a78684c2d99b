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

namespace {

// Takes out of `started` the threads whose ids are in `ended`.
std::vector<std::thread> take_ended(std::list<std::thread>& started,
                                    std::vector<std::thread::id>& ended) {
  std::vector<std::thread> out;
  for (auto it = started.begin(); it != started.end() && !ended.empty();) {
    auto id = std::find(ended.begin(), ended.end(), it->get_id());
    if (id == ended.end()) {
      ++it;
      continue;
    }
    ended.erase(id);
    out.push_back(std::move(*it));
    it = started.erase(it);
  }
  return out;
}

}  // namespace

bool ElasticThreads::post(Task task) {
  std::vector<std::thread> gone;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    queue_.push_back(std::move(task));
    // Each waiting thread takes one task; a task beyond them starts a thread while there is room.
    if (idle_ >= queue_.size()) {
      wake_.notify_one();
    } else if (threads_ < max_threads_) {
      ++threads_;
      started_.emplace_back([this] { work(); });
    }
    gone = take_ended(started_, ended_ids_);
  }
  // These have left their loop and only return; joined outside the lock they need no longer.
  for (auto& thread : gone) thread.join();
  return true;
}

void ElasticThreads::stop() {
  std::list<std::thread> all;
  {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    wake_.notify_all();
    ended_.wait(lock, [&] { return threads_ == 0; });
    all = std::move(started_);
    started_.clear();
    ended_ids_.clear();
  }
  for (auto& thread : all) thread.join();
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
  ended_ids_.push_back(std::this_thread::get_id());
  if (--threads_ == 0) ended_.notify_all();
}

}  // namespace tamberlow::common
