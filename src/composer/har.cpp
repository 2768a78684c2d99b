#include "tamberlow/composer/har.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tamberlow/common/encoding.hpp"
#include "tamberlow/common/version.hpp"
#include "tamberlow/proxy_core/headers.hpp"

namespace tamberlow::composer::har {
namespace {

namespace json = common::json;
using traffic_model::find_header_value;
using traffic_model::HeaderEntry;

// A copy of `value`, or the value itself when the item is the caller's to take apart.
template <bool kTake, class T>
T give(T& value) {
  if constexpr (kTake) {
    return std::move(value);
  } else {
    return value;
  }
}

template <bool kTake, class Headers>
std::vector<HarNameValue> name_values(Headers& headers) {
  std::vector<HarNameValue> out;
  out.reserve(headers.size());
  for (auto& h : headers) out.push_back({give<kTake>(h.name), give<kTake>(h.value)});
  return out;
}

// RFC 3339 in UTC with the fewest of 3, 6 or 9 fraction digits and "+00:00" rather than "Z".
std::string har_time(common::Timestamp t) {
  std::string text = common::format_json_time(t);
  text.pop_back();
  text += "+00:00";
  return text;
}

// The URL as the request went out: the host bracketed when it is an IPv6 address (the store
// keeps hosts without brackets), the port left out only when it is the scheme's own.
std::string request_url(const traffic_model::RequestRecord& request) {
  std::string url = request.scheme + "://";
  if (request.host.find(':') != std::string::npos) {
    url += "[" + request.host + "]";
  } else {
    url += request.host;
  }
  const bool default_port = (request.scheme == "http" && request.port == 80) ||
                            (request.scheme == "https" && request.port == 443);
  if (!default_port) url += fmt::format(":{}", request.port);
  url += request.path.empty() ? std::string("/") : request.path;
  if (!request.query_string.empty()) url += "?" + request.query_string;
  return url;
}

struct EncodedBody {
  std::string text;
  std::optional<std::string> encoding;
};

// Valid UTF-8 of a text type (or of no type) as it is, anything else as Base64.
template <bool kTake>
EncodedBody encode_body(std::conditional_t<kTake, std::string, const std::string>& body,
                        std::optional<std::string_view> content_type) {
  const bool text_candidate = !content_type || proxy_core::is_text_content_type(content_type);
  if (text_candidate && json::is_valid_utf8(body)) return {give<kTake>(body), std::nullopt};
  return {common::base64_encode(body), "base64"};
}

double ms_or_unknown(const std::optional<std::uint64_t>& ms) {
  return ms ? static_cast<double>(*ms) : -1.0;
}

}  // namespace

std::string write_document(const HarDocument& document) {
  std::string out;
  json::Writer w(out, json::Layout::Pretty);
  json::write(w, document);
  return out;
}

std::expected<HarDocument, json::JsonError> read_document(std::string_view text) {
  return json::from_text_streaming<HarDocument>(text);
}

namespace {

// The entry of an item; with kTake its strings are moved out of the item instead of copied.
template <bool kTake>
HarEntry entry_of(std::conditional_t<kTake, HarItem, const HarItem>& item) {
  auto& exchange = item.exchange;
  auto& request = exchange.request;
  const traffic_model::TimingInfo& timing = exchange.timing;
  HarEntry entry;
  entry.started_date_time = har_time(timing.started_at);
  entry.time = timing.duration_ms ? static_cast<double>(*timing.duration_ms) : 0.0;

  entry.request.method = request.method;
  entry.request.url = request_url(request);
  entry.request.http_version = give<kTake>(request.http_version);
  entry.request.query_string.reserve(request.query_params.size());
  for (const auto& q : request.query_params)
    entry.request.query_string.push_back({q.name, q.value});
  entry.request.headers_size = static_cast<std::int64_t>(request.headers_bytes);
  entry.request.body_size = static_cast<std::int64_t>(exchange.sizes.upload_bytes);
  if (item.request_body && !item.request_body->empty()) {
    std::optional<std::string_view> content_type;
    if (request.body && request.body->content_type) {
      content_type = *request.body->content_type;
    } else {
      content_type = find_header_value(request.headers, "content-type");
    }
    // The type is copied before the headers it may point into are taken.
    std::string mime_type = content_type ? std::string(*content_type) : std::string("text/plain");
    EncodedBody body = encode_body<kTake>(*item.request_body, content_type);
    entry.request.post_data =
        HarPostData{std::move(mime_type), std::move(body.text), std::move(body.encoding)};
  }
  entry.request.headers = name_values<kTake>(request.headers);

  HarResponse& response = entry.response;
  std::optional<std::string_view> response_type;
  if (exchange.response) {
    auto& r = *exchange.response;
    response.status = r.status;
    response.status_text = give<kTake>(r.status_text);
    response.http_version = give<kTake>(r.http_version);
    response.redirect_url = std::string(find_header_value(r.headers, "location").value_or(""));
    response.headers_size = static_cast<std::int64_t>(r.headers_bytes);
    response_type = r.content_type ? std::optional<std::string_view>(*r.content_type)
                                   : find_header_value(r.headers, "content-type");
  } else {
    response.http_version = "HTTP/1.1";
  }
  response.body_size = static_cast<std::int64_t>(exchange.sizes.download_bytes);
  HarContent& content = response.content;
  if (exchange.response && exchange.response->body) {
    content.size = static_cast<std::int64_t>(exchange.response->body->size_bytes);
  } else {
    content.size = item.response_body ? static_cast<std::int64_t>(item.response_body->size()) : 0;
  }
  content.mime_type = std::string(response_type.value_or(""));
  if (item.response_body && !item.response_body->empty()) {
    EncodedBody body = encode_body<kTake>(*item.response_body, response_type);
    content.text = std::move(body.text);
    content.encoding = std::move(body.encoding);
  }
  // Last: the response type may point into these headers.
  if (exchange.response) response.headers = name_values<kTake>(exchange.response->headers);

  HarTimings& t = entry.timings;
  t.blocked = -1;
  t.dns = ms_or_unknown(timing.dns_ms);
  t.connect = ms_or_unknown(timing.connect_ms);
  t.send = 0;
  t.wait = ms_or_unknown(timing.ttfb_ms);
  if (!timing.duration_ms) {
    t.receive = -1;
  } else if (!timing.ttfb_ms) {
    t.receive = static_cast<double>(*timing.duration_ms);
  } else {
    t.receive = *timing.ttfb_ms > *timing.duration_ms
                    ? 0.0
                    : static_cast<double>(*timing.duration_ms - *timing.ttfb_ms);
  }
  t.ssl = ms_or_unknown(timing.tls_ms);
  return entry;
}

}  // namespace

HarEntry entry_from_item(const HarItem& item) {
  return entry_of<false>(item);
}

HarEntry entry_from_item(HarItem&& item) {
  return entry_of<true>(item);
}

HarSink string_sink(std::string& out) {
  return [&out](std::string_view text) -> std::expected<void, std::string> {
    out.append(text);
    return {};
  };
}

HarSink fd_sink(int fd) {
  return [fd](std::string_view text) -> std::expected<void, std::string> {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::string(std::strerror(errno)));
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
}

HarWriter::HarWriter(HarSink sink, std::optional<std::uint64_t> max_bytes)
    : sink_(std::move(sink)), max_bytes_(max_bytes), writer_(buffer_, json::Layout::Pretty) {}

std::expected<void, HarWriteError> HarWriter::flush() {
  if (max_bytes_ && written_ + buffer_.size() > *max_bytes_) {
    buffer_.clear();
    return std::unexpected(HarWriteError{HarWriteError::Kind::TooLarge, {}});
  }
  auto sent = sink_(buffer_);
  written_ += buffer_.size();
  buffer_.clear();
  if (!sent) return std::unexpected(HarWriteError{HarWriteError::Kind::Sink, sent.error()});
  return {};
}

std::expected<void, HarWriteError> HarWriter::begin() {
  writer_.begin_object();
  writer_.key("log");
  writer_.begin_object();
  writer_.key("version");
  writer_.string("1.2");
  writer_.key("creator");
  json::write(writer_,
              HarCreator{std::string(common::kProductName), std::string(common::version())});
  writer_.key("entries");
  writer_.begin_array();
  return flush();
}

std::expected<void, HarWriteError> HarWriter::add(const HarItem& item) {
  writer_.element();
  json::write(writer_, entry_from_item(item));
  return flush();
}

std::expected<void, HarWriteError> HarWriter::add(HarItem&& item) {
  writer_.element();
  json::write(writer_, entry_from_item(std::move(item)));
  return flush();
}

std::expected<void, HarWriteError> HarWriter::finish() {
  writer_.end_array();
  writer_.end_object();
  writer_.end_object();
  return flush();
}

std::string export_har(std::span<const HarItem> items) {
  std::string out;
  HarWriter writer(string_sink(out));
  // A string sink without a limit cannot refuse anything.
  (void)writer.begin();
  for (const HarItem& item : items) (void)writer.add(item);
  (void)writer.finish();
  return out;
}

}  // namespace tamberlow::composer::har
