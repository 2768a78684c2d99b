#include "tamberlow/composer/executor.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "tamberlow/common/encoding.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/composer/client.hpp"
#include "tamberlow/content_encoding/content_decoder.hpp"
#include "tamberlow/proxy_core/headers.hpp"

namespace tamberlow::composer {
namespace {

bool is_visible_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return c == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// The first value of a name (compared without letter case), when it is visible ASCII and tab.
std::optional<std::string> header_string(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [header, value] : headers) {
    if (!common::ascii_iequals(header, name)) continue;
    if (!is_visible_value(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

ComposerError from_send_error(http_client::SendError error) {
  using Kind = http_client::SendError::Kind;
  switch (error.kind) {
    case Kind::Timeout:
      return ComposerError::timeout();
    case Kind::Blocked:
      return ComposerError::blocked_target(std::move(error.message));
    case Kind::BodyFailed:
      return ComposerError::upstream(std::move(error.message));
    case Kind::Failed:
      break;
  }
  return classify_client_error(std::move(error.message));
}

}  // namespace

nlohmann::ordered_json composer_response_to_value(const ComposerResponse& response) {
  return nlohmann::ordered_json::parse(common::json::to_text(response));
}

ComposerError classify_client_error(std::string message) {
  const auto lower = common::ascii_lower(message);
  for (const std::string_view word : {"tls", "certificate", "handshake"}) {
    if (lower.find(word) != std::string::npos) return ComposerError::tls(std::move(message));
  }
  return ComposerError::upstream(std::move(message));
}

std::vector<traffic_model::HeaderEntry> capture_headers(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& [name, value] : headers) {
    auto lower = common::ascii_lower(name);
    auto group =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == lower; });
    if (group == groups.end()) {
      groups.emplace_back(std::move(lower), std::vector<std::string>{});
      group = std::prev(groups.end());
    }
    group->second.push_back(common::lossy_utf8(value));
  }
  std::vector<traffic_model::HeaderEntry> out;
  out.reserve(headers.size());
  for (auto& [name, values] : groups) {
    for (auto& value : values)
      out.push_back(traffic_model::HeaderEntry{common::lossy_utf8(name), std::move(value)});
  }
  return out;
}

boost::asio::awaitable<std::expected<ComposerResponse, ComposerError>> ComposerClient::execute(
    traffic_model::ComposerRequest request, VariableMap variables) const {
  auto prepared = PreparedRequest::build(request, variables);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  const auto start = std::chrono::steady_clock::now();

  http_client::Request outgoing;
  outgoing.method = std::move(prepared->method);
  outgoing.url = prepared->uri;
  outgoing.headers = prepared->headers.entries();
  outgoing.body = std::move(prepared->body);
  auto sent = co_await transport_->send(std::move(outgoing));
  if (!sent) co_return std::unexpected(from_send_error(std::move(sent.error())));
  auto& response = *sent;

  ComposerResponse record;
  record.status = static_cast<std::uint16_t>(response.status);
  record.status_text = std::string(proxy_core::reason_phrase(response.status));
  record.http_version = std::string(proxy_core::http_version_text(response.version));
  record.headers = capture_headers(response.headers);
  record.content_type = header_string(response.headers, "content-type");
  std::string body = std::move(response.body);
  bool truncated = response.truncated;
  if (const auto coding = header_string(response.headers, "content-encoding")) {
    if (auto decoded =
            content_encoding::ContentDecoder::decode_limited(*coding, body, kResponseBodyLimit)) {
      body.assign(decoded->bytes.begin(), decoded->bytes.end());
      truncated = truncated || decoded->truncated;
    }
  }
  if ((!record.content_type || proxy_core::is_text_content_type(*record.content_type)) &&
      common::is_valid_utf8(body)) {
    record.body_text = body;
  }
  record.body_base64 = common::base64_encode(body);
  record.body_bytes = body.size();
  record.truncated = truncated;
  record.final_url = std::move(prepared->uri);
  record.duration_ms = elapsed_ms(start);
  co_return record;
}

}  // namespace tamberlow::composer
