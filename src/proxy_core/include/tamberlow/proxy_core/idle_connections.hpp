#pragma once

// Client connections waiting for a request, the longest-waiting first. When every connection
// permit is held, the listener closes the one idle the longest to make room for a new client, so
// that idle sockets cannot keep out a client with work.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

namespace tamberlow::proxy_core {

class IdleConnections {
 public:
  struct Entry;

  // One idle spell of a connection; it ends when the mark goes.
  class Mark {
   public:
    Mark(IdleConnections& owner, std::size_t shard, std::uint64_t ticket,
         std::shared_ptr<Entry> entry);
    ~Mark();
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;

   private:
    IdleConnections& owner_;
    std::size_t shard_;
    std::uint64_t ticket_;
    std::shared_ptr<Entry> entry_;
  };

  // `close` runs on `executor` when this connection is chosen while its mark stands; the mark is
  // dropped on `executor` too, before anything `close` touches goes.
  std::unique_ptr<Mark> enter(boost::asio::any_io_executor executor, std::function<void()> close);

  // Closes the connection idle the longest; false when none is idle.
  bool evict_oldest();

 private:
  // Every spell of every connection enters and leaves the list, on all the event loops at once:
  // each thread keeps its spells in a shard of its own, so the loops never wait for each other,
  // and only an eviction looks at them all.
  static constexpr std::size_t kShards = 16;
  struct Shard {
    std::mutex mutex;
    // By ticket, which grows with each spell: the first entry has waited the longest.
    std::map<std::uint64_t, std::shared_ptr<Entry>> entries;
  };

  std::atomic<std::uint64_t> next_ticket_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace tamberlow::proxy_core
