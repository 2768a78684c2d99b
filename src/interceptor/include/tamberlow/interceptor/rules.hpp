#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/json_types.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/common/uuid.hpp"

namespace tamberlow::interceptor {

enum class InterceptorAction { Allow, Block };

enum class InterceptorErrorKind { InvalidRule, NotWaiting, DecisionChannelClosed };

// The interceptor's error: a rule that fails validation, or a decision that found no waiter.
class InterceptorError {
 public:
  static InterceptorError invalid_rule(std::string reason);
  static InterceptorError not_waiting(const common::Uuid& id);
  static InterceptorError decision_channel_closed();

  InterceptorErrorKind kind() const { return kind_; }
  // The validation message of `InvalidRule`, the hyphenated id of `NotWaiting`, else empty.
  const std::string& detail() const { return detail_; }
  // e.g. "invalid interceptor rule: host pattern must not be empty".
  std::string message() const;

  friend bool operator==(const InterceptorError&, const InterceptorError&) = default;

 private:
  InterceptorError(InterceptorErrorKind kind, std::string detail)
      : kind_(kind), detail_(std::move(detail)) {}

  InterceptorErrorKind kind_;
  std::string detail_;
};

// A remembered decision for the requests whose host matches a pattern, optionally narrowed to a
// path prefix and a method.
struct InterceptorRule {
  common::Uuid id;
  std::string name;
  bool enabled = true;
  InterceptorAction action = InterceptorAction::Allow;
  // "*", "*." and a domain, or an exact host name.
  std::string host_pattern;
  std::optional<std::string> path_prefix;
  std::optional<std::string> method;
  common::Timestamp created_at{};
  common::Timestamp updated_at{};

  // The first failed check as `InvalidRule`. Looks at trimmed copies and changes nothing.
  std::expected<void, InterceptorError> validate() const;
  // Whether this rule applies to a request; the action plays no part.
  bool matches(std::string_view request_method, std::string_view host, std::string_view path) const;
  // The enabled rules in the order they are tried: by name as bytes, then by id.
  static std::vector<const InterceptorRule*> execution_order(
      std::span<const InterceptorRule> rules);

  friend bool operator==(const InterceptorRule&, const InterceptorRule&) = default;
};

// Both texts are trimmed, stripped of trailing dots and ASCII-lower-cased before comparing.
bool host_matches(std::string_view pattern, std::string_view host);

// What a rule list makes of one request.
struct RuleVerdict {
  enum class Kind { Allow, Block, Hold };
  Kind kind = Kind::Hold;
  // The blocking rule's name.
  std::string rule_name;

  friend bool operator==(const RuleVerdict&, const RuleVerdict&) = default;
};

// Walks rules already in execution order: the first matching block rule wins over any allow;
// without a block, one matching allow lets the request through; with no match it is held.
RuleVerdict decide(std::span<const InterceptorRule* const> ordered, std::string_view method,
                   std::string_view host, std::string_view path);

inline constexpr auto json_enum(common::json::Tag<InterceptorAction>) {
  namespace j = common::json;
  return j::enumeration("InterceptorAction", j::unit(InterceptorAction::Allow, "allow"),
                        j::unit(InterceptorAction::Block, "block"))
      .with_unit_object();
}

inline constexpr auto json_record(common::json::Tag<InterceptorRule>) {
  namespace j = common::json;
  using R = InterceptorRule;
  return j::record<R>("InterceptorRule", j::required("id", &R::id), j::required("name", &R::name),
                      j::required("enabled", &R::enabled), j::required("action", &R::action),
                      j::required("hostPattern", &R::host_pattern),
                      j::optional("pathPrefix", &R::path_prefix), j::optional("method", &R::method),
                      j::required("createdAt", &R::created_at),
                      j::required("updatedAt", &R::updated_at));
}

}  // namespace tamberlow::interceptor
