#pragma once

// The parts every engine suite sets up around the engine: a data root with its store, and an
// event loop run by a few threads.

#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tamberlow/traffic_storage/paths.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::test_support {

// A fresh data root under the system temporary folder, removed with everything in it.
class DataRoot {
 public:
  explicit DataRoot(std::string_view label)
      : path_(std::filesystem::temp_directory_path() /
              ("tamberlow-" + std::string(label) + "-" + std::to_string(getpid()) + "-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))) {}
  DataRoot(const DataRoot&) = delete;
  DataRoot& operator=(const DataRoot&) = delete;
  ~DataRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::expected<traffic_storage::Storage, traffic_storage::StorageError> open_storage() const {
    return traffic_storage::Storage::open(traffic_storage::DataPaths::make(path_));
  }

 private:
  std::filesystem::path path_;
};

// An io_context run by `count` threads until stop(), which also comes at destruction.
class LoopThreads {
 public:
  explicit LoopThreads(int count = 4) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;
  ~LoopThreads() { stop(); }

  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  void stop() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

}  // namespace tamberlow::test_support
