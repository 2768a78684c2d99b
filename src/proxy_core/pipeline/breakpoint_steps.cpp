#include "pipeline/breakpoint_steps.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "http/headers_internal.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/common/text.hpp"

namespace tamberlow::proxy_core::detail {

namespace {

using breakpoints::BreakpointPhase;
using breakpoints::PausedBreakpoint;
using PauseResult = std::expected<breakpoints::PauseOutcome, breakpoints::BreakpointError>;

constexpr std::string_view kAbortBody = "Aborted by Tamberlow breakpoint";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// The broker's outcome, or nothing when the client went away first (the pause is then cancelled
// and its entry gone).
Awaitable<std::optional<PauseResult>> pause_for_user(const RequestContext& context,
                                                     PausedBreakpoint paused) {
  auto pause = context.shared->breakpoints->pause(std::move(paused));
  auto racing = unless_client_leaves(context.hangup, std::move(pause));
  auto result = co_await std::move(racing);
  // An HTTP/2 stream reset cancels the exchange's task: the pause ended for that reason.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
  co_return result;
}

PausedBreakpoint paused_message(const RequestContext& context, BreakpointPhase phase,
                                std::string method, std::string url, const HeaderMap& headers,
                                std::optional<std::string_view> body) {
  PausedBreakpoint paused;
  paused.id = common::Uuid::v7();
  paused.phase = phase;
  paused.method = std::move(method);
  paused.url = std::move(url);
  paused.headers = script_headers(headers);
  paused.body = breakpoint_body(body, headers.first("content-type"));
  paused.created_at = context.shared->clock->now();
  return paused;
}

}  // namespace

Awaitable<std::expected<PauseEnd, ProxyError>> request_breakpoint(
    const RequestContext& context, const common::Uuid& exchange_id,
    const std::optional<std::string>& rule, PausableRequest request) {
  const auto& shared = context.shared;
  if (!shared->breakpoints) co_return PauseEnd::Unchanged;
  if (rule) {
    common::log::debug(kEngineLog, "traffic rule requested a breakpoint", {{"rule", *rule}});
  } else if (!shared->breakpoints->should_pause(BreakpointPhase::Request, request.method,
                                                request.target.uri)) {
    co_return PauseEnd::Unchanged;
  }

  auto paused = paused_message(context, BreakpointPhase::Request, request.method,
                               request.target.uri, request.headers, request.collected);
  auto result = co_await pause_for_user(context, std::move(paused));
  if (!result) co_return PauseEnd::ClientGone;
  if (!*result) {
    common::log::warn(kEngineLog, "request breakpoint failed; forwarding the original request",
                      {{"error", result->error().to_string()}});
    co_return PauseEnd::Unchanged;
  }
  if ((*result)->timed_out) {
    common::log::warn(kEngineLog, "request breakpoint timed out; forwarding the original request",
                      {{"exchange_id", exchange_id.to_string()}});
    co_return PauseEnd::Unchanged;
  }
  auto& decision = (*result)->decision;
  if (decision.abort) co_return PauseEnd::Aborted;

  if (decision.method) {
    // A method is a token, like a header name.
    const auto method = common::trim_unicode_whitespace(*decision.method);
    if (is_valid_header_name(method)) request.method = std::string(method);
  }
  if (decision.url && *decision.url != request.target.uri) {
    if (auto uri = parse_rule_target(*decision.url)) {
      // The destination guard again: an edit may not reach what the proxy refuses.
      auto target = RequestTarget::parse(std::move(*uri));
      if (!target) co_return std::unexpected(target.error());
      if (auto allowed = shared->policy.validate_destination(target->host, target->port);
          !allowed) {
        co_return std::unexpected(allowed.error());
      }
      request.target = std::move(*target);
    } else {
      common::log::warn(kEngineLog, "breakpoint returned an invalid request URL",
                        {{"error", uri.error().to_string()}});
    }
  }
  if (decision.headers) {
    apply_script_headers(request.headers, *decision.headers);
    strip_hop_by_hop(request.headers);
  }
  if (decision.body) {
    request.collected = std::move(*decision.body);
    request.stream.reset();
  }
  request.headers.remove("content-length");
  if (auto value = authority_header(request.target.authority)) {
    request.headers.set("host", *value);
  }
  co_return PauseEnd::Edited;
}

MockPlan request_abort_plan() {
  return MockPlan{"Request breakpoint abort",
                  std::nullopt,
                  403,
                  {{"content-type", std::string(kTextPlain)}},
                  std::string(kTextPlain),
                  std::string(kAbortBody),
                  std::chrono::milliseconds(0)};
}

Awaitable<PauseEnd> response_breakpoint(const RequestContext& context,
                                        const common::Uuid& exchange_id,
                                        PausableResponse response) {
  auto paused =
      paused_message(context, BreakpointPhase::Response, response.request.method,
                     response.request.url(), response.headers, std::string_view(response.body));
  paused.status_code = static_cast<std::uint16_t>(response.status);
  auto result = co_await pause_for_user(context, std::move(paused));
  if (!result) co_return PauseEnd::ClientGone;
  if (!*result) {
    common::log::warn(kEngineLog, "response breakpoint failed; forwarding the original response",
                      {{"error", result->error().to_string()}});
    co_return PauseEnd::Unchanged;
  }
  if ((*result)->timed_out) {
    common::log::warn(kEngineLog, "response breakpoint timed out; forwarding the original response",
                      {{"exchange_id", exchange_id.to_string()}});
    co_return PauseEnd::Unchanged;
  }
  auto& decision = (*result)->decision;
  if (decision.abort) {
    response.status = 403;
    response.headers = HeaderMap();
    response.headers.set("content-type", kTextPlain);
    response.body = kAbortBody;
    co_return PauseEnd::Aborted;
  }
  // An interim status (1xx) would reach the client as the final answer, which then never comes.
  if (decision.status_code && *decision.status_code >= 200 && *decision.status_code <= 999) {
    response.status = *decision.status_code;
  }
  if (decision.headers) {
    apply_script_headers(response.headers, *decision.headers);
    strip_hop_by_hop(response.headers);
  }
  if (decision.body) response.body = std::move(*decision.body);
  co_return PauseEnd::Edited;
}

}  // namespace tamberlow::proxy_core::detail
