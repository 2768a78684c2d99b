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
#include <vector>

#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_rules/rule.hpp"

namespace tamberlow::traffic_rules {

class RuleSet {
 public:
  RuleSet() = default;
  explicit RuleSet(std::span<const ProxyRule> rules);

  // The enabled rules in execution order.
  std::span<const ProxyRule> rules() const { return rules_; }

  // The rules that apply in the request phase, in execution order; the pointers refer into this
  // set.
  std::vector<const ProxyRule*> request_rules(const MatchContext& request) const;
  // The rules that apply to a response with `status`: statusEquals conditions test the status,
  // the others the request as it arrived.
  std::vector<const ProxyRule*> response_rules(const MatchContext& request,
                                               std::uint16_t status) const;

 private:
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
    // The header name as stored.
    std::string name;
    // Trimmed; lower-cased for the host tests and the method.
    std::string value;
  };
  struct Entry {
    std::size_t first = 0;
    std::size_t count = 0;
    bool on_status = false;
  };

  template <class Holds>
  std::vector<const ProxyRule*> select(Holds&& holds) const;
  bool holds(const Condition& condition, const MatchContext& request,
             std::string_view lower_host) const;

  std::vector<ProxyRule> rules_;
  std::vector<Entry> entries_;
  std::vector<Condition> conditions_;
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
