#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tamberlow::common {

// Threads for blocking work, up to a maximum: a task that finds no thread free starts one, and
// a thread that finds no task for `idle_time` ends. So an idle owner holds no thread, and a busy
// one starts no thread per task.
class ElasticThreads {
 public:
  using Task = std::move_only_function<void()>;
  static constexpr std::chrono::milliseconds kIdleTime{5000};

  // At least one thread may run, whatever `max_threads` says.
  explicit ElasticThreads(std::size_t max_threads, std::chrono::milliseconds idle_time = kIdleTime);
  // Stops (see stop()).
  ~ElasticThreads();
  ElasticThreads(const ElasticThreads&) = delete;
  ElasticThreads& operator=(const ElasticThreads&) = delete;

  // Runs `task` on one of the threads; false (and the task dropped) once stopped.
  bool post(Task task);
  // Refuses new tasks, then blocks until the queued ones have run and every thread has been
  // joined. Must not be called from one of the threads. Safe to call more than once.
  void stop();
  // Threads running now, busy or waiting for work.
  std::size_t threads() const;
  // Whether the calling thread is one of these.
  bool on_own_thread() const;

 private:
  void work();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_time_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<Task> queue_;
  // Every thread started and not joined yet. One that ended for want of work is joined by the
  // next post() or by stop(), never left detached: its exit (thread-local clean-up included) is
  // over before the owner goes.
  std::list<std::thread> started_;
  std::vector<std::thread::id> ended_ids_;
  // Threads in their work loop.
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

}  // namespace tamberlow::common
