#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/common/uuid.hpp"

namespace tamberlow::breakpoints {

enum class BreakpointPhase { Request, Response };

struct BreakpointRule {
  common::Uuid id;
  std::string name;
  bool enabled = true;
  BreakpointPhase phase = BreakpointPhase::Request;
  std::string url_contains;
  std::optional<std::string> method;

  friend bool operator==(const BreakpointRule&, const BreakpointRule&) = default;
};

// Holds the breakpoint rules shared by the application and the engine. Thread-safe.
class BreakpointBroker {
 public:
  void set_rules(std::vector<BreakpointRule> rules);
  // True at the first enabled rule of the phase whose URL text occurs in `url` and whose method,
  // when it has one, equals `method` ignoring ASCII case; false without rules.
  bool should_pause(BreakpointPhase phase, std::string_view method, std::string_view url) const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<BreakpointRule> rules_;
};

}  // namespace tamberlow::breakpoints
