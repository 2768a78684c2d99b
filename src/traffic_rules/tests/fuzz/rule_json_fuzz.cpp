// The rule records' JSON on arbitrary text: a whole rule, a condition list and an action list.
// Each either reads or is refused with a message; what reads writes back to a text that reads
// the same, reads the same from the parsed value as from the text, and goes through validation
// and matching without harm.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/traffic_rules/rule_json.hpp"

namespace {

namespace json = tamberlow::common::json;
namespace rules = tamberlow::traffic_rules;

using tamberlow::fuzz::require;

const rules::MatchContext& request() {
  static const rules::MatchContext context{
      .method = "POST",
      .url = "https://api.example.test:8443/v1/items?q=1",
      .host = "api.example.test",
      .path = "/v1/items",
      .headers = {{"content-type", "application/json"}, {"x-trace", " a b "}},
  };
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = json::parse_dynamic(text);

  if (const auto rule = rules::proxy_rule_from_json(text)) {
    const auto written = rules::serialize_proxy_rule(*rule);
    const auto again = rules::proxy_rule_from_json(written);
    require(again && *again == *rule);
    require(rules::serialize_proxy_rule(*again) == written);
    require(value.has_value());
    const auto from_value = rules::proxy_rule_from_value(*value);
    require(from_value && *from_value == *rule);
    if (rule->validate()) {
      rules::applies_to_request(*rule, request());
      rules::applies_to_response(*rule, request(), 404);
    }
  } else {
    require(!rule.error().message().empty());
  }

  if (const auto conditions = rules::match_conditions_from_json(text)) {
    const auto written = rules::serialize_match_condition(*conditions);
    const auto again = rules::match_conditions_from_json(written);
    require(again && *again == *conditions);
    for (const auto& condition : *conditions) rules::matches(condition, request());
  }

  if (const auto actions = rules::rule_actions_from_json(text)) {
    const auto written = rules::serialize_rule_action(*actions);
    const auto again = rules::rule_actions_from_json(written);
    require(again && *again == *actions);
    require(value.has_value());
    const auto from_value = rules::rule_actions_from_value(*value);
    require(from_value && *from_value == *actions);
  }
  return 0;
}
