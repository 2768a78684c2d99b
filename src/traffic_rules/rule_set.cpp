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

// Whether `text` equals `lower`, already lower-case, ignoring ASCII case; inline because it is
// the inner loop of a pass over the set.
bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c) != lower[i]) return false;
  }
  return true;
}

// Each byte's class is its low six bits: a text that contains another holds every class of it.
std::uint64_t byte_classes(std::string_view text) {
  std::uint64_t classes = 0;
  for (const char c : text) classes |= std::uint64_t{1} << (static_cast<unsigned char>(c) & 63u);
  return classes;
}

}  // namespace

int RuleSet::cost(Test test) {
  switch (test) {
    case Test::MethodEquals:
      return 0;
    case Test::HostEquals:
      return 1;
    case Test::PathStartsWith:
      return 2;
    case Test::HostContains:
      return 3;
    case Test::UrlContains:
      return 4;
    case Test::HeaderEquals:
      return 5;
    case Test::StatusEquals:
      // Holds in the request pass whatever its value; the status is tested later.
      return 6;
  }
  return 6;
}

RuleSet::RuleSet(std::span<const ProxyRule> rules) {
  const std::vector<const ProxyRule*> order = ProxyRule::execution_order(rules);
  rules_.reserve(order.size());
  entries_.reserve(order.size());
  // Texts first, as offsets into text_, then views once text_ no longer moves.
  struct Pending {
    Test test;
    std::uint16_t status;
    std::size_t name_at, name_size, value_at, value_size;
  };
  std::vector<Pending> pending;
  const auto keep = [&](std::string_view text) {
    const std::size_t at = text_.size();
    text_.append(text);
    return at;
  };
  const auto add = [&](Test test, std::uint16_t status, std::string_view name,
                       const std::string& value) {
    pending.push_back({test, status, keep(name), name.size(), keep(value), value.size()});
  };
  for (const ProxyRule* rule : order) {
    rules_.push_back(*rule);
    Entry entry{static_cast<std::uint32_t>(pending.size()),
                static_cast<std::uint32_t>(rule->matchers.size()), false};
    for (const MatchCondition& condition : rule->matchers) {
      std::visit(
          Overloaded{
              [&](const HostEquals& c) {
                add(Test::HostEquals, 0, {}, common::ascii_lower(trimmed(c.value)));
              },
              [&](const HostContains& c) {
                add(Test::HostContains, 0, {}, common::ascii_lower(trimmed(c.value)));
              },
              [&](const PathStartsWith& c) { add(Test::PathStartsWith, 0, {}, trimmed(c.value)); },
              [&](const MethodEquals& c) {
                add(Test::MethodEquals, 0, {}, common::ascii_lower(trimmed(c.value)));
              },
              [&](const HeaderEquals& c) {
                add(Test::HeaderEquals, 0, common::ascii_lower(c.name), trimmed(c.value));
              },
              [&](const StatusEquals& c) {
                add(Test::StatusEquals, c.value, {}, {});
                entry.on_status = true;
              },
              [&](const UrlContains& c) { add(Test::UrlContains, 0, {}, trimmed(c.value)); },
          },
          condition);
    }
    // The tests have no side effects, so the order in which one rule's conditions are tried
    // cannot change whether it applies: the cheap ones go first.
    std::stable_sort(
        pending.begin() + entry.first, pending.end(),
        [](const Pending& a, const Pending& b) { return cost(a.test) < cost(b.test); });
    entries_.push_back(entry);
  }
  const std::string_view text(text_);
  conditions_.reserve(pending.size());
  for (const Pending& p : pending) {
    const std::string_view value = text.substr(p.value_at, p.value_size);
    const bool substring = p.test == Test::HostContains || p.test == Test::UrlContains;
    conditions_.push_back(Condition{p.test, p.status, text.substr(p.name_at, p.name_size), value,
                                    substring ? byte_classes(value) : 0});
  }
  for (std::uint32_t rule = 0; rule < entries_.size(); ++rule) {
    const Entry& entry = entries_[rule];
    for (std::uint32_t c = entry.first; c < entry.first + entry.count; ++c) {
      if (conditions_[c].test != Test::StatusEquals) sweep_.emplace_back(rule, c);
    }
  }
  std::stable_sort(sweep_.begin(), sweep_.end(), [&](const auto& a, const auto& b) {
    return cost(conditions_[a.second].test) < cost(conditions_[b.second].test);
  });
}

// Inlined into match's sweep: a call per condition took a quarter of a match over 1,000 rules.
[[gnu::always_inline]] inline bool RuleSet::holds(const Condition& condition,
                                                  const MatchContext& request, const Probe& probe) {
  switch (condition.test) {
    case Test::HostEquals:
      return probe.lower_host == condition.value;
    case Test::HostContains:
      return (condition.classes & ~probe.host_classes) == 0 &&
             probe.lower_host.find(condition.value) != std::string_view::npos;
    case Test::PathStartsWith:
      return request.path.starts_with(condition.value);
    case Test::MethodEquals:
      return equals_lower(request.method, condition.value);
    case Test::HeaderEquals:
      for (const traffic_model::HeaderEntry& header : request.headers) {
        if (equals_lower(header.name, condition.name)) {
          return header.value == condition.value;
        }
      }
      return false;
    case Test::StatusEquals:
      // Left to the response phase.
      return true;
    case Test::UrlContains:
      return (condition.classes & ~probe.url_classes) == 0 &&
             request.url.find(condition.value) != std::string::npos;
  }
  return false;
}

RuleMatch RuleSet::match(const MatchContext& request) const {
  RuleMatch out(*this);
  const std::string lower_host = common::ascii_lower(request.host);
  const Probe probe{lower_host, byte_classes(lower_host), byte_classes(request.url)};
  std::vector<std::uint8_t> alive(entries_.size(), 1);
  for (const auto& [rule, condition] : sweep_) {
    if (alive[rule] && !holds(conditions_[condition], request, probe)) alive[rule] = 0;
  }
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    if (alive[i]) out.candidates_.push_back(i);
  }
  return out;
}

std::vector<const ProxyRule*> RuleSet::request_rules(const MatchContext& request) const {
  return match(request).request_rules();
}

std::vector<const ProxyRule*> RuleSet::response_rules(const MatchContext& request,
                                                      std::uint16_t status) const {
  return match(request).response_rules(status);
}

std::vector<const ProxyRule*> RuleMatch::request_rules() const {
  std::vector<const ProxyRule*> out;
  for (std::uint32_t i : candidates_) {
    if (!set_->entries_[i].on_status) out.push_back(&set_->rules_[i]);
  }
  return out;
}

std::vector<const ProxyRule*> RuleMatch::response_rules(std::uint16_t status) const {
  std::vector<const ProxyRule*> out;
  for (std::uint32_t i : candidates_) {
    const RuleSet::Entry& entry = set_->entries_[i];
    const RuleSet::Condition* first = set_->conditions_.data() + entry.first;
    const RuleSet::Condition* last = first + entry.count;
    if (!entry.on_status || std::all_of(first, last, [&](const RuleSet::Condition& c) {
          return c.test != RuleSet::Test::StatusEquals || c.status == status;
        })) {
      out.push_back(&set_->rules_[i]);
    }
  }
  return out;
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
