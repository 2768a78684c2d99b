#pragma once

// The request and response chains run the enabled scripts of their phase in execution order,
// each on the output of the one before, and gather their console lines. The test run runs one
// script from the editor through the same chains. Everything here runs inside a ScriptPool task.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamberlow/common/clock.hpp"
#include "tamberlow/scripting/console.hpp"
#include "tamberlow/scripting/error.hpp"
#include "tamberlow/scripting/runner.hpp"
#include "tamberlow/scripting/script.hpp"

namespace tamberlow::scripting {

struct ScriptRunResult {
  ScriptRequest request;
  // Every console.log line of the chain, and one entry per line in the same order.
  std::vector<std::string> logs;
  std::vector<ScriptLogEntry> log_entries;
  // None from the request chain.
  std::optional<ScriptResponse> response;
  SharedState shared;
};

struct ScriptTestResult {
  ScriptRequest request;
  ScriptResponse response;
  SharedState shared;
  std::vector<std::string> logs;
  std::vector<ScriptLogEntry> log_entries;
  std::uint64_t duration_ms = 0;
};

inline constexpr auto json_record(common::json::Tag<ScriptTestResult>) {
  namespace j = common::json;
  using R = ScriptTestResult;
  return j::record<R>("ScriptTestResult", j::required("request", &R::request),
                      j::required("response", &R::response), j::required("shared", &R::shared),
                      j::required("logs", &R::logs), j::required("logEntries", &R::log_entries),
                      j::required("durationMs", &R::duration_ms));
}

// `clock` stamps the entries. The first failing script ends a chain with its error alone.
std::expected<ScriptRunResult, ScriptError> run_request_scripts(ScriptEngine& engine,
                                                                const common::Clock& clock,
                                                                std::span<const UserScript> scripts,
                                                                ScriptRequest request,
                                                                SharedState shared);

std::expected<ScriptRunResult, ScriptError> run_response_scripts(
    ScriptEngine& engine, const common::Clock& clock, std::span<const UserScript> scripts,
    ScriptRequest request, ScriptResponse response, SharedState shared);

// Runs `script` even when disabled: the request chain unless its phase is "response", then the
// response chain unless it is "request". `clock` also times the run.
std::expected<ScriptTestResult, ScriptError> run_script_test(
    ScriptEngine& engine, const common::Clock& clock, const UserScript& script,
    ScriptRequest request, ScriptResponse response, SharedState shared);

}  // namespace tamberlow::scripting
