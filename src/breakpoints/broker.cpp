#include "tamberlow/breakpoints/broker.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace tamberlow::breakpoints {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The list with its execution order, computed once per change: should_pause is asked several
// times for every request.
struct BreakpointBroker::RuleSet {
  explicit RuleSet(std::vector<BreakpointRule> given)
      : rules(std::move(given)), order(BreakpointRule::execution_order(rules)) {}
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;

  const std::vector<BreakpointRule> rules;
  // Points into `rules`, which never changes.
  const std::vector<const BreakpointRule*> order;
};

BreakpointBroker::BreakpointBroker(std::vector<BreakpointRule> rules,
                                   std::shared_ptr<common::Clock> clock,
                                   std::chrono::nanoseconds timeout)
    : clock_(clock ? std::move(clock) : std::make_shared<common::SystemClock>()),
      timeout_(timeout),
      rules_(std::make_shared<const RuleSet>(std::move(rules))) {}

std::shared_ptr<BreakpointBroker> BreakpointBroker::with_default_timeout(
    std::vector<BreakpointRule> rules, std::shared_ptr<common::Clock> clock) {
  return std::make_shared<BreakpointBroker>(std::move(rules), std::move(clock), kDefaultTimeout);
}

void BreakpointBroker::set_rules(std::vector<BreakpointRule> rules) {
  auto next = std::make_shared<const RuleSet>(std::move(rules));
  std::lock_guard lock(rules_mutex_);
  // The old set is freed by its last reader, outside this lock when readers still hold it.
  rules_.swap(next);
}

std::vector<BreakpointRule> BreakpointBroker::rules() const {
  std::shared_ptr<const RuleSet> current;
  {
    std::lock_guard lock(rules_mutex_);
    current = rules_;
  }
  return current->rules;
}

bool BreakpointBroker::should_pause(BreakpointPhase phase, std::string_view method,
                                    std::string_view url) const {
  std::shared_ptr<const RuleSet> current;
  {
    std::lock_guard lock(rules_mutex_);
    current = rules_;
  }
  return std::any_of(current->order.begin(), current->order.end(),
                     [&](const BreakpointRule* rule) { return rule->matches(phase, method, url); });
}

asio::awaitable<std::expected<PauseOutcome, BreakpointError>> BreakpointBroker::pause(
    PausedBreakpoint paused) {
  // A cancelled pause (its client went away) must still run to its end here, not throw at
  // the next wait; the canceller ignores what it returns.
  co_await asio::this_coro::throw_if_cancelled(false);

  auto [sender, receiver] = common::make_one_shot<BreakpointDecision>();
  const common::Uuid id = paused.id;
  std::uint64_t serial = 0;
  // An entry replaced under the same id is destroyed outside the lock; its unsent sender
  // tells its own waiter that the channel closed.
  std::map<common::Uuid, PendingBreakpoint>::node_type replaced;
  {
    std::lock_guard lock(pending_mutex_);
    serial = next_serial_++;
    replaced = pending_.extract(id);
    pending_.emplace(id, PendingBreakpoint{std::move(paused), std::move(sender), serial});
  }
  replaced = {};
  const PendingGuard guard(*this, id, serial);

  const auto now = clock_->steady_now();
  const bool has_deadline = timeout_ <= std::chrono::steady_clock::time_point::max() - now;
  bool deadline_passed = false;
  if (has_deadline) {
    auto decided = receiver.wait();
    auto deadline = clock_->sleep_for(timeout_);
    auto first = co_await (std::move(decided) || std::move(deadline));
    deadline_passed = first.index() == 1;
  } else {
    co_await receiver.wait();
  }
  // Looked at whoever won: a decision sent as the deadline passed is still the outcome.
  if (auto decision = receiver.try_receive()) {
    co_return PauseOutcome{std::move(*decision), false};
  }
  if (deadline_passed) co_return PauseOutcome{BreakpointDecision{}, true};
  co_return std::unexpected(BreakpointError::channel_closed());
}

std::expected<void, BreakpointError> BreakpointBroker::resolve(const common::Uuid& id,
                                                               BreakpointDecision decision) {
  std::map<common::Uuid, PendingBreakpoint>::node_type entry;
  {
    std::lock_guard lock(pending_mutex_);
    entry = pending_.extract(id);
  }
  if (entry.empty()) return std::unexpected(BreakpointError::not_paused(id));
  if (!entry.mapped().sender.send(std::move(decision))) {
    return std::unexpected(BreakpointError::channel_closed());
  }
  return {};
}

std::vector<PausedBreakpoint> BreakpointBroker::list_paused() const {
  std::vector<PausedBreakpoint> out;
  std::lock_guard lock(pending_mutex_);
  out.reserve(pending_.size());
  for (const auto& [id, entry] : pending_) out.push_back(entry.paused);
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
  return out;
}

void BreakpointBroker::forget(const common::Uuid& id, std::uint64_t serial) {
  std::map<common::Uuid, PendingBreakpoint>::node_type entry;
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(id);
  if (it != pending_.end() && it->second.serial == serial) entry = pending_.extract(it);
}

}  // namespace tamberlow::breakpoints
