#pragma once

// The pipeline's two pause points: a request before it goes upstream, a response before it
// reaches the client. A breakpoint that fails or times out never fails the exchange.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "tamberlow/common/uuid.hpp"
#include "tamberlow/proxy_core/error.hpp"
#include "tamberlow/proxy_core/headers.hpp"
#include "tamberlow/proxy_core/mock.hpp"
#include "tamberlow/proxy_core/pipeline.hpp"
#include "tamberlow/proxy_core/target.hpp"

namespace tamberlow::proxy_core::detail {

enum class PauseEnd {
  // Not paused, or it went on unchanged (time-out, failure).
  Unchanged,
  // A decision was applied: the caller takes the content type again and rebuilds the record.
  Edited,
  // Answered with the abort reply; nothing goes upstream.
  Aborted,
  // The client went away during the pause; the exchange ends.
  ClientGone,
};

// The parts of a request the pause shows and a decision may change.
struct PausableRequest {
  std::string& method;
  RequestTarget& target;
  HeaderMap& headers;
  // The collected body; a body edit fills it and drops the unread `stream`.
  std::optional<std::string>& collected;
  std::shared_ptr<BodySource>& stream;
};

// Pauses when a proxy rule asked for it (`rule`: its name) or a breakpoint rule matches the
// request as it now stands. An edited URL that the guard refuses, or without host, is the error.
Awaitable<std::expected<PauseEnd, ProxyError>> request_breakpoint(
    const RequestContext& context, const common::Uuid& exchange_id,
    const std::optional<std::string>& rule, PausableRequest request);

// The reply to an aborted request.
MockPlan request_abort_plan();

struct PausableResponse {
  const traffic_model::RequestRecord& request;
  unsigned& status;
  HeaderMap& headers;
  // The collected (and decoded) response body.
  std::string& body;
};

// Pauses the response (the caller checked the response-pause flag); an abort becomes the 403
// reply in place.
Awaitable<PauseEnd> response_breakpoint(const RequestContext& context,
                                        const common::Uuid& exchange_id, PausableResponse response);

}  // namespace tamberlow::proxy_core::detail
