#pragma once

// Values written with their object members in ascending byte order of the keys, whatever order
// they hold them in: the form of the MCP server's messages and tool results. Kept apart from
// json.hpp, which nearly every source includes.

#include <string>

#include "tamberlow/common/json.hpp"

namespace tamberlow::common::json {

// Compact, with the writer's escape, number and lossy-UTF-8 rules.
std::string write_compact_sorted(const nlohmann::ordered_json& value);
std::string write_compact_sorted(const nlohmann::json& value);

// As json.hpp's write_pretty_sorted, for the value type whose objects are already ordered.
std::string write_pretty_sorted(const nlohmann::json& value);
// The same layout for a parsed value, without building a free-form one first (long listings).
// Every member is written, a repeated key too.
std::string write_pretty_sorted(const Value& value);

}  // namespace tamberlow::common::json
