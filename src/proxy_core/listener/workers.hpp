#pragma once

// The engine's event loops: one per thread, each owning the connections it accepted from accept
// to close, with an upstream client (and so a connection pool) of its own. Nothing a connection
// does hands work to another loop; only the store and the blocking pool are other threads.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tamberlow/proxy_core/upstream.hpp"

namespace tamberlow::proxy_core {

class EngineWorkers {
 public:
  // The loops exist but do not run until start().
  explicit EngineWorkers(std::size_t count);
  // Stops and joins the loops if stop() was not called.
  ~EngineWorkers();
  EngineWorkers(const EngineWorkers&) = delete;
  EngineWorkers& operator=(const EngineWorkers&) = delete;

  std::size_t size() const { return workers_.size(); }
  boost::asio::any_io_executor executor(std::size_t index) const;
  // The loop for the next accepted connection, in turn.
  boost::asio::any_io_executor next();

  // Gives each loop a client sharing `prototype`'s TLS contexts and resolver with pools of its
  // own, then starts the threads.
  void start(const UpstreamClient& prototype);

  // The upstream client of the loop running the calling thread, if it is one of these loops.
  const UpstreamClient* current_upstream() const;

  // Ends the loops, joins their threads and destroys what their loops still held (the tasks of
  // connections cut at shutdown and idle pooled connections). Blocking; never call it from one
  // of the loops. Safe to call more than once.
  void stop();
  // Ends the loops and joins their threads, but keeps the loops and what they hold for the rest
  // of the process: work outside them (a save the store still runs) may yet hand them a
  // completion, which a destroyed loop would take into freed memory. Blocking, like stop().
  void abandon();

 private:
  struct Worker {
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::optional<UpstreamClient> upstream;
    std::thread thread;
  };

  // Stops the loops and joins their threads.
  void halt();

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> turn_{0};
  bool stopped_ = false;
};

}  // namespace tamberlow::proxy_core
