#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tamberlow/proxy_core/upstream.hpp"

namespace tamberlow::proxy_core {

namespace asio = boost::asio;

namespace {

std::string_view kind_text(UpstreamErrorKind kind) {
  switch (kind) {
    case UpstreamErrorKind::InvalidUri:
      return "invalid upstream URI";
    case UpstreamErrorKind::Resolve:
      return "name resolution failed";
    case UpstreamErrorKind::Refused:
      return "destination refused";
    case UpstreamErrorKind::Connect:
      return "connect failed";
    case UpstreamErrorKind::Tls:
      return "tls failure";
    case UpstreamErrorKind::Io:
      return "connection failed";
    case UpstreamErrorKind::Protocol:
      return "protocol error";
    case UpstreamErrorKind::Body:
      return "request body failed";
  }
  return "upstream failure";
}

bool contains_lowered(const std::string& text, std::string_view needle) {
  std::string lowered = text;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find(needle) != std::string::npos;
}

}  // namespace

std::string UpstreamError::render() const {
  std::string out(kind_text(kind));
  if (!text.empty()) {
    out += ": ";
    out += text;
  }
  return out;
}

ProxyError classify_upstream_error(UpstreamError error) {
  // The guard's refusal is already the engine's answer; classifying its words would turn a 403
  // into a 502.
  if (error.refusal) return std::move(*error.refusal);
  auto rendered = error.render();
  for (std::string_view marker : {"tls", "certificate", "handshake"}) {
    if (contains_lowered(rendered, marker)) return ProxyError::tls(std::move(rendered));
  }
  return ProxyError::upstream(std::move(rendered));
}

BodyView LentChunk::lend(BodyChunk chunk) {
  if (!chunk) return std::unexpected(std::move(chunk.error()));
  if (!*chunk) return std::optional<std::span<const char>>{};
  kept_ = std::move(**chunk);
  return std::optional<std::span<const char>>{std::span<const char>(kept_)};
}

Awaitable<BodyView> RequestBodySource::next_view() {
  co_return lent_.lend(co_await next());
}

Awaitable<BodyView> UpstreamResponseBody::next_view() {
  co_return lent_.lend(co_await next());
}

Awaitable<std::expected<std::optional<std::string>, UpstreamError>> BufferedRequestBody::next() {
  if (taken_ || bytes_.empty()) {
    taken_ = true;
    co_return std::optional<std::string>{};
  }
  taken_ = true;
  co_return std::optional<std::string>{std::move(bytes_)};
}

RequestBodyChannel::RequestBodyChannel(asio::any_io_executor executor, std::size_t capacity)
    : channel_(std::move(executor), capacity) {}

Awaitable<bool> RequestBodyChannel::write(std::string chunk) {
  auto [ec] = co_await channel_.async_send(boost::system::error_code{}, std::move(chunk),
                                           asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

Awaitable<bool> RequestBodyChannel::finish() {
  // End of file marks a complete body; a closed channel means it was abandoned.
  auto [ec] = co_await channel_.async_send(asio::error::eof, std::string{},
                                           asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

void RequestBodyChannel::abort() {
  channel_.close();
}

void RequestBodyChannel::stop() {
  channel_.close();
}

Awaitable<std::expected<std::optional<std::string>, UpstreamError>> RequestBodyChannel::next() {
  if (ended_) co_return std::optional<std::string>{};
  auto [ec, chunk] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) {
    ended_ = true;
    co_return std::optional<std::string>{};
  }
  if (ec) {
    co_return std::unexpected(
        UpstreamError{UpstreamErrorKind::Body, "the request body was abandoned before its end"});
  }
  co_return std::optional<std::string>{std::move(chunk)};
}

}  // namespace tamberlow::proxy_core
