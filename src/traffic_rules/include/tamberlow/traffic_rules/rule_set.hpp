#pragma once

// The rules a request is matched against. The list the commands edit is compiled, on every
// change, into an immutable set: the enabled rules in execution order with each condition value
// trimmed (and lower-cased where its test ignores case) once. A request takes one reference to
// the current set and uses it for both of its phases, so it copies and sorts nothing and keeps
// its rules while the list changes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_rules/rule.hpp"

namespace tamberlow::traffic_rules {

class RuleMatch;

class RuleSet {
 public:
  RuleSet() = default;
  explicit RuleSet(std::span<const ProxyRule> rules);
  // The conditions view texts of this very object.
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;

  // The enabled rules in execution order.
  std::span<const ProxyRule> rules() const { return rules_; }

  // Tests every condition but statusEquals against the request, once for both phases.
  RuleMatch match(const MatchContext& request) const;
  // match(request).request_rules() and .response_rules(status).
  std::vector<const ProxyRule*> request_rules(const MatchContext& request) const;
  std::vector<const ProxyRule*> response_rules(const MatchContext& request,
                                               std::uint16_t status) const;

 private:
  friend class RuleMatch;

  enum class Test : std::uint8_t {
    HostEquals,
    HostContains,
    PathStartsWith,
    MethodEquals,
    HeaderEquals,
    StatusEquals,
    UrlContains
  };
  struct Condition {
    Test test;
    std::uint16_t status = 0;
    // The header name, lower-cased.
    std::string_view name;
    // Trimmed; lower-cased for the host tests and the method.
    std::string_view value;
    // For the substring tests: which byte classes the value holds (byte_classes), so that a
    // text lacking one of them is refused without a search.
    std::uint64_t classes = 0;
  };
  // The request's texts as the tests read them, computed once per match.
  struct Probe {
    std::string_view lower_host;
    std::uint64_t host_classes;
    std::uint64_t url_classes;
  };
  struct Entry {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    bool on_status = false;
  };

  // The relative cost of a test, cheapest 0.
  static int cost(Test test);
  static bool holds(const Condition& condition, const MatchContext& request, const Probe& probe);

  std::vector<ProxyRule> rules_;
  std::vector<Entry> entries_;
  std::vector<Condition> conditions_;
  // Every condition but statusEquals as (rule, condition) indices, grouped by test in cost
  // order: a pass runs one kind of test after another, which the branch predictor follows, and
  // tries each rule's conditions in the order a walk rule by rule would.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sweep_;
  // The texts the conditions view, one block so that a pass over the set stays in few lines.
  std::string text_;
};

// The rules of one request whose conditions on the request hold; it refers into its set, which
// must outlive it (the request holds the set for its whole exchange).
class RuleMatch {
 public:
  // The rules that apply in the request phase, in execution order: those without a statusEquals.
  std::vector<const ProxyRule*> request_rules() const;
  // The rules that apply to a response with `status`, in execution order.
  std::vector<const ProxyRule*> response_rules(std::uint16_t status) const;

 private:
  friend class RuleSet;
  explicit RuleMatch(const RuleSet& set) : set_(&set) {}

  const RuleSet* set_;
  std::vector<std::uint32_t> candidates_;
};

// The shared rule list in the order the commands show it, beside its compiled set. Thread-safe;
// every change rebuilds the set, so readers only ever take a reference under a short lock.
class SharedRules {
 public:
  SharedRules() : SharedRules(std::vector<ProxyRule>{}) {}
  explicit SharedRules(std::vector<ProxyRule> rules);

  // The set for one request; it stays valid and unchanged whatever happens to the list.
  std::shared_ptr<const RuleSet> snapshot() const;
  std::vector<ProxyRule> list() const;

  void replace(std::vector<ProxyRule> rules);
  // Replaces the first rule with the same id, or appends the rule.
  void upsert(ProxyRule rule);
  // Replaces the first rule with the same id; false, and no change, when there is none.
  bool update(ProxyRule rule);
  // Removes every rule with the id; whether any was there.
  bool remove(const common::Uuid& id);

 private:
  // Rebuilds the set from list_; called with edit_mutex_ held.
  void publish();

  // Held through a whole change, so changes apply one at a time; readers never wait for it.
  mutable std::mutex edit_mutex_;
  std::vector<ProxyRule> list_;
  mutable std::mutex snapshot_mutex_;
  std::shared_ptr<const RuleSet> compiled_;
};

}  // namespace tamberlow::traffic_rules
