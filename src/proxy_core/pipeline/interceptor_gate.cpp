#include "tamberlow/proxy_core/interceptor_gate.hpp"

#include <utility>

#include "tamberlow/common/log.hpp"
#include "tamberlow/traffic_storage/classification.hpp"

namespace tamberlow::proxy_core {

namespace {

using interceptor::HoldOutcome;
using interceptor::RuleVerdict;

constexpr std::string_view kClientLeft = "client connection closed while held by the interceptor";

}  // namespace

std::string url_for_log(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

std::string connect_gate_url(const ConnectTarget& target) {
  return (target.port == 443 ? "https://" : "connect://") + target.authority();
}

namespace {

// What the gate says without waiting: the request goes on, or is refused by a rule, or is held
// for the user to decide.
struct GateVerdict {
  bool hold = false;
  std::optional<InterceptorBlock> block;
};

GateVerdict immediate_verdict(const EngineShared& shared, std::string_view method,
                              std::string_view host, std::string_view path) {
  const auto& broker = shared.interceptor;
  if (!broker) return {};
  auto verdict = broker->evaluate(method, host, path);
  if (!verdict || verdict->kind == RuleVerdict::Kind::Allow) return {};
  if (verdict->kind == RuleVerdict::Kind::Block) {
    return {false,
            InterceptorBlock{"Interceptor rule: " + verdict->rule_name,
                             "Blocked by Tamberlow interceptor rule: " + verdict->rule_name}};
  }
  return {true, std::nullopt};
}

// Holds the request until the user decides or the hold times out; nothing when it may go on.
// Never fails: a closed decision channel is a refusal too. The texts must outlive the call. A
// cancelled wait (the client went away) takes the request off the held list.
boost::asio::awaitable<std::optional<InterceptorBlock>> hold_for_decision(
    std::optional<std::string> user_agent, const EngineShared& shared, std::string_view method,
    std::string_view url, std::string_view host, std::string_view path) {
  const auto& broker = shared.interceptor;
  interceptor::PendingRequest pending;
  pending.id = common::Uuid::v7();
  pending.method = std::string(method);
  pending.url = std::string(url);
  pending.host = std::string(host);
  pending.path = std::string(path);
  if (user_agent) pending.client = traffic_storage::classify_client_app(*user_agent);
  pending.user_agent = std::move(user_agent);
  pending.created_at = shared.clock->now();
  auto outcome = co_await broker->hold(std::move(pending));
  if (!outcome) {
    const auto reason = outcome.error().message();
    common::log::warn(kEngineLog, "interceptor decision channel closed; blocking by default",
                      {{"error", reason}});
    co_return InterceptorBlock{"Interceptor error",
                               "Blocked by Tamberlow interceptor: decision channel closed."};
  }
  switch (*outcome) {
    case HoldOutcome::Allow:
      co_return std::nullopt;
    case HoldOutcome::Block:
      common::log::debug(kEngineLog, "interceptor request blocked by user decision",
                         {{"method", std::string(method)}, {"url", url_for_log(url)}});
      co_return InterceptorBlock{"Interceptor block", "Blocked by Tamberlow interceptor."};
    case HoldOutcome::TimedOut:
      break;
  }
  common::log::warn(kEngineLog, "interceptor request timed out; blocking by default",
                    {{"method", std::string(method)}, {"url", url_for_log(url)}});
  co_return InterceptorBlock{"Interceptor timeout",
                             "Blocked by Tamberlow interceptor: no decision before timeout."};
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<InterceptorBlock>, ProxyError>> gate_request(
    const RequestContext& context, const HeaderMap& headers, std::string_view method,
    std::string_view url, std::string_view host, std::string_view path) {
  // Only a hold waits, so only a hold watches for the client leaving.
  auto verdict = immediate_verdict(*context.shared, method, host, path);
  if (!verdict.hold) co_return std::move(verdict.block);
  auto user_agent = header_string(headers, "user-agent");
  auto gate = hold_for_decision(std::move(user_agent), *context.shared, method, url, host, path);
  auto decided = co_await unless_client_leaves(context.hangup, std::move(gate));
  if (!decided) co_return std::unexpected(ProxyError::io(std::string(kClientLeft)));
  co_return std::move(*decided);
}

boost::asio::awaitable<std::expected<std::optional<OutgoingResponse>, ProxyError>> gate_connect(
    const IncomingRequest& request, const RequestContext& context, const ConnectTarget& target) {
  const auto url = connect_gate_url(target);
  auto blocked = co_await gate_request(context, request.headers, "CONNECT", url, target.host, "/");
  if (!blocked) co_return std::unexpected(blocked.error());
  if (!*blocked) co_return std::nullopt;
  co_return interceptor_denied_response(std::move((*blocked)->body));
}

boost::asio::awaitable<bool> gate_opaque_tunnel(const TunnelRequest& request) {
  const auto url = connect_gate_url(request.target);
  auto verdict = immediate_verdict(*request.shared, "CONNECT", request.target.host, "/");
  if (!verdict.hold) co_return !verdict.block;
  std::optional<std::string> no_user_agent;
  auto gate = hold_for_decision(std::move(no_user_agent), *request.shared, "CONNECT", url,
                                request.target.host, "/");
  auto decided = co_await unless_client_leaves(request.hangup, std::move(gate));
  co_return decided && !*decided;
}

OutgoingResponse interceptor_denied_response(std::string body) {
  OutgoingResponse response;
  response.status = 403;
  response.reason = "Forbidden";
  response.headers.set("content-type", "text/plain; charset=utf-8");
  response.headers.set("cache-control", "no-store");
  response.body = std::move(body);
  return response;
}

}  // namespace tamberlow::proxy_core
