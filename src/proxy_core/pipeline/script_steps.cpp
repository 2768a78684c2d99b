#include "tamberlow/proxy_core/script_steps.hpp"

#include <array>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "http/headers_internal.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/proxy_core/script_state.hpp"
#include "tamberlow/scripting/chains.hpp"
#include "tamberlow/scripting/pool.hpp"

namespace tamberlow::proxy_core {

namespace asio = boost::asio;
using scripting::ScriptError;
using scripting::ScriptRunResult;

namespace {

// What the pipeline sets on a scripted message itself.
constexpr std::array<std::string_view, 4> kPipelineHeaders = {
    "host", "connection", "content-length", "transfer-encoding"};

bool pipeline_header(std::string_view name) {
  for (const auto owned : kPipelineHeaders) {
    if (name == owned) return true;
  }
  return false;
}

scripting::ScriptPool& script_pool(EngineShared& shared) {
  std::call_once(shared.script_pool_made, [&shared] {
    if (!shared.script_pool) {
      shared.script_pool =
          std::make_shared<scripting::ScriptPool>(scripting::ScriptPool::Options{});
    }
  });
  return *shared.script_pool;
}

// The chain as one task of the script pool; the coroutine resumes on its own executor. The
// task owns everything it reads, since the request may be cut while it runs.
template <class Chain>
asio::awaitable<std::expected<ScriptRunResult, ScriptError>> run_on_pool(EngineShared& shared,
                                                                         Chain chain) {
  try {
    auto& pool = script_pool(shared);
    co_return co_await pool.run(std::move(chain));
  } catch (const std::exception& error) {
    co_return std::unexpected(ScriptError::execution_failed(error.what()));
  }
}

// The chain's console lines to the log and the console, and its shared state to the writer.
void report(const EngineShared& shared, ScriptRunResult& result) {
  for (const auto& entry : result.log_entries) {
    common::log::debug(kEngineLog, "script console",
                       {{"script", entry.script_name},
                        {"phase", entry.phase},
                        {"level", entry.level == scripting::ScriptLogLevel::Log ? "log" : "error"},
                        {"message", entry.message}});
  }
  if (shared.script_console) {
    for (auto& entry : result.log_entries) shared.script_console->push(std::move(entry));
  }
  shared.script_state_writer->apply(std::move(result.shared));
}

void report_failure(const EngineShared& shared, std::string_view phase, std::string_view warning,
                    const ScriptError& error) {
  auto message = error.message();
  common::log::warn(kEngineLog, warning, {{"error", message}});
  publish_script_error(shared, phase, std::move(message));
}

}  // namespace

void apply_script_header_changes(HeaderMap& headers, const scripting::ScriptHeaders& given,
                                 const scripting::ScriptHeaders& returned) {
  // Names spelled in other cases fold into one; the later in name order wins.
  std::map<std::string, std::string> wanted;
  for (const auto& [name, value] : returned) wanted[common::ascii_lower(name)] = value;
  for (const auto name : kPipelineHeaders) headers.remove(name);
  for (const auto& [name, value] : given) {
    if (!wanted.contains(name)) headers.remove(name);
  }
  for (const auto& [name, value] : wanted) {
    if (pipeline_header(name)) continue;
    if (auto was = given.find(name); was != given.end() && was->second == value) continue;
    if (detail::is_valid_header_name(name) && detail::is_visible_ascii(value)) {
      headers.set(name, value);
    } else {
      headers.remove(name);
    }
  }
}

std::optional<std::string> script_body_text(std::string_view body,
                                            std::optional<std::string_view> content_type) {
  if (body.empty() || !is_text_content_type(content_type)) return std::nullopt;
  return common::lossy_utf8(body);
}

void apply_script_body(std::string& body, const std::optional<std::string>& given,
                       const std::optional<std::string>& returned) {
  if (returned && returned != given) body = *returned;
}

scripting::ScriptRequest request_script_snapshot(std::string_view method, std::string_view uri,
                                                 const HeaderMap& headers,
                                                 const std::optional<std::string>& body) {
  scripting::ScriptRequest request{std::string(method), std::string(uri), script_headers(headers),
                                   std::nullopt};
  if (body && !body->empty()) request.body = common::lossy_utf8(*body);
  return request;
}

void publish_script_error(const EngineShared& shared, std::string_view phase, std::string message) {
  if (!shared.script_console) return;
  shared.script_console->push(scripting::ScriptLogEntry{
      common::Uuid::v7(), shared.clock->now(), std::nullopt, "Script error", std::string(phase),
      scripting::ScriptLogLevel::Error, std::move(message)});
}

asio::awaitable<std::expected<void, ProxyError>> run_request_script_step(
    const std::shared_ptr<EngineShared>& shared, const ScriptList& scripts, std::string& method,
    RequestTarget& target, HeaderMap& headers, const std::optional<std::string>& content_type,
    std::string& body) {
  scripting::ScriptRequest given{method, target.uri, script_headers(headers),
                                 script_body_text(body, content_type)};
  auto chain =
      [scripts, clock = shared->clock, request = given,
       state = shared->script_shared_state->snapshot()](scripting::ScriptEngine& engine) mutable {
        return scripting::run_request_scripts(engine, *clock, *scripts, std::move(request),
                                              std::move(state));
      };
  auto ran = co_await run_on_pool(*shared, std::move(chain));
  if (!ran) {
    report_failure(*shared, "request", "request script failed; forwarding original request",
                   ran.error());
    co_return std::expected<void, ProxyError>{};
  }
  report(*shared, *ran);
  const auto& out = ran->request;
  if (detail::is_valid_header_name(out.method)) method = out.method;
  if (out.url != target.uri) {
    if (auto uri = parse_rule_target(out.url); !uri) {
      common::log::warn(kEngineLog, "request script returned an invalid URL",
                        {{"error", uri.error().to_string()}});
    } else {
      auto moved = RequestTarget::parse(std::move(*uri));
      if (!moved) co_return std::unexpected(moved.error());
      if (auto allowed = shared->policy.validate_destination(moved->host, moved->port); !allowed) {
        co_return std::unexpected(allowed.error());
      }
      target = std::move(*moved);
    }
  }
  apply_script_header_changes(headers, given.headers, out.headers);
  strip_hop_by_hop(headers);
  if (auto host = authority_header(target.authority)) headers.set("host", *host);
  apply_script_body(body, given.body, out.body);
  co_return std::expected<void, ProxyError>{};
}

asio::awaitable<void> run_response_script_step(
    const std::shared_ptr<EngineShared>& shared, const ScriptList& scripts,
    const scripting::ScriptRequest& request, unsigned& status, std::string& reason,
    HeaderMap& headers, const std::optional<std::string>& content_type, std::string& body) {
  scripting::ScriptResponse given{static_cast<std::uint16_t>(status), script_headers(headers),
                                  script_body_text(body, content_type)};
  auto chain =
      [scripts, clock = shared->clock, request, response = given,
       state = shared->script_shared_state->snapshot()](scripting::ScriptEngine& engine) mutable {
        return scripting::run_response_scripts(engine, *clock, *scripts, std::move(request),
                                               std::move(response), std::move(state));
      };
  auto ran = co_await run_on_pool(*shared, std::move(chain));
  if (!ran) {
    report_failure(*shared, "response", "response script failed; forwarding original response",
                   ran.error());
    co_return;
  }
  report(*shared, *ran);
  if (!ran->response) co_return;
  const auto& out = *ran->response;
  if (out.status_code >= 200 && out.status_code <= 999 && out.status_code != status) {
    status = out.status_code;
    reason = std::string(reason_phrase(status));
  }
  apply_script_header_changes(headers, given.headers, out.headers);
  strip_hop_by_hop(headers);
  apply_script_body(body, given.body, out.body);
}

}  // namespace tamberlow::proxy_core
