#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tamberlow/breakpoints/error.hpp"
#include "tamberlow/breakpoints/records.hpp"
#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/one_shot.hpp"
#include "tamberlow/common/uuid.hpp"

namespace tamberlow::breakpoints {

// How a pause ended without failing. After a time-out the decision is the empty one.
struct PauseOutcome {
  BreakpointDecision decision;
  bool timed_out = false;

  friend bool operator==(const PauseOutcome&, const PauseOutcome&) = default;
};

// The meeting point of paused messages and the user's decisions, and the holder of the
// breakpoint rules. Thread-safe; shared by the application, the engine and the commands.
class BreakpointBroker {
 public:
  static constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(120);

  // `clock` times the pauses; null means the system clock.
  explicit BreakpointBroker(std::vector<BreakpointRule> rules = {},
                            std::shared_ptr<common::Clock> clock = nullptr,
                            std::chrono::nanoseconds timeout = kDefaultTimeout);
  static std::shared_ptr<BreakpointBroker> with_default_timeout(
      std::vector<BreakpointRule> rules, std::shared_ptr<common::Clock> clock = nullptr);

  BreakpointBroker(const BreakpointBroker&) = delete;
  BreakpointBroker& operator=(const BreakpointBroker&) = delete;

  // Replaces the whole list; a pause already waiting is not affected.
  void set_rules(std::vector<BreakpointRule> rules);
  // A copy of the list, in the order it was given.
  std::vector<BreakpointRule> rules() const;
  // True at the first rule in execution order that matches.
  bool should_pause(BreakpointPhase phase, std::string_view method, std::string_view url) const;

  // Lists `paused` under its id and waits for a decision until the time-out. Ends with the
  // decision, with the empty decision and `timed_out` after the time-out, or with ChannelClosed
  // when the entry was replaced by another pause of the same id. However the wait ends (also
  // when the awaiting task is cancelled or destroyed) the entry is gone afterwards. A decision
  // sent as the time-out passes still counts.
  boost::asio::awaitable<std::expected<PauseOutcome, BreakpointError>> pause(
      PausedBreakpoint paused);
  // Takes the entry off the list, then hands the decision to its waiter: NotPaused without an
  // entry, ChannelClosed when the waiter ended before the decision reached it.
  std::expected<void, BreakpointError> resolve(const common::Uuid& id, BreakpointDecision decision);
  // Copies of the paused messages, oldest first.
  std::vector<PausedBreakpoint> list_paused() const;

 private:
  struct RuleSet;
  struct PendingBreakpoint {
    PausedBreakpoint paused;
    common::OneShotSender<BreakpointDecision> sender;
    // Tells this pause from a later one under the same id.
    std::uint64_t serial = 0;
  };
  friend class PendingGuard;

  // Removes the entry of `id` if it is still the one of pause `serial`.
  void forget(const common::Uuid& id, std::uint64_t serial);

  std::shared_ptr<common::Clock> clock_;
  const std::chrono::nanoseconds timeout_;

  mutable std::mutex pending_mutex_;
  std::map<common::Uuid, PendingBreakpoint> pending_;
  std::uint64_t next_serial_ = 0;

  // An immutable snapshot swapped whole: readers copy the pointer under the lock and never wait
  // for a writer beyond that.
  mutable std::mutex rules_mutex_;
  std::shared_ptr<const RuleSet> rules_;
};

// Lives in the frame of a waiting pause; its end takes that pause's entry off the list.
class PendingGuard {
 public:
  PendingGuard(BreakpointBroker& broker, common::Uuid id, std::uint64_t serial)
      : broker_(broker), id_(id), serial_(serial) {}
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  ~PendingGuard() { broker_.forget(id_, serial_); }

 private:
  // The broker outlives every pause it runs.
  BreakpointBroker& broker_;
  common::Uuid id_;
  std::uint64_t serial_;
};

}  // namespace tamberlow::breakpoints
