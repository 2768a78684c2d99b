#pragma once

// The scripts' shared state as the engine keeps it: one value in memory, read by every chain,
// and its stored copy, which the next start loads.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tamberlow/common/blocking_pool.hpp"
#include "tamberlow/proxy_core/engine.hpp"

namespace tamberlow::proxy_core {

// Replaces the value a chain changed and stores it. One write runs at a time, on the blocking
// pool, and stores what memory holds when it starts; a change that arrives meanwhile is written
// by one more write once the running one ends, so a burst of changes costs few writes and the
// stored value always ends equal to memory.
class ScriptStateWriter : public std::enable_shared_from_this<ScriptStateWriter> {
 public:
  using Save = std::function<std::expected<void, std::string>(const nlohmann::json&)>;

  // The writes run as tasks of `executor`, each holding one count of `tasks` (which shutdown
  // waits for); `blocking` runs `save`.
  ScriptStateWriter(std::shared_ptr<SharedValue<nlohmann::json>> state, Save save,
                    boost::asio::any_io_executor executor,
                    std::shared_ptr<common::BlockingPool> blocking,
                    std::shared_ptr<std::atomic<std::uint32_t>> tasks);

  // Replaces the held value unless it already equals `value`, and then has it stored. A failed
  // write is logged; memory keeps the new value.
  void apply(nlohmann::json value);

 private:
  boost::asio::awaitable<void> write_until_current();

  std::shared_ptr<SharedValue<nlohmann::json>> state_;
  Save save_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<common::BlockingPool> blocking_;
  std::shared_ptr<std::atomic<std::uint32_t>> tasks_;
  std::mutex mutex_;
  bool writing_ = false;
  bool changed_while_writing_ = false;
};

}  // namespace tamberlow::proxy_core
