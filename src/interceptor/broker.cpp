#include "tamberlow/interceptor/broker.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

namespace tamberlow::interceptor {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

HoldOutcome outcome_of(InterceptorDecision decision) {
  return decision == InterceptorDecision::Allow ? HoldOutcome::Allow : HoldOutcome::Block;
}

}  // namespace

// Lives in the waiting coroutine's frame, so that every way out of the wait (a decision, the
// deadline, a cancellation, the frame's destruction) takes the entry off the list.
class InterceptorBroker::PendingGuard {
 public:
  PendingGuard(InterceptorBroker& broker, const common::Uuid& id, std::uint64_t serial)
      : broker_(broker), id_(id), serial_(serial) {}
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  ~PendingGuard() { broker_.remove(id_, serial_); }

 private:
  InterceptorBroker& broker_;
  common::Uuid id_;
  std::uint64_t serial_;
};

std::shared_ptr<InterceptorBroker> InterceptorBroker::with_default_timeout(
    bool enabled, std::vector<InterceptorRule> rules, std::shared_ptr<common::Clock> clock) {
  return std::shared_ptr<InterceptorBroker>(
      new InterceptorBroker(enabled, std::move(rules), std::move(clock)));
}

InterceptorBroker::InterceptorBroker(bool enabled, std::vector<InterceptorRule> rules,
                                     std::shared_ptr<common::Clock> clock)
    : clock_(std::move(clock)), enabled_(enabled), rules_(std::move(rules)) {
  order_ = InterceptorRule::execution_order(rules_);
}

InterceptorBroker::~InterceptorBroker() = default;

bool InterceptorBroker::enabled() const {
  std::shared_lock lock(state_mutex_);
  return enabled_;
}

void InterceptorBroker::set_enabled(bool enabled) {
  std::unique_lock lock(state_mutex_);
  enabled_ = enabled;
}

std::vector<InterceptorRule> InterceptorBroker::rules() const {
  std::shared_lock lock(state_mutex_);
  return rules_;
}

void InterceptorBroker::set_rules(std::vector<InterceptorRule> rules) {
  // Moving a vector keeps its elements where they are, so the order stays valid after the swap.
  auto order = InterceptorRule::execution_order(rules);
  {
    std::unique_lock lock(state_mutex_);
    rules_.swap(rules);
    order_.swap(order);
  }
}

std::optional<RuleVerdict> InterceptorBroker::evaluate(std::string_view method,
                                                       std::string_view host,
                                                       std::string_view path) const {
  std::shared_lock lock(state_mutex_);
  if (!enabled_) return std::nullopt;
  return decide(order_, method, host, path);
}

asio::awaitable<std::expected<HoldOutcome, InterceptorError>> InterceptorBroker::hold(
    PendingRequest request) {
  auto self = shared_from_this();
  const common::Uuid id = request.id;
  const std::uint64_t serial = next_serial_.fetch_add(1, std::memory_order_relaxed);
  auto [sender, receiver] = common::make_one_shot<InterceptorDecision>();
  {
    decltype(held_)::node_type replaced;
    std::lock_guard lock(held_mutex_);
    // A replaced entry's sender closes its channel when `replaced` ends, after the unlock.
    replaced = held_.extract(id);
    held_.emplace(id, Held{std::move(request), std::move(sender), serial});
  }
  PendingGuard guard(*this, id, serial);

  auto first = co_await (receiver.wait() || clock_->sleep_for(kHoldTimeout));
  // A cancelled wait (the client went away) ends like any cancelled operation, so it is never
  // mistaken for a closed channel or a time-out.
  auto cancel = co_await asio::this_coro::cancellation_state;
  if (cancel.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  // A decision already there counts, even when the deadline passed at the same moment.
  if (auto decision = receiver.try_receive()) co_return outcome_of(*decision);
  if (first.index() == 0) co_return std::unexpected(InterceptorError::decision_channel_closed());

  // The deadline passed. An entry still listed times out; one already taken by a resolver is
  // about to get its decision, which is then the outcome.
  if (remove(id, serial)) co_return HoldOutcome::TimedOut;
  co_await receiver.wait();
  if (auto decision = receiver.try_receive()) co_return outcome_of(*decision);
  co_return std::unexpected(InterceptorError::decision_channel_closed());
}

bool InterceptorBroker::remove(const common::Uuid& id, std::uint64_t serial) {
  decltype(held_)::node_type removed;
  std::lock_guard lock(held_mutex_);
  auto it = held_.find(id);
  // A later hold under the same id replaced this one's entry: that entry is not ours.
  if (it == held_.end() || it->second.serial != serial) return false;
  removed = held_.extract(it);
  return true;
}

std::optional<PendingRequest> InterceptorBroker::pending(const common::Uuid& id) const {
  std::lock_guard lock(held_mutex_);
  auto it = held_.find(id);
  if (it == held_.end()) return std::nullopt;
  return it->second.request;
}

std::vector<PendingRequest> InterceptorBroker::list_paused() const {
  std::vector<PendingRequest> out;
  {
    std::lock_guard lock(held_mutex_);
    out.reserve(held_.size());
    for (const auto& [id, entry] : held_) out.push_back(entry.request);
  }
  std::ranges::stable_sort(out, {}, &PendingRequest::created_at);
  return out;
}

std::expected<void, InterceptorError> InterceptorBroker::resolve(const common::Uuid& id,
                                                                 InterceptorDecision decision) {
  decltype(held_)::node_type taken;
  {
    std::lock_guard lock(held_mutex_);
    taken = held_.extract(id);
  }
  if (taken.empty()) return std::unexpected(InterceptorError::not_waiting(id));
  if (!taken.mapped().sender.send(decision))
    return std::unexpected(InterceptorError::decision_channel_closed());
  return {};
}

std::size_t InterceptorBroker::release_all(InterceptorDecision decision) {
  decltype(held_) taken;
  {
    std::lock_guard lock(held_mutex_);
    taken.swap(held_);
  }
  // A waiter that is gone already is passed over.
  for (auto& [id, entry] : taken) entry.sender.send(decision);
  return taken.size();
}

}  // namespace tamberlow::interceptor
