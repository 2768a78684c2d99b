#include "tamberlow/scripting/chains.hpp"

#include <limits>

namespace tamberlow::scripting {

namespace {

// The request chain passes no response and keeps none; the response chain keeps the last
// response a script returned.
std::expected<ScriptRunResult, ScriptError> run_chain(
    ScriptEngine& engine, const common::Clock& clock, std::span<const UserScript> scripts,
    ScriptPhase skipped, std::string_view phase, ScriptRequest request,
    std::optional<ScriptResponse> response, SharedState shared) {
  std::vector<std::string> logs;
  std::vector<ScriptLogEntry> entries;
  for (const UserScript& script : UserScript::execution_order(scripts)) {
    if (script.phase == skipped) continue;
    auto output =
        run_user_script(engine, script, phase, request, response ? &*response : nullptr, shared);
    if (!output) return std::unexpected(std::move(output.error()));
    request = std::move(output->request);
    if (response && output->response) response = std::move(output->response);
    if (output->shared) shared = std::move(*output->shared);
    if (!output->logs) continue;
    for (std::string& line : *output->logs) {
      entries.push_back(ScriptLogEntry{common::Uuid::v7(), clock.now(), script.id, script.name,
                                       std::string(phase), ScriptLogLevel::Log, line});
      logs.push_back(std::move(line));
    }
  }
  return ScriptRunResult{std::move(request), std::move(logs), std::move(entries),
                         std::move(response), std::move(shared)};
}

template <class T>
void append(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

std::expected<ScriptRunResult, ScriptError> run_request_scripts(ScriptEngine& engine,
                                                                const common::Clock& clock,
                                                                std::span<const UserScript> scripts,
                                                                ScriptRequest request,
                                                                SharedState shared) {
  return run_chain(engine, clock, scripts, ScriptPhase::Response, "request", std::move(request),
                   std::nullopt, std::move(shared));
}

std::expected<ScriptRunResult, ScriptError> run_response_scripts(
    ScriptEngine& engine, const common::Clock& clock, std::span<const UserScript> scripts,
    ScriptRequest request, ScriptResponse response, SharedState shared) {
  return run_chain(engine, clock, scripts, ScriptPhase::Request, "response", std::move(request),
                   std::move(response), std::move(shared));
}

std::expected<ScriptTestResult, ScriptError> run_script_test(
    ScriptEngine& engine, const common::Clock& clock, const UserScript& script,
    ScriptRequest request, ScriptResponse response, SharedState shared) {
  const auto started = clock.steady_now();
  UserScript copy = script;
  copy.enabled = true;
  const std::span<const UserScript> list(&copy, 1);
  ScriptTestResult result;
  if (copy.phase != ScriptPhase::Response) {
    auto chain = run_request_scripts(engine, clock, list, std::move(request), std::move(shared));
    if (!chain) return std::unexpected(std::move(chain.error()));
    request = std::move(chain->request);
    shared = std::move(chain->shared);
    append(result.logs, chain->logs);
    append(result.log_entries, chain->log_entries);
  }
  if (copy.phase != ScriptPhase::Request) {
    auto chain = run_response_scripts(engine, clock, list, std::move(request), std::move(response),
                                      std::move(shared));
    if (!chain) return std::unexpected(std::move(chain.error()));
    request = std::move(chain->request);
    response = std::move(*chain->response);
    shared = std::move(chain->shared);
    append(result.logs, chain->logs);
    append(result.log_entries, chain->log_entries);
  }
  result.request = std::move(request);
  result.response = std::move(response);
  result.shared = std::move(shared);
  const auto elapsed = clock.steady_now() - started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  result.duration_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  return result;
}

}  // namespace tamberlow::scripting
