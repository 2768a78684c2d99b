#include "tamberlow/proxy_core/mock.hpp"

#include <algorithm>

#include "http/headers_internal.hpp"
#include "pipeline/store_wait.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/common/text.hpp"

namespace tamberlow::proxy_core {

namespace {

bool sendable(std::string_view name, std::string_view value) {
  return !is_mock_managed_header(name) && detail::is_valid_header_name(name) &&
         detail::is_visible_ascii(value);
}

}  // namespace

bool is_mock_managed_header(std::string_view name) {
  static constexpr std::string_view kManaged[] = {
      "te",           "upgrade",        "trailer",          "connection",       "keep-alive",
      "content-type", "content-length", "proxy-connection", "transfer-encoding"};
  const auto lower = common::ascii_lower(name);
  return std::ranges::find(kManaged, std::string_view(lower)) != std::end(kManaged);
}

void apply_mock_header_ops(std::vector<traffic_rules::RuleHeader>& headers,
                           std::span<const HeaderOp> ops) {
  for (const auto& op : ops) {
    const auto lower = common::ascii_lower(op.name);
    if (lower == "content-type" || lower == "content-length" || lower == "transfer-encoding") {
      continue;
    }
    const auto same = [&](const traffic_rules::RuleHeader& h) {
      return common::ascii_iequals(h.name, op.name);
    };
    if (!op.value) {
      std::erase_if(headers, same);
    } else if (auto found = std::ranges::find_if(headers, same); found != headers.end()) {
      found->value = *op.value;
    } else {
      headers.push_back({op.name, *op.value});
    }
  }
}

namespace {

// The mock's body, whole: opened and written on the blocking pool, its sync and row awaited
// without a thread.
boost::asio::awaitable<std::expected<traffic_model::BodyReference, std::string>> store_mock_body(
    EngineShared& shared, common::Uuid id, std::optional<std::string> type, std::string body) {
  using Opened = std::expected<std::shared_ptr<CaptureSink>, std::string>;
  const std::uint64_t size = body.size();
  auto open = [bodies = shared.bodies, id, type = std::move(type),
               body = std::move(body)]() -> Opened {
    auto sink = bodies->open_sink(id, traffic_model::BodyKind::Response, type);
    if (!sink) return std::unexpected(sink.error());
    if (auto written = (*sink)->write(body); !written) return std::unexpected(written.error());
    return std::shared_ptr<CaptureSink>(std::move(*sink));
  };
  auto opened = co_await shared.blocking->run(std::move(open));
  if (!opened) co_return std::unexpected(opened.error());
  auto finish = [sink = std::move(*opened), size](CaptureSink::FinishDone done) {
    sink->finish(size, true, false, std::move(done));
  };
  auto finished = co_await detail::await_store<CaptureSink::Finished>(std::move(finish));
  if (!finished) co_return std::unexpected(finished.error());
  if (!*finished) co_return std::unexpected(std::string("body metadata was not created"));
  co_return std::move(**finished);
}

}  // namespace

std::optional<MockPlan> rule_answer(const traffic_rules::RequestRulePlan& plan) {
  if (plan.blocked_by) return traffic_rules::block_mock(*plan.blocked_by, plan.delay);
  if (!plan.mock) return std::nullopt;
  MockPlan answer =
      *plan.mock ? **plan.mock : traffic_rules::rule_error_mock(plan.mock->error(), plan.delay);
  apply_mock_header_ops(answer.headers, plan.response_header_ops);
  return answer;
}

boost::asio::awaitable<std::expected<OutgoingResponse, ProxyError>> respond_with_mock(
    traffic_model::TrafficExchange exchange, MockPlan plan, std::shared_ptr<EngineShared> shared) {
  if (plan.delay.count() > 0) {
    co_await shared->clock->sleep_for(
        std::min<std::chrono::nanoseconds>(plan.delay, kMaxRuleDelay));
  }
  if (plan.status < 200 || plan.status > 999) {
    co_return std::unexpected(ProxyError::internal("rule returned an invalid status code"));
  }
  // Built first: a plan that cannot be served must not leave a completed exchange behind.
  if (!detail::is_visible_ascii(plan.content_type)) {
    co_return std::unexpected(
        ProxyError::internal("mock response build failed: invalid content type header value"));
  }
  OutgoingResponse response;
  response.status = plan.status;
  response.reason = std::string(reason_phrase(plan.status));
  response.headers.append("content-type", plan.content_type);
  for (const auto& [name, value] : plan.headers) {
    if (sendable(name, value)) response.headers.append(name, value);
  }
  response.body = plan.body;

  common::log::debug(kEngineLog, "served mocked response",
                     {{"rule", plan.rule},
                      {"rule_id", plan.rule_id ? plan.rule_id->to_string() : std::string()},
                      {"status", plan.status},
                      {"bytes", plan.body.size()}});

  std::vector<traffic_model::HeaderEntry> recorded;
  for (const auto& [name, value] : plan.headers) {
    if (!sendable(name, value)) continue;
    const auto lower = common::ascii_lower(name);
    if (std::ranges::any_of(recorded, [&](const auto& e) { return e.name == lower; })) continue;
    recorded.push_back({lower, value});
  }
  recorded.push_back({"content-type", plan.content_type});

  traffic_model::ResponseRecord record;
  record.status = plan.status;
  record.status_text = std::string(reason_phrase(plan.status));
  record.http_version = "HTTP/1.1";
  record.headers_bytes = 0;
  for (const auto& entry : recorded)
    record.headers_bytes += entry.name.size() + entry.value.size() + 4;
  record.headers = std::move(recorded);
  record.content_type = plan.content_type;
  exchange.response = std::move(record);
  exchange.sizes.download_bytes = plan.body.size();
  exchange.state = traffic_model::ExchangeState::Completed;
  if (exchange.tls) exchange.tls->upstream_verified = false;
  stamp_completion(exchange, shared->clock->now());

  if (host_is_excluded(exchange.request.host, shared->config.excluded_hosts)) co_return response;

  // Saves are awaited without a thread: the store tells their outcome to this executor.
  using Saved = std::expected<void, traffic_storage::StorageError>;
  auto storage = shared->storage;
  auto first_save = [storage, exchange](traffic_storage::Storage::SaveDone done) {
    storage.save_exchange_async(exchange, std::move(done));
  };
  auto saved = co_await detail::await_store<Saved>(std::move(first_save));
  if (!saved) {
    common::log::warn(
        kEngineLog, "failed to persist mock exchange",
        {{"exchange_id", exchange.id.to_string()}, {"error", saved.error().to_string()}});
  } else if (!plan.body.empty() && shared->bodies) {
    auto type = plan.content_type;
    auto body = plan.body;
    auto stored = co_await store_mock_body(*shared, exchange.id, std::move(type), std::move(body));
    if (!stored) {
      common::log::warn(kEngineLog, "failed to persist mock body",
                        {{"exchange_id", exchange.id.to_string()}, {"error", stored.error()}});
    } else {
      exchange.response->body = std::move(*stored);
    }
  }
  stamp_completion(exchange, shared->clock->now());
  auto second_save = [storage, exchange](traffic_storage::Storage::SaveDone done) {
    storage.save_exchange_async(exchange, std::move(done));
  };
  auto finalized = co_await detail::await_store<Saved>(std::move(second_save));
  if (!finalized) {
    common::log::warn(
        kEngineLog, "failed to finalize mock exchange",
        {{"exchange_id", exchange.id.to_string()}, {"error", finalized.error().to_string()}});
  } else if (shared->exchange_events) {
    shared->exchange_events->send(exchange.id);
  }
  co_return response;
}

}  // namespace tamberlow::proxy_core
