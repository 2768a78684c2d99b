#include "tamberlow/proxy_core/pipeline.hpp"

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/target_internal.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/content_encoding/content_decoder.hpp"
#include "tamberlow/proxy_core/interceptor_gate.hpp"
#include "tamberlow/proxy_core/mock.hpp"

namespace tamberlow::proxy_core {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using traffic_model::BodyKind;

namespace {

constexpr std::string_view kDeniedType = "text/plain; charset=utf-8";
constexpr std::string_view kCollectFailed =
    "request/response body scripting or rewrite exceeded the 50 MiB limit";

// A response body from the upstream client, pulled like any other body.
class UpstreamBodySource final : public BodySource {
 public:
  explicit UpstreamBodySource(std::unique_ptr<UpstreamResponseBody> body)
      : body_(std::move(body)) {}
  Awaitable<std::expected<std::optional<std::string>, UpstreamError>> next() override {
    co_return co_await body_->next();
  }

 private:
  std::unique_ptr<UpstreamResponseBody> body_;
};

std::optional<std::string> first_value(const HeaderMap& headers, std::string_view name) {
  if (auto value = headers.first(name)) return std::string(*value);
  return std::nullopt;
}

boost::beast::http::fields to_fields(const HeaderMap& headers) {
  boost::beast::http::fields fields;
  for (const auto& entry : headers.entries()) {
    for (const auto& value : entry.values) fields.insert(entry.name, value);
  }
  return fields;
}

HeaderMap from_fields(const boost::beast::http::fields& fields) {
  HeaderMap headers;
  for (const auto& field : fields) headers.append(field.name_string(), field.value());
  return headers;
}

std::optional<std::string_view> uri_authority(std::string_view uri) {
  if (auto parts = detail::split_uri(uri)) return parts->authority;
  return std::nullopt;
}

std::string uri_path(std::string_view uri) {
  if (auto parts = detail::split_uri(uri))
    return parts->path.empty() ? "/" : std::string(parts->path);
  return "/";
}

traffic_model::ExchangeProtocol protocol_of(HttpVersion version) {
  switch (version) {
    case HttpVersion::Http09:
    case HttpVersion::Http10:
    case HttpVersion::Http11:
      return traffic_model::ExchangeProtocol::Http1;
    case HttpVersion::Http2:
      return traffic_model::ExchangeProtocol::Http2;
    default:
      return traffic_model::ExchangeProtocol::Unknown;
  }
}

std::vector<HeaderOp> to_header_ops(const std::vector<traffic_rules::RuleHeaderOp>& ops) {
  std::vector<HeaderOp> out;
  out.reserve(ops.size());
  for (const auto& op : ops) out.push_back({op.name, op.value});
  return out;
}

// The upstream send runs as a task of its own so that the request time-out can abandon it at
// once: the send is cancelled and the client answered without waiting for it to wind down.
struct SendState {
  explicit SendState(asio::any_io_executor executor) : result(executor) {}
  asio::cancellation_signal signal;
  OneShot<std::expected<UpstreamResponse, UpstreamError>> result;
};

Awaitable<void> run_send(HttpClient client, UpstreamRequest request,
                         std::shared_ptr<SendState> state) {
  auto response = co_await client.send(std::move(request));
  state->result.send(std::move(response));
}

}  // namespace

OutgoingResponse to_outgoing(const PlainResponse& response) {
  OutgoingResponse out;
  out.status = response.result_int();
  out.reason = std::string(response.reason());
  for (const auto& field : response) {
    if (field.name() == boost::beast::http::field::content_length) continue;
    out.headers.append(field.name_string(), field.value());
  }
  out.body = response.body();
  return out;
}

void log_connection_ended(const RequestContext& context, std::string_view error) {
  if (context.tunnel) {
    common::log::debug(kEngineLog, "intercepted connection ended",
                       {{"host", context.tunnel->host}, {"error", std::string(error)}});
  } else {
    common::log::debug(kEngineLog, "proxy client connection ended",
                       {{"peer", display_socket(context.peer)}, {"error", std::string(error)}});
  }
}

CaptureContext capture_context(const std::shared_ptr<EngineShared>& shared) {
  CaptureContext context;
  context.executor = shared->executor;
  context.blocking = shared->blocking;
  context.bodies = shared->bodies;
  context.storage = shared->storage;
  context.tasks = shared->capture_tasks;
  if (auto events = shared->exchange_events) {
    context.announce = [events](const common::Uuid& id) { events->send(id); };
  }
  return context;
}

std::string rewrite_text(std::string_view bytes, std::string_view find, std::string_view replace) {
  std::string text = common::lossy_utf8(bytes);
  if (find.empty()) return text;
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const auto at = text.find(find, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out.append(replace);
    from = at + find.size();
  }
  out.append(text, from);
  return out;
}

Awaitable<std::expected<std::string, ProxyError>> collect_body_limited(
    std::shared_ptr<BodySource> body, std::optional<std::pair<std::string, std::string>> rewrite,
    std::optional<std::string> content_type) {
  std::string bytes;
  if (body) {
    for (;;) {
      auto chunk = co_await body->next();
      if (!chunk || (*chunk && bytes.size() + (*chunk)->size() > kCollectLimit)) {
        body->stop();
        co_return std::unexpected(ProxyError::invalid_request(std::string(kCollectFailed)));
      }
      if (!*chunk) break;
      bytes.append(**chunk);
    }
  }
  if (rewrite && is_text_content_type(content_type)) {
    bytes = rewrite_text(bytes, rewrite->first, rewrite->second);
  }
  co_return bytes;
}

Awaitable<std::expected<OutgoingResponse, ProxyError>> forward_http(IncomingRequest request,
                                                                    RequestContext context) {
  const auto& shared = context.shared;
  // 1-3: destination.
  std::string scheme = context.origin == RequestOrigin::InterceptedTls ? "https" : "http";
  auto resolved =
      resolve_absolute_uri(request.target, scheme, context.tunnel, request.headers.first("host"));
  if (!resolved) co_return std::unexpected(resolved.error());
  std::string uri = std::move(*resolved);
  auto host = authority_host(uri_authority(uri));
  if (!host) co_return std::unexpected(host.error());
  std::uint16_t port = authority_port(uri, scheme);
  if (auto allowed = shared->policy.validate_destination(*host, port); !allowed) {
    co_return std::unexpected(allowed.error());
  }

  // 4: WebSocket upgrades leave the pipeline here.
  if (request.version == HttpVersion::Http11 && is_websocket_upgrade(request.headers)) {
    const auto path = uri_path(uri);
    auto user_agent = header_string(request.headers, "user-agent");
    auto blocked = co_await evaluate_interceptor_gate(std::move(user_agent), *shared,
                                                      request.method, uri, *host, path);
    if (blocked) co_return interceptor_denied_response(std::move(blocked->body));
    co_return std::unexpected(ProxyError::internal("WebSocket relay is not available"));
  }

  // 5: normalise for the upstream.
  const HttpVersion received_version = request.version;
  strip_hop_by_hop(request.headers);
  if (auto value = authority_header(uri_authority(uri).value_or(""))) {
    request.headers.set("host", *value);
  }

  // 6-7: rules, matched against the request as it arrived.
  traffic_rules::MatchContext match{request.method, uri, *host, uri_path(uri),
                                    capture_headers(request.headers)};
  const auto rules =
      shared->rules ? shared->rules->snapshot() : std::vector<traffic_rules::ProxyRule>{};
  auto plan = traffic_rules::plan_request(rules, match);

  // 8: a rule target.
  if (plan.target_url) {
    auto target = parse_rule_target(*plan.target_url);
    if (!target) co_return std::unexpected(target.error());
    uri = std::move(*target);
    const auto parts = detail::split_uri(uri);
    scheme = parts && parts->scheme ? common::ascii_lower(*parts->scheme) : "http";
    host = authority_host(uri_authority(uri));
    if (!host) co_return std::unexpected(host.error());
    port = authority_port(uri, scheme);
    if (auto allowed = shared->policy.validate_destination(*host, port); !allowed) {
      co_return std::unexpected(allowed.error());
    }
    if (auto value = authority_header(uri_authority(uri).value_or(""))) {
      request.headers.set("host", *value);
    }
  }
  // 9: header rewrites.
  const auto header_ops = to_header_ops(plan.request_header_ops);
  apply_header_ops(request.headers, header_ops);

  // 10-11: scripts and the first pause check.
  const auto scripts =
      shared->scripts ? shared->scripts->snapshot() : std::vector<scripting::UserScript>{};
  const bool request_scripts = scripting::has_request_scripts(scripts);
  const bool response_scripts = scripting::has_response_scripts(scripts);
  const bool first_pause =
      shared->breakpoints &&
      shared->breakpoints->should_pause(breakpoints::BreakpointPhase::Request, request.method, uri);
  auto request_type = first_value(request.headers, "content-type");

  // 12-14: the body in memory only when a step needs it.
  std::optional<std::string> collected;
  if (plan.rewrite_body || request_scripts || response_scripts || first_pause ||
      plan.breakpoint_rule) {
    auto body = std::exchange(request.body, nullptr);
    auto bytes = co_await collect_body_limited(std::move(body), plan.rewrite_body, request_type);
    if (!bytes) co_return std::unexpected(bytes.error());
    collected = std::move(*bytes);
    request.headers.remove("content-length");
  }

  // 15: the exchange record.
  auto record = build_request_record(request.method, uri, received_version, *host, port, scheme,
                                     capture_headers(request.headers));
  const auto sequence = shared->sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  auto exchange = traffic_model::TrafficExchange::create(shared->session_id, sequence,
                                                         std::move(record), shared->clock->now());
  exchange.client_address = display_socket(context.peer);
  exchange.tls = context.tls;
  exchange.protocol = protocol_of(received_version);

  // 16: rule short-circuits.
  if (plan.mock) {
    MockPlan mock;
    if (*plan.mock) {
      const auto& m = **plan.mock;
      mock = MockPlan{m.rule, m.rule_id, m.status, m.headers, m.content_type, m.body, m.delay};
    } else {
      common::log::warn(kEngineLog, "traffic rule mock response failed",
                        {{"error", plan.mock->error()}});
      mock = MockPlan{"Rule error",
                      std::nullopt,
                      500,
                      {},
                      "text/plain; charset=utf-8",
                      plan.mock->error(),
                      std::chrono::milliseconds(0)};
    }
    co_return co_await respond_with_mock(std::move(exchange), std::move(mock), shared);
  }

  // The interceptor sees the request as rules left it, as it would go upstream.
  {
    const auto path = uri_path(uri);
    auto user_agent = header_string(request.headers, "user-agent");
    auto blocked = co_await evaluate_interceptor_gate(std::move(user_agent), *shared,
                                                      request.method, uri, *host, path);
    if (blocked) {
      MockPlan denial{blocked->label,
                      std::nullopt,
                      403,
                      {{"content-type", std::string(kDeniedType)}},
                      std::string(kDeniedType),
                      std::move(blocked->body),
                      std::chrono::milliseconds(0)};
      co_return co_await respond_with_mock(std::move(exchange), std::move(denial), shared);
    }
  }

  // 18: the rules' delay.
  if (plan.delay.count() > 0) {
    co_await shared->clock->sleep_for(
        std::min<std::chrono::nanoseconds>(plan.delay, kMaxRuleDelay));
  }
  // 20: the response-pause flag.
  const bool response_pause =
      shared->breakpoints && shared->breakpoints->should_pause(
                                 breakpoints::BreakpointPhase::Response, request.method, uri);

  // 21: the pending row, unless the host is excluded from capture.
  const bool excluded = host_is_excluded(*host, shared->config.excluded_hosts);
  bool recorded = false;
  auto capture = capture_context(shared);
  if (!excluded) {
    auto save = [storage = shared->storage, exchange] { return storage.save_exchange(exchange); };
    auto saved = co_await shared->blocking->run(std::move(save));
    if (saved) {
      recorded = true;
      if (shared->exchange_events) shared->exchange_events->send(exchange.id);
    } else {
      common::log::warn(
          kEngineLog, "failed to persist pending exchange",
          {{"exchange_id", exchange.id.to_string()}, {"error", saved.error().to_string()}});
    }
  }
  // 22: capture limit.
  const std::uint64_t limit = shared->config.capture_bodies ? shared->config.body_limit_bytes : 0;

  // 24: the body to send.
  std::shared_ptr<BodySource> body;
  if (collected) {
    body = std::make_shared<BufferedRequestBody>(std::move(*collected));
  } else {
    body = std::exchange(request.body, nullptr);
  }
  std::optional<CaptureHandle> request_capture;
  if (recorded && body) {
    auto [tee, handle] = co_await capture_body(capture, exchange.id, BodyKind::Request, limit,
                                               first_value(request.headers, "content-encoding"),
                                               request_type, std::move(body));
    body = std::move(tee);
    request_capture = std::move(handle);
  }

  // 25: the upstream request, bounded by the request time-out up to the response head.
  UpstreamRequest upstream_request;
  upstream_request.method = request.method;
  upstream_request.uri = uri;
  upstream_request.headers = to_fields(request.headers);
  upstream_request.body = body;
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<SendState>(executor);
  asio::co_spawn(executor,
                 run_send(shared->upstream->general(), std::move(upstream_request), state),
                 asio::bind_cancellation_slot(state->signal.slot(), asio::detached));
  auto waited =
      co_await (state->result.receive() || shared->clock->sleep_for(shared->request_timeout));

  std::optional<ProxyError> failure;
  std::optional<UpstreamResponse> upstream_response;
  if (waited.index() == 1) {
    state->signal.emit(asio::cancellation_type::terminal);
    if (body) body->stop();
    failure = ProxyError::upstream_timeout();
  } else if (auto& got = std::get<0>(waited); !got) {
    failure = ProxyError::internal("upstream request task ended without a result");
  } else if (!*got) {
    failure = classify_upstream_error(std::move(got->error()));
  } else {
    upstream_response = std::move(**got);
  }
  // 26: a failed upstream exchange is recorded as failed, except for hosts excluded from capture.
  if (failure) {
    if (!excluded) {
      persist_failed_exchange(std::move(capture), std::move(exchange), failure->to_string(),
                              std::move(request_capture));
    }
    co_return std::unexpected(*failure);
  }

  // The response side.
  auto& response = *upstream_response;
  HeaderMap response_headers = from_fields(response.headers);
  strip_hop_by_hop(response_headers);
  const auto response_plan = traffic_rules::plan_response(rules, match, response.status);
  const auto response_ops = to_header_ops(response_plan.header_ops);
  apply_header_ops(response_headers, response_ops);
  auto response_type = first_value(response_headers, "content-type");
  auto response_encoding = first_value(response_headers, "content-encoding");

  std::shared_ptr<BodySource> response_body =
      std::make_shared<UpstreamBodySource>(std::move(response.body));
  std::optional<std::string> response_collected;
  if (response_plan.rewrite_body || response_scripts || response_pause) {
    auto bytes =
        co_await collect_body_limited(std::move(response_body), std::nullopt, response_type);
    if (!bytes) {
      if (!excluded) {
        persist_failed_exchange(std::move(capture), std::move(exchange), bytes.error().to_string(),
                                std::move(request_capture));
      }
      co_return std::unexpected(bytes.error());
    }
    std::string collected_bytes = std::move(*bytes);
    if (response_encoding) {
      auto decoded = content_encoding::ContentDecoder::decode_limited(
          *response_encoding, collected_bytes, kCollectLimit);
      if (decoded && !decoded->truncated) {
        collected_bytes.assign(decoded->bytes.begin(), decoded->bytes.end());
        response_headers.remove("content-encoding");
        response_encoding.reset();
      }
    }
    if (response_plan.rewrite_body && is_text_content_type(response_type)) {
      collected_bytes = rewrite_text(collected_bytes, response_plan.rewrite_body->first,
                                     response_plan.rewrite_body->second);
    }
    response_headers.remove("content-length");
    response_type = first_value(response_headers, "content-type");
    response_collected = std::move(collected_bytes);
  }

  exchange.response =
      build_response_record(static_cast<std::uint16_t>(response.status), HttpVersion::Http11,
                            capture_headers(response_headers), response_type);

  OutgoingResponse out;
  out.status = response.status;
  out.reason = response.reason;
  if (response_collected) {
    response_body = std::make_shared<BufferedRequestBody>(std::move(*response_collected));
  }
  if (recorded) {
    auto [tee, handle] =
        co_await capture_body(capture, exchange.id, BodyKind::Response, limit, response_encoding,
                              response_type, std::move(response_body));
    response_body = std::move(tee);
    spawn_finalizer(std::move(capture), std::move(exchange), std::move(request_capture),
                    std::move(handle), response.tls && response.tls_verified);
  }
  out.headers = std::move(response_headers);
  out.stream = std::move(response_body);
  co_return out;
}

std::expected<ConnectDecision, OutgoingResponse> accept_connect(const IncomingRequest& request,
                                                                const RequestContext& context) {
  const auto& shared = context.shared;
  if (request.version != HttpVersion::Http11) {
    return std::unexpected(to_outgoing(error_response(ProxyError::invalid_request(
        "HTTP/2 CONNECT tunneling is not supported; extended CONNECT is a later milestone"))));
  }
  auto target = shared->policy.validate_connect(request.target);
  if (!target) {
    common::log::warn(
        kEngineLog, "rejected CONNECT target",
        {{"peer", display_socket(context.peer)}, {"error", target.error().to_string()}});
    return std::unexpected(to_outgoing(error_response(target.error())));
  }
  const bool intercept = shared->config.intercept_https &&
                         !host_is_excluded(target->host, shared->config.tls_excluded_hosts);
  return ConnectDecision{std::move(*target), intercept};
}

Awaitable<OutgoingResponse> handle_outer_request(IncomingRequest request, RequestContext context) {
  const auto peer = context.peer;
  auto result = co_await forward_http(std::move(request), std::move(context));
  if (result) co_return std::move(*result);
  common::log::warn(kEngineLog, "outer proxy request failed",
                    {{"peer", display_socket(peer)}, {"error", result.error().to_string()}});
  co_return to_outgoing(error_response(result.error()));
}

}  // namespace tamberlow::proxy_core
