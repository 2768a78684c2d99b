#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/common/json_types.hpp"
#include "tamberlow/common/one_shot.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/interceptor/rules.hpp"

namespace tamberlow::interceptor {

enum class InterceptorDecision { Allow, Block };

// A held request as the interface lists it.
struct PendingRequest {
  common::Uuid id;
  std::string method;
  std::string url;
  std::string host;
  std::string path;
  // The client application named from the User-Agent.
  std::optional<std::string> client;
  std::optional<std::string> user_agent;
  common::Timestamp created_at{};

  friend bool operator==(const PendingRequest&, const PendingRequest&) = default;
};

// How a hold ended without an error.
enum class HoldOutcome { Allow, Block, TimedOut };

// The interceptor shared by the application and the engine: the on/off flag, the rules, and the
// requests held for a decision. Thread-safe.
class InterceptorBroker : public std::enable_shared_from_this<InterceptorBroker> {
 public:
  static constexpr std::chrono::seconds kHoldTimeout{120};

  // The broker with the stored flag and rules; holds end after kHoldTimeout on `clock`'s steady
  // timeline.
  static std::shared_ptr<InterceptorBroker> with_default_timeout(
      bool enabled, std::vector<InterceptorRule> rules, std::shared_ptr<common::Clock> clock);

  InterceptorBroker(const InterceptorBroker&) = delete;
  InterceptorBroker& operator=(const InterceptorBroker&) = delete;
  ~InterceptorBroker();

  bool enabled() const;
  void set_enabled(bool enabled);
  std::vector<InterceptorRule> rules() const;
  // Replaces the whole list. Requests already held are not decided again.
  void set_rules(std::vector<InterceptorRule> rules);
  // What the rules make of a request; nothing while the interceptor is off.
  std::optional<RuleVerdict> evaluate(std::string_view method, std::string_view host,
                                      std::string_view path) const;

  // Lists `request` and waits for its decision, at most kHoldTimeout. A closed decision channel
  // is `DecisionChannelClosed`; a cancelled wait throws operation_aborted. The entry leaves the
  // list on every way out, a cancelled or destroyed wait included. The wait keeps the broker
  // alive.
  boost::asio::awaitable<std::expected<HoldOutcome, InterceptorError>> hold(PendingRequest request);

  std::optional<PendingRequest> pending(const common::Uuid& id) const;
  // Oldest first.
  std::vector<PendingRequest> list_paused() const;
  // `NotWaiting` when the request is not held (any more); `DecisionChannelClosed` when its wait
  // ended before the decision reached it.
  std::expected<void, InterceptorError> resolve(const common::Uuid& id,
                                                InterceptorDecision decision);
  // Gives every held request `decision`; returns how many were held.
  std::size_t release_all(InterceptorDecision decision);

 private:
  struct Held {
    PendingRequest request;
    common::OneShotSender<InterceptorDecision> sender;
    // Tells this hold's entry from a later one under the same id.
    std::uint64_t serial = 0;
  };
  class PendingGuard;

  InterceptorBroker(bool enabled, std::vector<InterceptorRule> rules,
                    std::shared_ptr<common::Clock> clock);
  // Removes the hold's entry if it is still there; true when it was.
  bool remove(const common::Uuid& id, std::uint64_t serial);

  std::shared_ptr<common::Clock> clock_;

  // Taken only for a flag store, a list swap or one evaluation; never across a wait.
  mutable std::shared_mutex state_mutex_;
  bool enabled_;
  std::vector<InterceptorRule> rules_;
  // Points into rules_, kept beside it because every request walks it while the gate is on.
  std::vector<const InterceptorRule*> order_;

  // Taken for one insert, removal or copy; never across a wait or a send.
  mutable std::mutex held_mutex_;
  // Keyed by version 7 ids, so equal creation times list in the order they were held.
  std::map<common::Uuid, Held> held_;
  std::atomic<std::uint64_t> next_serial_{0};
};

inline constexpr auto json_record(common::json::Tag<PendingRequest>) {
  namespace j = common::json;
  using R = PendingRequest;
  return j::record<R>("PendingRequest", j::required("id", &R::id),
                      j::required("method", &R::method), j::required("url", &R::url),
                      j::required("host", &R::host), j::required("path", &R::path),
                      j::optional("client", &R::client), j::optional("userAgent", &R::user_agent),
                      j::required("createdAt", &R::created_at));
}

}  // namespace tamberlow::interceptor
