#pragma once

// The two plans the rules make for one exchange: what the request phase asks of the request
// (rewrites, a new target, a delay, a breakpoint, or an answer in place of the upstream's), and
// what the response phase asks of the upstream's response.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_rules/rule.hpp"
#include "tamberlow/traffic_rules/rule_set.hpp"

namespace tamberlow::traffic_rules {

// A response the proxy serves itself: a rule's mock or local file, a block, a rule error, an
// interceptor refusal or a breakpoint abort.
struct MockPlan {
  // What produced it: the rule's name or a fixed label.
  std::string rule;
  // Only for mocks and local files.
  std::optional<common::Uuid> rule_id;
  std::uint16_t status = 200;
  std::vector<RuleHeader> headers;
  std::string content_type;
  std::string body;
  std::chrono::milliseconds delay{0};

  friend bool operator==(const MockPlan&, const MockPlan&) = default;
};

// A mapLocal that ended the walk: the file is read by load_map_local (map_local.hpp), off the
// I/O threads.
struct MapLocalLoad {
  std::string rule;
  common::Uuid rule_id;
  MapLocal action;
  // The plan's delay when the walk reached the action.
  std::chrono::milliseconds delay{0};

  friend bool operator==(const MapLocalLoad&, const MapLocalLoad&) = default;
};

// What the request rules ask of one request.
struct RequestRulePlan {
  std::vector<HeaderOp> request_header_ops;
  // For the proxy's own answers only; the upstream's response is planned again.
  std::vector<HeaderOp> response_header_ops;
  // From the first mapRemote or rewriteUrl.
  std::optional<std::string> target_url;
  // The first rewriteBody, applied to the request body.
  std::optional<BodyRewrite> rewrite_body;
  // The name of the rule whose block ended the walk.
  std::optional<std::string> blocked_by;
  // The name of the first rule with a breakpoint action.
  std::optional<std::string> breakpoint_rule;
  // A mock, or the text of the rule error that loading a local file gave.
  std::optional<std::expected<MockPlan, std::string>> mock;
  // A local file still to be read; once read, its outcome becomes `mock`.
  std::optional<MapLocalLoad> map_local;
  // The delays of the actions before the one that ended the walk, summed without overflow.
  std::chrono::milliseconds delay{0};

  friend bool operator==(const RequestRulePlan&, const RequestRulePlan&) = default;
};

// What the response rules ask of one upstream response.
struct ResponsePlan {
  std::vector<HeaderOp> header_ops;
  std::optional<BodyRewrite> body_rewrite;

  friend bool operator==(const ResponsePlan&, const ResponsePlan&) = default;
};

// Folds the actions of the request's applying rules, in execution order, into one plan; the
// first block, mock or local file ends the walk. `request` gives mapRemote the rest of its URL.
RequestRulePlan plan_request(const RuleMatch& applying, const MatchContext& request);

// The response phase of the same match: the statusEquals conditions tested against `status`.
ResponsePlan plan_response(const RuleMatch& applying, std::uint16_t status);

// The proxy's answers for a plan that a block or a rule error ended.
MockPlan block_mock(const std::string& rule, std::chrono::milliseconds delay);
MockPlan rule_error_mock(const std::string& error, std::chrono::milliseconds delay);

}  // namespace tamberlow::traffic_rules
