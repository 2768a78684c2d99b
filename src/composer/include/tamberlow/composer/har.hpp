#pragma once

// HAR 1.2 documents: the records, their text, the export of captured exchanges and the import of
// a document as exchanges ready to store. Both directions work entry by entry, so a large session
// or a large file never exists in memory as a whole.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/composer/error.hpp"
#include "tamberlow/traffic_model/exchange.hpp"

namespace tamberlow::composer::har {

// ---------------------------------------------------------------------------------------------
// Records: the subset of HAR that the application reads and writes. Members the records do not
// have (pages, cookies, cache, comments, extension members) are skipped on reading, whatever
// their size and depth. Of those, the ones HAR 1.2 requires are written empty (`cookies` as [],
// `cache` as {}); absent optional members are left out, since HAR has no null members.

struct HarNameValue {
  std::string name;
  std::string value;
  friend bool operator==(const HarNameValue&, const HarNameValue&) = default;
};

struct HarPostData {
  std::string mime_type;
  std::string text;
  // "base64" when `text` holds the body's Base64 form.
  std::optional<std::string> encoding;
  friend bool operator==(const HarPostData&, const HarPostData&) = default;
};

struct HarContent {
  std::int64_t size = 0;
  std::string mime_type;
  std::optional<std::string> text;
  std::optional<std::string> encoding;
  friend bool operator==(const HarContent&, const HarContent&) = default;
};

struct HarRequest {
  std::string method;
  std::string url;
  std::string http_version;
  std::vector<HarNameValue> headers;
  std::vector<HarNameValue> query_string;
  std::int64_t headers_size = 0;
  std::int64_t body_size = 0;
  std::optional<HarPostData> post_data;
  friend bool operator==(const HarRequest&, const HarRequest&) = default;
};

struct HarResponse {
  std::uint16_t status = 0;
  std::string status_text;
  std::string http_version;
  std::vector<HarNameValue> headers;
  HarContent content;
  std::string redirect_url;
  std::int64_t headers_size = 0;
  std::int64_t body_size = 0;
  friend bool operator==(const HarResponse&, const HarResponse&) = default;
};

// Milliseconds; -1 stands for an unknown value.
struct HarTimings {
  double blocked = 0;
  double dns = 0;
  double connect = 0;
  double send = 0;
  double wait = 0;
  double receive = 0;
  double ssl = 0;
  friend bool operator==(const HarTimings&, const HarTimings&) = default;
};

struct HarEntry {
  // Date-time text, not interpreted by the reader.
  std::string started_date_time;
  double time = 0;
  HarRequest request;
  HarResponse response;
  HarTimings timings;
  friend bool operator==(const HarEntry&, const HarEntry&) = default;
};

struct HarCreator {
  std::string name;
  std::string version;
  friend bool operator==(const HarCreator&, const HarCreator&) = default;
};

struct HarLog {
  std::string version;
  HarCreator creator;
  std::vector<HarEntry> entries;
  friend bool operator==(const HarLog&, const HarLog&) = default;
};

struct HarDocument {
  HarLog log;
  friend bool operator==(const HarDocument&, const HarDocument&) = default;
};

// The pretty layout: two spaces per level, absent optional members left out, "[]" for an empty
// list, no line break after the last brace.
std::string write_document(const HarDocument& document);
// Every problem is named with its place: "missing field `url` at line 3 column 9".
std::expected<HarDocument, common::json::JsonError> read_document(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Export

// One captured exchange with the bytes of its bodies (none when it has none or they were not
// loaded): what the export takes and the import gives.
struct HarItem {
  traffic_model::TrafficExchange exchange;
  std::optional<std::string> request_body;
  std::optional<std::string> response_body;
  friend bool operator==(const HarItem&, const HarItem&) = default;
};

// The entry of one item. Never fails: every exchange, however odd, has one.
HarEntry entry_from_item(const HarItem& item);
// The same entry, its strings moved out of the item rather than copied.
HarEntry entry_from_item(HarItem&& item);

// Receives the document's text piece by piece; an error text stops the export.
using HarSink = std::function<std::expected<void, std::string>(std::string_view)>;
// Appends to the string.
HarSink string_sink(std::string& out);
// Writes to an open file descriptor (not closed here).
HarSink fd_sink(int fd);

struct HarWriteError {
  enum class Kind {
    // The text would pass the writer's limit; nothing of the refused entry was written.
    TooLarge,
    // The sink refused the text; `message` is its reason.
    Sink,
  };
  Kind kind;
  std::string message;
  friend bool operator==(const HarWriteError&, const HarWriteError&) = default;
};

// Writes a document entry by entry, holding one entry at a time: begin, add each item, finish.
// The text is byte for byte what export_har gives for the same items.
class HarWriter {
 public:
  // `max_bytes`: the size the whole text may reach.
  explicit HarWriter(HarSink sink, std::optional<std::uint64_t> max_bytes = std::nullopt);

  std::expected<void, HarWriteError> begin();
  std::expected<void, HarWriteError> add(const HarItem& item);
  // The same, taking the item's strings instead of copying them.
  std::expected<void, HarWriteError> add(HarItem&& item);
  std::expected<void, HarWriteError> finish();

  std::uint64_t bytes_written() const { return written_; }

 private:
  std::expected<void, HarWriteError> flush();

  HarSink sink_;
  std::optional<std::uint64_t> max_bytes_;
  std::string buffer_;
  common::json::Writer writer_;
  std::uint64_t written_ = 0;
};

// The whole document of the items, in their order.
std::string export_har(std::span<const HarItem> items);

// ---------------------------------------------------------------------------------------------
// Import

// The exchange of one entry, or the entry's error (ComposerError Import). `now` stands in for a
// start time that does not parse.
std::expected<HarItem, ComposerError> item_from_entry(const HarEntry& entry, common::Timestamp now);

// Reads the document twice. The first pass reads and converts every entry, keeping nothing but
// the first conversion failure; the document is then refused for, in this order, a reading error
// anywhere, a version not beginning "1.", no entries, the remembered failure. Only when it passes
// does the second pass hand the items to `deliver`, one at a time, in document order; an error
// that `deliver` returns ends the import with it. Returns the number of items delivered.
using HarDeliver = std::function<std::expected<void, ComposerError>(HarItem item)>;
std::expected<std::size_t, ComposerError> import_har_streaming(std::string_view text,
                                                               const HarDeliver& deliver,
                                                               common::Timestamp now);

// Every item at once, or the first problem.
std::expected<std::vector<HarItem>, ComposerError> import_har(std::string_view text);

}  // namespace tamberlow::composer::har

namespace tamberlow::composer::har {

inline constexpr auto json_record(common::json::Tag<HarNameValue>) {
  namespace j = common::json;
  return j::record<HarNameValue>("HarNameValue", j::required("name", &HarNameValue::name),
                                 j::required("value", &HarNameValue::value));
}
// Optional members are "defaulted" so that an array form that leaves them off reads them absent.
inline constexpr auto json_record(common::json::Tag<HarPostData>) {
  namespace j = common::json;
  return j::record<HarPostData>("HarPostData", j::required("mimeType", &HarPostData::mime_type),
                                j::defaulted("text", &HarPostData::text),
                                j::omitted_when_absent("encoding", &HarPostData::encoding));
}
inline constexpr auto json_record(common::json::Tag<HarContent>) {
  namespace j = common::json;
  return j::record<HarContent>("HarContent", j::defaulted("size", &HarContent::size),
                               j::defaulted("mimeType", &HarContent::mime_type),
                               j::omitted_when_absent("text", &HarContent::text),
                               j::omitted_when_absent("encoding", &HarContent::encoding));
}
inline constexpr auto json_record(common::json::Tag<HarRequest>) {
  namespace j = common::json;
  return j::record<HarRequest>(
      "HarRequest", j::required("method", &HarRequest::method),
      j::required("url", &HarRequest::url), j::required("httpVersion", &HarRequest::http_version),
      j::write_only("cookies", j::Fixed::EmptyList), j::defaulted("headers", &HarRequest::headers),
      j::defaulted("queryString", &HarRequest::query_string),
      j::defaulted("headersSize", &HarRequest::headers_size),
      j::defaulted("bodySize", &HarRequest::body_size),
      j::omitted_when_absent("postData", &HarRequest::post_data));
}
inline constexpr auto json_record(common::json::Tag<HarResponse>) {
  namespace j = common::json;
  return j::record<HarResponse>("HarResponse", j::required("status", &HarResponse::status),
                                j::required("statusText", &HarResponse::status_text),
                                j::required("httpVersion", &HarResponse::http_version),
                                j::write_only("cookies", j::Fixed::EmptyList),
                                j::defaulted("headers", &HarResponse::headers),
                                j::defaulted("content", &HarResponse::content),
                                j::defaulted("redirectURL", &HarResponse::redirect_url),
                                j::defaulted("headersSize", &HarResponse::headers_size),
                                j::defaulted("bodySize", &HarResponse::body_size));
}
inline constexpr auto json_record(common::json::Tag<HarTimings>) {
  namespace j = common::json;
  return j::record<HarTimings>(
      "HarTimings", j::defaulted("blocked", &HarTimings::blocked),
      j::defaulted("dns", &HarTimings::dns), j::defaulted("connect", &HarTimings::connect),
      j::defaulted("send", &HarTimings::send), j::defaulted("wait", &HarTimings::wait),
      j::defaulted("receive", &HarTimings::receive), j::defaulted("ssl", &HarTimings::ssl));
}
inline constexpr auto json_record(common::json::Tag<HarEntry>) {
  namespace j = common::json;
  return j::record<HarEntry>(
      "HarEntry", j::required("startedDateTime", &HarEntry::started_date_time),
      j::required("time", &HarEntry::time), j::required("request", &HarEntry::request),
      j::required("response", &HarEntry::response), j::write_only("cache", j::Fixed::EmptyObject),
      j::defaulted("timings", &HarEntry::timings));
}
inline constexpr auto json_record(common::json::Tag<HarCreator>) {
  namespace j = common::json;
  return j::record<HarCreator>("HarCreator", j::required("name", &HarCreator::name),
                               j::required("version", &HarCreator::version));
}
inline constexpr auto json_record(common::json::Tag<HarLog>) {
  namespace j = common::json;
  return j::record<HarLog>("HarLog", j::required("version", &HarLog::version),
                           j::required("creator", &HarLog::creator),
                           j::defaulted("entries", &HarLog::entries));
}
inline constexpr auto json_record(common::json::Tag<HarDocument>) {
  namespace j = common::json;
  return j::record<HarDocument>("HarDocument", j::required("log", &HarDocument::log));
}

}  // namespace tamberlow::composer::har
