#pragma once

// Indented JSON with members in their own order: the form of the state files. Kept apart from
// json.hpp, which nearly every source includes.

#include <string>

#include "tamberlow/common/json.hpp"

namespace tamberlow::common::json {

// As write_pretty_sorted, with members in the order they come.
std::string write_pretty(const nlohmann::ordered_json& value);

// A record as indented text in declaration order is json.hpp's to_pretty_text.

}  // namespace tamberlow::common::json
