#pragma once

// The request/response pipeline of one proxied HTTP request, independent of the stream it was
// read from.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>

#include "tamberlow/proxy_core/byte_stream.hpp"

#include "tamberlow/proxy_core/capture.hpp"
#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/proxy_core/error.hpp"
#include "tamberlow/proxy_core/hangup.hpp"
#include "tamberlow/proxy_core/headers.hpp"
#include "tamberlow/proxy_core/target.hpp"
#include "tamberlow/traffic_model/connection.hpp"

namespace tamberlow::proxy_core {

inline constexpr std::uint64_t kCollectLimit = 52'428'800;
inline constexpr std::chrono::seconds kMaxRuleDelay{60};

// A request as a connection read it; the body streams from the client.
struct IncomingRequest {
  std::string method;
  boost::beast::http::verb verb = boost::beast::http::verb::get;
  std::string target;
  HttpVersion version = HttpVersion::Http11;
  HeaderMap headers;
  // Null when the request has no body.
  std::shared_ptr<BodySource> body;
  // Set by a server that cancels requests on its own (an HTTP/2 stream reset): why it did,
  // written before the cancellation, on the request's executor.
  std::shared_ptr<const std::string> cancel_reason;
};

// What the client receives: a complete body, or one that streams.
struct OutgoingResponse {
  unsigned status = 200;
  std::string reason;
  HeaderMap headers;
  std::string body;
  // Set when the body streams; `body` is then unused.
  std::shared_ptr<BodySource> stream;
  // Set on an accepted WebSocket upgrade (a 101): after the head, with its Connection header as
  // given, the connection takes no more requests and its stream goes here, with the bytes read
  // past the request. Dropped uncalled, the upgrade did not complete.
  std::move_only_function<void(std::unique_ptr<ByteStream>)> upgrade;
};

enum class RequestOrigin { Listener, InterceptedTls, PlainTunnel };

// Where a request came from.
struct RequestContext {
  std::shared_ptr<EngineShared> shared;
  // The client connection's: held for the whole call, and by a WebSocket relay until it ends.
  std::shared_ptr<ConnectionSlot> slot;
  boost::asio::ip::tcp::endpoint peer;
  std::optional<ConnectTarget> tunnel;
  std::optional<traffic_model::TlsInfo> tls;
  RequestOrigin origin = RequestOrigin::Listener;
  // Watches the client connection's socket while the pipeline waits on the user.
  std::shared_ptr<ClientHangupWatch> hangup;
};

// Logs a served connection that ended with an error: a client of the listener by its address, a
// connection served inside a tunnel by the tunnel's host.
void log_connection_ended(const RequestContext& context, std::string_view error);

// The error response as a message for the client.
OutgoingResponse to_outgoing(const PlainResponse& response);

// The engine's error answer to a request it cannot read, with a status of its own (400, 431,
// 505): the text is the body's message.
OutgoingResponse refusal_response(unsigned status, std::string text);

// The pipeline: an error means nothing was sent and the caller answers error_response.
boost::asio::awaitable<std::expected<OutgoingResponse, ProxyError>> forward_http(
    IncomingRequest request, RequestContext context);

// Reads a whole body into memory up to 50 MiB, then applies the find-and-replace to a text type.
boost::asio::awaitable<std::expected<std::string, ProxyError>> collect_body_limited(
    std::shared_ptr<BodySource> body, std::optional<std::pair<std::string, std::string>> rewrite,
    std::optional<std::string> content_type);

// Replaces every non-overlapping occurrence, left to right, in the lossy UTF-8 text of `bytes`.
std::string rewrite_text(std::string_view bytes, std::string_view find, std::string_view replace);

// The store's answer to a pending row's save, told on a store thread: announces the row on
// `events` once saved and opens `gate` with the outcome. `task` (the recording count shutdown
// waits for) is let go last: once it falls to zero shutdown destroys the loops, and the gate and
// the backlog entry (which opens its waiters' gates) touch their loop's channel service as they go.
traffic_storage::Storage::SaveDone pending_save_done(std::shared_ptr<ExchangeBroadcast> events,
                                                     common::Uuid id, std::shared_ptr<RowGate> gate,
                                                     std::shared_ptr<void> backlog,
                                                     std::shared_ptr<void> task);

// The capture context of the engine, announcing on its broadcast; its tasks run on `executor`,
// the event loop of the request.
CaptureContext capture_context(const std::shared_ptr<EngineShared>& shared,
                               boost::asio::any_io_executor executor);

}  // namespace tamberlow::proxy_core

namespace tamberlow::proxy_core {

// An accepted CONNECT: where to, and whether its TLS is intercepted.
struct ConnectDecision {
  ConnectTarget target;
  bool intercept = false;
};

// Checks a CONNECT read on the listener: the target to tunnel to, or the response that refuses it.
std::expected<ConnectDecision, OutgoingResponse> accept_connect(const IncomingRequest& request,
                                                                const RequestContext& context);

// Any other request read on the listener: the pipeline, with its errors as error responses.
boost::asio::awaitable<OutgoingResponse> handle_outer_request(IncomingRequest request,
                                                              RequestContext context);

}  // namespace tamberlow::proxy_core
