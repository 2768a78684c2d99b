#include "tamberlow/traffic_rules/rule_set.hpp"

#include <algorithm>
#include <utility>

#include "tamberlow/common/text.hpp"

namespace tamberlow::traffic_rules {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string trimmed(std::string_view value) {
  return std::string(common::trim_unicode_whitespace(value));
}

}  // namespace

RuleSet::RuleSet(std::span<const ProxyRule> rules) {
  const std::vector<const ProxyRule*> order = ProxyRule::execution_order(rules);
  rules_.reserve(order.size());
  entries_.reserve(order.size());
  for (const ProxyRule* rule : order) {
    rules_.push_back(*rule);
    Entry entry{conditions_.size(), rule->matchers.size(), false};
    for (const MatchCondition& condition : rule->matchers) {
      conditions_.push_back(std::visit(
          Overloaded{
              [](const HostEquals& c) {
                return Condition{Test::HostEquals, 0, {}, common::ascii_lower(trimmed(c.value))};
              },
              [](const HostContains& c) {
                return Condition{Test::HostContains, 0, {}, common::ascii_lower(trimmed(c.value))};
              },
              [](const PathStartsWith& c) {
                return Condition{Test::PathStartsWith, 0, {}, trimmed(c.value)};
              },
              [](const MethodEquals& c) {
                return Condition{Test::MethodEquals, 0, {}, common::ascii_lower(trimmed(c.value))};
              },
              [](const HeaderEquals& c) {
                return Condition{Test::HeaderEquals, 0, c.name, trimmed(c.value)};
              },
              [](const StatusEquals& c) {
                return Condition{Test::StatusEquals, c.value, {}, {}};
              },
              [](const UrlContains& c) {
                return Condition{Test::UrlContains, 0, {}, trimmed(c.value)};
              },
          },
          condition));
      entry.on_status = entry.on_status || conditions_.back().test == Test::StatusEquals;
    }
    entries_.push_back(entry);
  }
}

bool RuleSet::holds(const Condition& condition, const MatchContext& request,
                    std::string_view lower_host) const {
  switch (condition.test) {
    case Test::HostEquals:
      return lower_host == condition.value;
    case Test::HostContains:
      return lower_host.find(condition.value) != std::string_view::npos;
    case Test::PathStartsWith:
      return request.path.starts_with(condition.value);
    case Test::MethodEquals:
      return common::ascii_iequals(request.method, condition.value);
    case Test::HeaderEquals:
      for (const traffic_model::HeaderEntry& header : request.headers) {
        if (common::ascii_iequals(header.name, condition.name)) {
          return header.value == condition.value;
        }
      }
      return false;
    case Test::StatusEquals:
      return false;
    case Test::UrlContains:
      return request.url.find(condition.value) != std::string::npos;
  }
  return false;
}

template <class Holds>
std::vector<const ProxyRule*> RuleSet::select(Holds&& holds) const {
  std::vector<const ProxyRule*> out;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    const auto first = conditions_.begin() + static_cast<std::ptrdiff_t>(entry.first);
    const auto last = first + static_cast<std::ptrdiff_t>(entry.count);
    if (std::all_of(first, last, [&](const Condition& c) { return holds(entry, c); })) {
      out.push_back(&rules_[i]);
    }
  }
  return out;
}

std::vector<const ProxyRule*> RuleSet::request_rules(const MatchContext& request) const {
  const std::string lower_host = common::ascii_lower(request.host);
  return select([&](const Entry& entry, const Condition& c) {
    return !entry.on_status && holds(c, request, lower_host);
  });
}

std::vector<const ProxyRule*> RuleSet::response_rules(const MatchContext& request,
                                                      std::uint16_t status) const {
  const std::string lower_host = common::ascii_lower(request.host);
  return select([&](const Entry&, const Condition& c) {
    if (c.test == Test::StatusEquals) return c.status == status;
    return holds(c, request, lower_host);
  });
}

SharedRules::SharedRules(std::vector<ProxyRule> rules) : list_(std::move(rules)) {
  publish();
}

std::shared_ptr<const RuleSet> SharedRules::snapshot() const {
  std::lock_guard lock(snapshot_mutex_);
  return compiled_;
}

std::vector<ProxyRule> SharedRules::list() const {
  std::lock_guard lock(edit_mutex_);
  return list_;
}

void SharedRules::replace(std::vector<ProxyRule> rules) {
  std::lock_guard lock(edit_mutex_);
  list_ = std::move(rules);
  publish();
}

void SharedRules::upsert(ProxyRule rule) {
  std::lock_guard lock(edit_mutex_);
  auto found =
      std::find_if(list_.begin(), list_.end(), [&](const ProxyRule& r) { return r.id == rule.id; });
  if (found != list_.end()) {
    *found = std::move(rule);
  } else {
    list_.push_back(std::move(rule));
  }
  publish();
}

bool SharedRules::update(ProxyRule rule) {
  std::lock_guard lock(edit_mutex_);
  auto found =
      std::find_if(list_.begin(), list_.end(), [&](const ProxyRule& r) { return r.id == rule.id; });
  if (found == list_.end()) return false;
  *found = std::move(rule);
  publish();
  return true;
}

bool SharedRules::remove(const common::Uuid& id) {
  std::lock_guard lock(edit_mutex_);
  const auto removed = std::erase_if(list_, [&](const ProxyRule& r) { return r.id == id; });
  if (removed == 0) return false;
  publish();
  return true;
}

void SharedRules::publish() {
  std::shared_ptr<const RuleSet> compiled = std::make_shared<const RuleSet>(list_);
  {
    std::lock_guard lock(snapshot_mutex_);
    compiled_.swap(compiled);
  }
  // The old set, when no request holds it any more, is freed here, outside the lock.
}

}  // namespace tamberlow::traffic_rules
