#include "tamberlow/proxy_core/pipeline.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/target_internal.hpp"
#include "pipeline/breakpoint_steps.hpp"
#include "pipeline/store_callback_hold.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/content_encoding/content_decoder.hpp"
#include "tamberlow/proxy_core/interceptor_gate.hpp"
#include "tamberlow/proxy_core/mock.hpp"
#include "tamberlow/proxy_core/script_steps.hpp"
#include "tamberlow/proxy_core/websocket.hpp"
#include "tamberlow/traffic_rules/map_local.hpp"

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
  Awaitable<BodyView> next_view() override { co_return co_await body_->next_view(); }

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

// The upstream send runs as a task of its own so that the request time-out can abandon it at
// once: the send is cancelled and the client answered without waiting for it to wind down.
struct SendState {
  asio::cancellation_signal signal;
  common::OneShot<std::expected<UpstreamResponse, UpstreamError>> result;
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

OutgoingResponse refusal_response(unsigned status, std::string text) {
  auto plain = error_response(ProxyError::invalid_request(std::move(text)));
  plain.result(status);
  return to_outgoing(plain);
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

traffic_storage::Storage::SaveDone pending_save_done(std::shared_ptr<ExchangeBroadcast> events,
                                                     common::Uuid id, std::shared_ptr<RowGate> gate,
                                                     std::shared_ptr<void> backlog,
                                                     std::shared_ptr<void> task) {
  return [events = std::move(events), id,
          held = StoreCallbackHold{std::move(task), std::move(backlog), std::move(gate)}](
             std::expected<void, traffic_storage::StorageError> saved) {
    if (saved) {
      if (events) events->send(id);
    } else {
      common::log::warn(kEngineLog, "failed to persist pending exchange",
                        {{"exchange_id", id.to_string()}, {"error", saved.error().to_string()}});
    }
    held.gate->open(saved.has_value());
  };
}

CaptureContext capture_context(const std::shared_ptr<EngineShared>& shared,
                               asio::any_io_executor executor) {
  CaptureContext context;
  context.executor = std::move(executor);
  context.blocking = shared->blocking;
  context.bodies = shared->bodies;
  context.storage = shared->storage;
  context.tasks = shared->capture_tasks;
  context.backlog = shared->recording_backlog;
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

namespace {

// One request on its way through the stages: each stage reads what the earlier ones left and
// adds its own part. A stage that fails ends the request with its error.
struct Flow {
  IncomingRequest request;
  RequestContext context;
  HttpVersion received_version = HttpVersion::Http11;
  // Set by the destination stage, replaced by a rule target.
  RequestTarget target;

  // Set by the plan stage.
  traffic_rules::MatchContext match;
  // One set and one match for both phases: a rule changed meanwhile reaches only later requests.
  std::shared_ptr<const traffic_rules::RuleSet> rules;
  std::optional<traffic_rules::RuleMatch> applying;
  traffic_rules::RequestRulePlan plan;
  ScriptList scripts;
  bool response_scripts = false;
  // A request breakpoint was asked for when the plan was made.
  bool request_pause = false;
  bool response_pause = false;
  std::optional<std::string> request_type;
  // The request body in memory, when a step needed it whole.
  std::optional<std::string> collected;

  // Set by the record stage. An excluded host's exchange is never stored: its record is made
  // only when something shows it (a rule's or the interceptor's answer, a breakpoint).
  traffic_model::TrafficExchange exchange;
  bool has_exchange = false;
  bool excluded = false;
  CaptureContext capture;
  std::uint64_t limit = 0;
  std::shared_ptr<BodySource> body;
  std::optional<CaptureHandle> request_capture;
  // The request as it went upstream, for the response scripts.
  std::optional<scripting::ScriptRequest> script_request;

  bool recorded() const { return capture.row != nullptr; }

  // A request cancelled (its stream reset, its connection gone, shutdown) after its row was
  // saved and before a finalizer took the exchange over still ends it, so that no row stays
  // pending.
  ~Flow() {
    if (!recorded()) return;
    std::string reason;
    if (request.cancel_reason && !request.cancel_reason->empty()) {
      reason = *request.cancel_reason;
    } else if (context.shared->shutdown.raised()) {
      reason = "the proxy stopped before the exchange completed";
    } else {
      reason = "the request was cancelled before the exchange completed";
    }
    persist_failed_exchange(std::move(capture), std::move(exchange), std::move(reason),
                            std::move(request_capture));
  }
};

using Step = Awaitable<std::expected<void, ProxyError>>;

std::expected<void, ProxyError> check_destination(const Flow& flow) {
  return flow.context.shared->policy.validate_destination(flow.target.host, flow.target.port);
}

void set_host_header(Flow& flow) {
  if (auto value = authority_header(flow.target.authority)) {
    flow.request.headers.set("host", *value);
  }
}

bool is_upgrade(const Flow& flow) {
  return flow.request.version == HttpVersion::Http11 && is_websocket_upgrade(flow.request.headers);
}

// The interceptor's verdict on the request as it stands; set when it was blocked, an error when
// the client went away while it was held.
Awaitable<std::expected<std::optional<InterceptorBlock>, ProxyError>> interceptor_verdict(
    const Flow& flow) {
  co_return co_await gate_request(flow.context, flow.request.headers, flow.request.method,
                                  flow.target.uri, flow.target.host, flow.target.path);
}

// Where the request goes: its absolute target, checked by the destination guard.
std::expected<void, ProxyError> destination_stage(Flow& flow) {
  const std::string scheme =
      flow.context.origin == RequestOrigin::InterceptedTls ? "https" : "http";
  auto uri = resolve_absolute_uri(flow.request.target, scheme, flow.context.tunnel,
                                  flow.request.headers.first("host"));
  if (!uri) return std::unexpected(uri.error());
  auto target = RequestTarget::parse(std::move(*uri));
  if (!target) return std::unexpected(target.error());
  flow.target = std::move(*target);
  return check_destination(flow);
}

// The headers normalised for the upstream; a WebSocket upgrade keeps its own.
void normalise_stage(Flow& flow) {
  flow.received_version = flow.request.version;
  strip_hop_by_hop(flow.request.headers);
  set_host_header(flow);
}

// A local file a rule answers with, read on the blocking pool; a pool that fails the task is
// reported as the file being unavailable.
Awaitable<std::expected<MockPlan, std::string>> load_local_file(const EngineShared& shared,
                                                                traffic_rules::MapLocalLoad load) {
  auto environment = traffic_rules::process_environment();
  auto task = [load, environment] { return traffic_rules::load_map_local(load, environment); };
  try {
    co_return co_await shared.blocking->run(std::move(task));
  } catch (const std::exception&) {
    auto path = traffic_rules::resolve_path(load.action.path, environment);
    co_return std::unexpected(
        fmt::format("Map Local file {} is unavailable: background task failed",
                    path ? *path : load.action.path));
  }
}

// What the rules, scripts and breakpoints ask of the request, matched against it as it arrived;
// the body is read into memory only when one of them needs it whole.
Step plan_stage(Flow& flow) {
  const auto& shared = flow.context.shared;
  auto& request = flow.request;
  flow.match = traffic_rules::MatchContext{request.method, flow.target.uri, flow.target.host,
                                           flow.target.path, capture_headers(request.headers)};
  flow.rules =
      shared->rules ? shared->rules->snapshot() : std::make_shared<const traffic_rules::RuleSet>();
  flow.applying.emplace(flow.rules->match(flow.match));
  flow.plan = traffic_rules::plan_request(*flow.applying, flow.match);
  if (flow.plan.map_local) {
    flow.plan.mock = co_await load_local_file(*shared, std::move(*flow.plan.map_local));
    flow.plan.map_local.reset();
  }

  if (flow.plan.target_url) {
    auto uri = parse_rule_target(*flow.plan.target_url);
    if (!uri) co_return std::unexpected(uri.error());
    auto target = RequestTarget::parse(std::move(*uri));
    if (!target) co_return std::unexpected(target.error());
    flow.target = std::move(*target);
    if (auto allowed = check_destination(flow); !allowed) co_return allowed;
    set_host_header(flow);
  }
  apply_header_ops(request.headers, flow.plan.request_header_ops);

  flow.scripts = std::make_shared<const std::vector<scripting::UserScript>>(
      shared->scripts ? shared->scripts->snapshot() : std::vector<scripting::UserScript>{});
  const bool request_scripts = scripting::has_request_scripts(*flow.scripts);
  flow.response_scripts = scripting::has_response_scripts(*flow.scripts);
  const bool first_pause = shared->breakpoints &&
                           shared->breakpoints->should_pause(breakpoints::BreakpointPhase::Request,
                                                             request.method, flow.target.uri);
  flow.request_pause = first_pause || flow.plan.breakpoint_rule.has_value();
  flow.request_type = first_value(request.headers, "content-type");

  if (flow.plan.rewrite_body || request_scripts || flow.response_scripts || first_pause ||
      flow.plan.breakpoint_rule) {
    auto body = std::exchange(request.body, nullptr);
    std::optional<std::pair<std::string, std::string>> rewrite;
    if (flow.plan.rewrite_body)
      rewrite.emplace(flow.plan.rewrite_body->find, flow.plan.rewrite_body->replace);
    auto bytes =
        co_await collect_body_limited(std::move(body), std::move(rewrite), flow.request_type);
    if (!bytes) co_return std::unexpected(bytes.error());
    flow.collected = std::move(*bytes);
    request.headers.remove("content-length");
  }
  if (request_scripts) {
    auto scripted =
        co_await run_request_script_step(shared, flow.scripts, request.method, flow.target,
                                         request.headers, flow.request_type, *flow.collected);
    if (!scripted) co_return scripted;
    flow.request_type = first_value(request.headers, "content-type");
  }
  co_return std::expected<void, ProxyError>{};
}

// Queues the pending row with the store and announces it once committed; the gate opens with the
// outcome. It runs beside the upstream send: the client never waits for it.
void start_pending_save(const Flow& flow, std::shared_ptr<RowGate> gate) {
  const auto& shared = flow.context.shared;
  // Shutdown waits for the outcome as for any other recording task.
  auto hold = std::shared_ptr<void>();
  if (auto tasks = flow.capture.tasks) {
    tasks->fetch_add(1, std::memory_order_acq_rel);
    hold = std::shared_ptr<void>(
        nullptr, [tasks](void*) { tasks->fetch_sub(1, std::memory_order_acq_rel); });
  }
  auto backlog = flow.capture.backlog ? flow.capture.backlog->hold() : nullptr;
  shared->storage.save_exchange_async(
      flow.exchange, pending_save_done(shared->exchange_events, flow.exchange.id, std::move(gate),
                                       std::move(backlog), std::move(hold)));
}

constexpr std::string_view kGoneDuringPause = "client connection closed during a breakpoint";

// The request breakpoint; returns a response when the user aborted the request.
Awaitable<std::expected<std::optional<OutgoingResponse>, ProxyError>> request_pause(Flow& flow) {
  using Result = std::expected<std::optional<OutgoingResponse>, ProxyError>;
  auto& request = flow.request;
  detail::PausableRequest pausable{request.method, flow.target, request.headers, flow.collected,
                                   request.body};
  auto paused = co_await detail::request_breakpoint(flow.context, flow.exchange.id,
                                                    flow.plan.breakpoint_rule, pausable);
  if (!paused) co_return Result(std::unexpect, std::move(paused.error()));
  switch (*paused) {
    case detail::PauseEnd::Unchanged:
      break;
    case detail::PauseEnd::ClientGone:
      co_return Result(std::unexpect, ProxyError::io(std::string(kGoneDuringPause)));
    case detail::PauseEnd::Aborted: {
      auto answered = co_await respond_with_mock(std::move(flow.exchange),
                                                 detail::request_abort_plan(), flow.context.shared);
      if (!answered) co_return Result(std::unexpect, std::move(answered.error()));
      co_return Result(std::move(*answered));
    }
    case detail::PauseEnd::Edited: {
      const auto& target = flow.target;
      flow.request_type = first_value(request.headers, "content-type");
      flow.exchange.request =
          build_request_record(request.method, target.uri, flow.received_version, target.host,
                               target.port, target.scheme, capture_headers(request.headers));
      break;
    }
  }
  co_return Result(std::nullopt);
}

// The exchange's record of the request as it stands, made once.
void make_exchange(Flow& flow) {
  if (flow.has_exchange) return;
  flow.has_exchange = true;
  const auto& shared = flow.context.shared;
  const auto& request = flow.request;
  const auto& target = flow.target;
  auto record = build_request_record(request.method, target.uri, flow.received_version, target.host,
                                     target.port, target.scheme, capture_headers(request.headers));
  const auto sequence = shared->sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  flow.exchange = traffic_model::TrafficExchange::create(shared->session_id, sequence,
                                                         std::move(record), shared->clock->now());
  flow.exchange.client_address = display_socket(flow.context.peer);
  flow.exchange.tls = flow.context.tls;
  flow.exchange.protocol = protocol_of(flow.received_version);
}

// The exchange's record: built, answered by a rule mock, or saved as pending while the request
// goes on, with the request body's capture. Returns a response when a mock answered.
Awaitable<std::expected<std::optional<OutgoingResponse>, ProxyError>> record_stage(Flow& flow) {
  using Result = std::expected<std::optional<OutgoingResponse>, ProxyError>;
  const auto& shared = flow.context.shared;
  auto& request = flow.request;
  const auto& target = flow.target;
  flow.excluded = host_is_excluded(target.host, shared->config.excluded_hosts);
  if (!flow.excluded) make_exchange(flow);

  if (auto answer = rule_answer(flow.plan)) {
    make_exchange(flow);
    if (flow.plan.mock && !*flow.plan.mock) {
      common::log::warn(kEngineLog, "traffic rule mock response failed",
                        {{"error", flow.plan.mock->error()}});
    }
    auto answered =
        co_await respond_with_mock(std::move(flow.exchange), std::move(*answer), shared);
    if (!answered) co_return Result(std::unexpect, std::move(answered.error()));
    co_return Result(std::move(*answered));
  }
  // The interceptor sees the request as rules left it, as it would go upstream.
  auto blocked = co_await interceptor_verdict(flow);
  if (!blocked) co_return Result(std::unexpect, std::move(blocked.error()));
  if (*blocked) {
    make_exchange(flow);
    MockPlan denial{(*blocked)->label,
                    std::nullopt,
                    403,
                    {{"content-type", std::string(kDeniedType)}},
                    std::string(kDeniedType),
                    std::move((*blocked)->body),
                    std::chrono::milliseconds(0)};
    auto answered = co_await respond_with_mock(std::move(flow.exchange), std::move(denial), shared);
    if (!answered) co_return Result(std::unexpect, std::move(answered.error()));
    co_return Result(std::move(*answered));
  }
  if (flow.plan.delay.count() > 0) {
    co_await shared->clock->sleep_for(
        std::min<std::chrono::nanoseconds>(flow.plan.delay, kMaxRuleDelay));
  }
  // A breakpoint set meanwhile still pauses a host that is recorded; an excluded one is paused
  // only when the plan asked for it.
  if (flow.request_pause || !flow.excluded) {
    make_exchange(flow);
    if (auto paused = co_await request_pause(flow); !paused) {
      co_return Result(std::unexpect, std::move(paused.error()));
    } else if (*paused) {
      co_return Result(std::move(*paused));
    }
  }
  flow.response_pause = shared->breakpoints &&
                        shared->breakpoints->should_pause(breakpoints::BreakpointPhase::Response,
                                                          request.method, target.uri);
  if (flow.response_pause) make_exchange(flow);

  if (!flow.excluded) {
    auto executor = co_await asio::this_coro::executor;
    flow.capture = capture_context(shared, executor);
    // A store that falls behind slows the requests down, its backlog bounded, rather than
    // queueing recordings without end.
    if (flow.capture.backlog) co_await flow.capture.backlog->room();
    flow.capture.row = std::make_shared<RowGate>(flow.capture.executor);
    start_pending_save(flow, flow.capture.row);
  }
  flow.limit = shared->config.capture_bodies ? shared->config.body_limit_bytes : 0;

  if (flow.response_scripts) {
    flow.script_request =
        request_script_snapshot(request.method, target.uri, request.headers, flow.collected);
  }
  if (flow.collected) {
    // A whole body goes out with its length, as chunked uploads are refused by origins that
    // want one; an empty one needs no framing at all.
    if (!flow.collected->empty()) {
      request.headers.set("content-length", std::to_string(flow.collected->size()));
      flow.body = std::make_shared<BufferedRequestBody>(std::move(*flow.collected));
    }
  } else {
    flow.body = std::exchange(request.body, nullptr);
  }
  if (flow.recorded() && flow.body) {
    auto [tee, handle] = co_await capture_body(
        flow.capture, flow.exchange.id, BodyKind::Request, flow.limit,
        first_value(request.headers, "content-encoding"), flow.request_type, std::move(flow.body));
    flow.body = std::move(tee);
    flow.request_capture = std::move(handle);
  }
  co_return Result(std::nullopt);
}

void record_failure(Flow& flow, const ProxyError& failure) {
  if (!flow.recorded()) return;
  persist_failed_exchange(std::move(flow.capture), std::move(flow.exchange), failure.to_string(),
                          std::move(flow.request_capture));
}

// The upstream exchange up to the response head, bounded by the request time-out. A failure is
// recorded as a failed exchange.
Awaitable<std::expected<UpstreamResponse, ProxyError>> send_stage(Flow& flow) {
  const auto& shared = flow.context.shared;
  UpstreamRequest upstream_request;
  upstream_request.method = flow.request.method;
  upstream_request.uri = flow.target.uri;
  upstream_request.headers = to_fields(flow.request.headers);
  upstream_request.body = flow.body;
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<SendState>();
  asio::co_spawn(executor,
                 run_send(shared->upstream_here().general(), std::move(upstream_request), state),
                 asio::bind_cancellation_slot(state->signal.slot(), asio::detached));
  // Cancelled while waiting, the send goes too: its origin must not go on serving a request
  // nobody waits for.
  struct AbandonSend {
    SendState& state;
    std::shared_ptr<BodySource> body;
    bool armed = true;
    ~AbandonSend() {
      if (!armed) return;
      state.signal.emit(asio::cancellation_type::terminal);
      if (body) body->stop();
    }
  } abandon{*state, flow.body};
  auto waited =
      co_await (state->result.receive() || shared->clock->sleep_for(shared->request_timeout));
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  // The exchange is then ended by the flow with the reason of the cancellation.
  if (cancelled != asio::cancellation_type::none) {
    co_return std::unexpected(ProxyError::io("the request was cancelled"));
  }
  abandon.armed = false;

  std::optional<ProxyError> failure;
  if (waited.index() == 1) {
    state->signal.emit(asio::cancellation_type::terminal);
    if (flow.body) flow.body->stop();
    failure = ProxyError::upstream_timeout();
  } else if (auto& got = std::get<0>(waited); !got) {
    failure = ProxyError::internal("upstream request task ended without a result");
  } else if (!*got) {
    failure = classify_upstream_error(std::move(got->error()));
  } else {
    co_return std::move(**got);
  }
  record_failure(flow, *failure);
  co_return std::unexpected(*failure);
}

// The response for the client: the response rules and scripts applied, its body teed to capture
// and the exchange finalised once both bodies have ended.
Awaitable<std::expected<OutgoingResponse, ProxyError>> respond_stage(Flow& flow,
                                                                     UpstreamResponse response) {
  HeaderMap response_headers = from_fields(response.headers);
  strip_hop_by_hop(response_headers);
  const auto response_plan = traffic_rules::plan_response(*flow.applying, response.status);
  apply_header_ops(response_headers, response_plan.header_ops);
  auto response_type = first_value(response_headers, "content-type");
  auto response_encoding = first_value(response_headers, "content-encoding");

  std::shared_ptr<BodySource> response_body =
      std::make_shared<UpstreamBodySource>(std::move(response.body));
  if (response_plan.body_rewrite || flow.response_scripts || flow.response_pause) {
    auto bytes =
        co_await collect_body_limited(std::move(response_body), std::nullopt, response_type);
    if (!bytes) {
      record_failure(flow, bytes.error());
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
    if (response_plan.body_rewrite && is_text_content_type(response_type)) {
      collected_bytes = rewrite_text(collected_bytes, response_plan.body_rewrite->find,
                                     response_plan.body_rewrite->replace);
    }
    if (flow.response_scripts) {
      co_await run_response_script_step(flow.context.shared, flow.scripts, *flow.script_request,
                                        response.status, response.reason, response_headers,
                                        response_type, collected_bytes);
    }
    if (flow.response_pause) {
      const unsigned upstream_status = response.status;
      detail::PausableResponse pausable{flow.exchange.request, response.status, response_headers,
                                        collected_bytes};
      auto paused = co_await detail::response_breakpoint(flow.context, flow.exchange.id, pausable);
      if (paused == detail::PauseEnd::ClientGone) {
        auto gone = ProxyError::io(std::string(kGoneDuringPause));
        record_failure(flow, gone);
        co_return std::unexpected(gone);
      }
      if (response.status != upstream_status) response.reason = reason_phrase(response.status);
    }
    response_headers.remove("content-length");
    response_type = first_value(response_headers, "content-type");
    response_body = std::make_shared<BufferedRequestBody>(std::move(collected_bytes));
  }

  if (flow.recorded()) {
    flow.exchange.response = build_response_record(
        static_cast<std::uint16_t>(response.status), recorded_version(response.protocol),
        capture_headers(response_headers), response_type);
    auto [tee, handle] =
        co_await capture_body(flow.capture, flow.exchange.id, BodyKind::Response, flow.limit,
                              response_encoding, response_type, std::move(response_body));
    response_body = std::move(tee);
    spawn_finalizer(std::move(flow.capture), std::move(flow.exchange),
                    std::move(flow.request_capture), std::move(handle),
                    response.tls && response.tls_verified);
  }
  OutgoingResponse out;
  out.status = response.status;
  out.reason = response.reason;
  out.headers = std::move(response_headers);
  out.stream = std::move(response_body);
  co_return out;
}

}  // namespace

Awaitable<std::expected<OutgoingResponse, ProxyError>> forward_http(IncomingRequest request,
                                                                    RequestContext context) {
  Flow flow{std::move(request), std::move(context)};
  // WebSocket upgrades leave the pipeline after the destination checks, before their headers go.
  const bool upgrade = is_upgrade(flow);
  if (auto routed = destination_stage(flow); !routed) co_return std::unexpected(routed.error());
  if (upgrade) {
    auto blocked = co_await interceptor_verdict(flow);
    if (!blocked) co_return std::unexpected(blocked.error());
    if (*blocked) co_return interceptor_denied_response(std::move((*blocked)->body));
    co_return co_await forward_websocket(std::move(flow.request), flow.context, flow.target);
  }
  normalise_stage(flow);
  if (auto planned = co_await plan_stage(flow); !planned) {
    co_return std::unexpected(planned.error());
  }
  auto recorded = co_await record_stage(flow);
  if (!recorded) co_return std::unexpected(recorded.error());
  if (*recorded) co_return std::move(**recorded);
  auto response = co_await send_stage(flow);
  if (!response) co_return std::unexpected(response.error());
  co_return co_await respond_stage(flow, std::move(*response));
}

std::expected<ConnectDecision, OutgoingResponse> accept_connect(const IncomingRequest& request,
                                                                const RequestContext& context) {
  const auto& shared = context.shared;
  if (request.version == HttpVersion::Http10) {
    return std::unexpected(to_outgoing(error_response(
        ProxyError::invalid_request("CONNECT tunnels need HTTP/1.1; this request is HTTP/1.0"))));
  }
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
