#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tamberlow/common/time.hpp"
#include "tamberlow/common/uuid.hpp"

namespace tamberlow::scripting {

enum class ScriptPhase { Request, Response, Both };

// A user script with its phase, priority and code.
struct UserScript {
  common::Uuid id;
  std::string name;
  bool enabled = true;
  ScriptPhase phase = ScriptPhase::Request;
  std::int32_t priority = 0;
  std::string code;
  common::Timestamp created_at{};
  common::Timestamp updated_at{};

  friend bool operator==(const UserScript&, const UserScript&) = default;
};

// Some enabled script runs on requests (phase request or both).
bool has_request_scripts(std::span<const UserScript> scripts);
// Some enabled script runs on responses (phase response or both).
bool has_response_scripts(std::span<const UserScript> scripts);

}  // namespace tamberlow::scripting
