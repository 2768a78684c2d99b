#pragma once

// The proxy rule records, their validation and the pieces both rule phases share: the execution
// order, the test of one condition and the header lookup of the rule answers.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tamberlow/common/time.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_model/exchange.hpp"

namespace tamberlow::traffic_rules {

// The request facts that conditions test, taken once per request before any rule, script or
// breakpoint changes it, so both phases see the request as it arrived.
struct MatchContext {
  std::string method;
  // Scheme, authority, path and query.
  std::string url;
  // ASCII lower-case, without IPv6 brackets or trailing dots.
  std::string host;
  // Without the query.
  std::string path;
  // The values of one name in arrival order.
  std::vector<traffic_model::HeaderEntry> headers;
};

struct HostEquals {
  std::string value;
  friend bool operator==(const HostEquals&, const HostEquals&) = default;
};
struct HostContains {
  std::string value;
  friend bool operator==(const HostContains&, const HostContains&) = default;
};
struct PathStartsWith {
  std::string value;
  friend bool operator==(const PathStartsWith&, const PathStartsWith&) = default;
};
struct MethodEquals {
  std::string value;
  friend bool operator==(const MethodEquals&, const MethodEquals&) = default;
};
struct HeaderEquals {
  std::string name;
  std::string value;
  friend bool operator==(const HeaderEquals&, const HeaderEquals&) = default;
};
// Tested only against the response status.
struct StatusEquals {
  std::uint16_t value = 0;
  friend bool operator==(const StatusEquals&, const StatusEquals&) = default;
};
struct UrlContains {
  std::string value;
  friend bool operator==(const UrlContains&, const UrlContains&) = default;
};

// One condition of a rule; every condition of a rule must hold for it to apply.
using MatchCondition = std::variant<HostEquals, HostContains, PathStartsWith, MethodEquals,
                                    HeaderEquals, StatusEquals, UrlContains>;

// A header of a rule's own answer; names may repeat.
struct RuleHeader {
  std::string name;
  std::string value;
  friend bool operator==(const RuleHeader&, const RuleHeader&) = default;
};

struct MapLocal {
  std::string path;
  std::uint16_t status = 200;
  std::vector<RuleHeader> headers;
  std::optional<std::string> content_type;
  friend bool operator==(const MapLocal&, const MapLocal&) = default;
};
struct MockResponse {
  std::uint16_t status = 0;
  std::vector<RuleHeader> headers;
  std::string body;
  std::optional<std::string> content_type;
  friend bool operator==(const MockResponse&, const MockResponse&) = default;
};
struct MapRemote {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const MapRemote&, const MapRemote&) = default;
};
struct RewriteUrl {
  std::string value;
  friend bool operator==(const RewriteUrl&, const RewriteUrl&) = default;
};
// No value removes the header.
struct RewriteRequestHeader {
  std::string name;
  std::optional<std::string> value;
  friend bool operator==(const RewriteRequestHeader&, const RewriteRequestHeader&) = default;
};
struct RewriteResponseHeader {
  std::string name;
  std::optional<std::string> value;
  friend bool operator==(const RewriteResponseHeader&, const RewriteResponseHeader&) = default;
};
struct RewriteBody {
  std::string find;
  std::string replace;
  friend bool operator==(const RewriteBody&, const RewriteBody&) = default;
};
struct Block {
  friend bool operator==(const Block&, const Block&) = default;
};
struct Delay {
  std::uint64_t milliseconds = 0;
  friend bool operator==(const Delay&, const Delay&) = default;
};
// Pauses the request whatever the breakpoint rules say.
struct Breakpoint {
  friend bool operator==(const Breakpoint&, const Breakpoint&) = default;
};

// One action of a rule, applied in list order.
using RuleAction = std::variant<MapLocal, MockResponse, MapRemote, RewriteUrl, RewriteRequestHeader,
                                RewriteResponseHeader, RewriteBody, Block, Delay, Breakpoint>;

// A user rule.
struct ProxyRule {
  common::Uuid id;
  std::string name;
  std::optional<std::string> description;
  bool enabled = true;
  // Lower runs first.
  std::uint32_t priority = 0;
  std::vector<MatchCondition> matchers;
  std::vector<RuleAction> actions;
  common::Timestamp created_at{};
  common::Timestamp updated_at{};

  friend bool operator==(const ProxyRule&, const ProxyRule&) = default;

  // Whether the rule may be stored and applied: the first failing check's message otherwise.
  std::expected<void, std::string> validate() const;

  // The enabled rules of `rules` by priority, then name bytes, then id bytes; stable. The
  // pointers refer into `rules`.
  static std::vector<const ProxyRule*> execution_order(std::span<const ProxyRule> rules);
};

// Whether `condition` holds for the request; statusEquals never does here (the response phase
// tests it against the status). Condition values are trimmed at every test.
bool matches(const MatchCondition& condition, const MatchContext& request);

// Whether every condition holds in the request phase (so none may be a statusEquals); an empty
// list holds for every request.
bool applies_to_request(const ProxyRule& rule, const MatchContext& request);
// The same in the response phase: statusEquals conditions are tested against `status`.
bool applies_to_response(const ProxyRule& rule, const MatchContext& request, std::uint16_t status);

// The value of the first header whose name equals `name` ignoring ASCII case.
std::optional<std::string> header_value(std::span<const RuleHeader> headers, std::string_view name);

// One header operation of a plan: a value sets the header, no value removes it.
struct HeaderOp {
  std::string name;
  std::optional<std::string> value;

  friend bool operator==(const HeaderOp&, const HeaderOp&) = default;
};

// One body replacement of a plan, from a rewriteBody action.
struct BodyRewrite {
  std::string find;
  std::string replace;

  friend bool operator==(const BodyRewrite&, const BodyRewrite&) = default;
};

}  // namespace tamberlow::traffic_rules
