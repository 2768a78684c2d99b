#include "tamberlow/proxy_core/idle_connections.hpp"

#include <boost/asio/post.hpp>

namespace tamberlow::proxy_core {

struct IdleConnections::Entry {
  boost::asio::any_io_executor executor;
  // Called and cleared on `executor` only, so a close never runs after its mark went.
  std::function<void()> close;
};

IdleConnections::Mark::Mark(IdleConnections& owner, std::uint64_t ticket,
                            std::shared_ptr<Entry> entry)
    : owner_(owner), ticket_(ticket), entry_(std::move(entry)) {}

IdleConnections::Mark::~Mark() {
  entry_->close = nullptr;
  std::lock_guard lock(owner_.mutex_);
  owner_.entries_.erase(ticket_);
}

std::unique_ptr<IdleConnections::Mark> IdleConnections::enter(boost::asio::any_io_executor executor,
                                                              std::function<void()> close) {
  auto entry = std::make_shared<Entry>(Entry{std::move(executor), std::move(close)});
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = next_ticket_++;
    entries_.emplace(ticket, entry);
  }
  return std::make_unique<Mark>(*this, ticket, std::move(entry));
}

bool IdleConnections::evict_oldest() {
  std::shared_ptr<Entry> oldest;
  {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return false;
    auto first = entries_.begin();
    oldest = std::move(first->second);
    entries_.erase(first);
  }
  auto executor = oldest->executor;
  boost::asio::post(executor, [oldest = std::move(oldest)] {
    if (oldest->close) oldest->close();
  });
  return true;
}

}  // namespace tamberlow::proxy_core
