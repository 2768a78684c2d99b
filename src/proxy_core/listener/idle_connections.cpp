#include "tamberlow/proxy_core/idle_connections.hpp"

#include <limits>

#include <boost/asio/post.hpp>

namespace tamberlow::proxy_core {

namespace {

// The calling thread's shard: threads take numbers in the order they first enter a list, so
// the event loops, which start together, each get one of their own.
std::size_t thread_shard(std::size_t shards) {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number % shards;
}

}  // namespace

struct IdleConnections::Entry {
  boost::asio::any_io_executor executor;
  // Called and cleared on `executor` only, so a close never runs after its mark went.
  std::function<void()> close;
};

IdleConnections::Mark::Mark(IdleConnections& owner, std::size_t shard, std::uint64_t ticket,
                            std::shared_ptr<Entry> entry)
    : owner_(owner), shard_(shard), ticket_(ticket), entry_(std::move(entry)) {}

IdleConnections::Mark::~Mark() {
  entry_->close = nullptr;
  auto& shard = owner_.shards_[shard_];
  std::lock_guard lock(shard.mutex);
  shard.entries.erase(ticket_);
}

std::unique_ptr<IdleConnections::Mark> IdleConnections::enter(boost::asio::any_io_executor executor,
                                                              std::function<void()> close) {
  auto entry = std::make_shared<Entry>(Entry{std::move(executor), std::move(close)});
  const std::size_t index = thread_shard(kShards);
  const std::uint64_t ticket = next_ticket_.fetch_add(1, std::memory_order_relaxed);
  {
    auto& shard = shards_[index];
    std::lock_guard lock(shard.mutex);
    shard.entries.emplace(ticket, entry);
  }
  return std::make_unique<Mark>(*this, index, ticket, std::move(entry));
}

bool IdleConnections::evict_oldest() {
  std::shared_ptr<Entry> oldest;
  // The shard whose first spell began the earliest; a spell that ends meanwhile only makes
  // another one the oldest, which the next round finds.
  for (;;) {
    std::size_t chosen = kShards;
    std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = 0; i < kShards; ++i) {
      std::lock_guard lock(shards_[i].mutex);
      if (shards_[i].entries.empty()) continue;
      const auto ticket = shards_[i].entries.begin()->first;
      if (ticket < earliest) {
        earliest = ticket;
        chosen = i;
      }
    }
    if (chosen == kShards) return false;
    auto& shard = shards_[chosen];
    std::lock_guard lock(shard.mutex);
    auto found = shard.entries.find(earliest);
    if (found == shard.entries.end()) continue;
    oldest = std::move(found->second);
    shard.entries.erase(found);
    break;
  }
  auto executor = oldest->executor;
  boost::asio::post(executor, [oldest = std::move(oldest)] {
    if (oldest->close) oldest->close();
  });
  return true;
}

}  // namespace tamberlow::proxy_core
