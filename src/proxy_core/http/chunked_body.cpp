#include "http/chunked_body.hpp"

#include <algorithm>
#include <limits>

#include <boost/beast/http/error.hpp>

#include "http/head_parser.hpp"
#include "http/headers_internal.hpp"

namespace tamberlow::proxy_core {
namespace {

namespace http = boost::beast::http;

// A size line holds the size's digits and its extensions; leading zeros are not a reason for
// more.
constexpr std::size_t kMaxSizeLineBytes = kMaxChunkExtensionBytes + 32;
// The trailer section is bounded as a head is, in bytes and in fields.
constexpr std::size_t kMaxTrailerBytes = kMaxRequestHeadBytes;

std::unexpected<boost::system::error_code> failure(http::error error) {
  return std::unexpected(make_error_code(error));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) {
  return c == ' ' || c == '\t';
}

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

std::size_t token_end(std::string_view text, std::size_t at) {
  while (at < text.size() && detail::is_tchar(text[at])) ++at;
  return at;
}

// A byte of a field value or quoted text: a tab, a space, a visible character or any byte past
// ASCII.
bool is_text_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == '\t' || (b >= 0x20 && b != 0x7f);
}

// *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ), white space at the end allowed.
bool valid_extensions(std::string_view text) {
  std::size_t at = 0;
  for (;;) {
    at = skip_space(text, at);
    if (at == text.size()) return true;
    if (text[at] != ';') return false;
    at = skip_space(text, at + 1);
    const auto name_end = token_end(text, at);
    if (name_end == at) return false;
    at = skip_space(text, name_end);
    if (at == text.size() || text[at] != '=') continue;
    at = skip_space(text, at + 1);
    if (at < text.size() && text[at] == '"') {
      for (++at;; ++at) {
        if (at == text.size()) return false;
        if (text[at] == '"') break;
        if (text[at] == '\\' && ++at == text.size()) return false;
        if (!is_text_byte(text[at])) return false;
      }
      ++at;
    } else {
      const auto value_end = token_end(text, at);
      if (value_end == at) return false;
      at = value_end;
    }
  }
}

}  // namespace

std::expected<ChunkedDecoder::Step, boost::system::error_code> ChunkedDecoder::read(
    std::string_view input) {
  Step step;
  auto fail = [this](http::error error) {
    state_ = State::Failed;
    return failure(error);
  };
  while (step.used < input.size()) {
    const auto rest = input.substr(step.used);
    switch (state_) {
      case State::Done:
        return step;
      case State::Failed:
        return failure(http::error::bad_chunk);
      case State::Data: {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size()));
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::DataCr;
        step.data = rest.substr(0, n);
        step.used += n;
        return step;
      }
      case State::DataCr:
        if (rest.front() != '\r') {
          return fail(rest.front() == '\n' ? http::error::bad_line_ending : http::error::bad_chunk);
        }
        state_ = State::DataLf;
        ++step.used;
        break;
      case State::DataLf:
        if (rest.front() != '\n') return fail(http::error::bad_line_ending);
        state_ = State::SizeLine;
        ++step.used;
        break;
      case State::SizeLine:
      case State::TrailerLine: {
        const auto lf = rest.find('\n');
        const auto piece = rest.substr(0, lf);
        // A CR only ever ends a line: one with anything after it but LF is refused at once.
        const auto cr = piece.find('\r');
        if ((line_cr_ && !piece.empty()) ||
            (cr != std::string_view::npos && cr + 1 != piece.size())) {
          return fail(http::error::bad_line_ending);
        }
        const auto content = piece.substr(0, cr);
        const bool size_line = state_ == State::SizeLine;
        const std::size_t limit = size_line ? kMaxSizeLineBytes : kMaxTrailerBytes - trailer_bytes_;
        if (line_.size() + content.size() > limit) {
          return fail(size_line ? http::error::bad_chunk_extension : http::error::header_limit);
        }
        line_.append(content);
        line_cr_ = line_cr_ || cr != std::string_view::npos;
        step.used += piece.size();
        if (lf == std::string_view::npos) break;
        ++step.used;
        if (!line_cr_) return fail(http::error::bad_line_ending);
        line_cr_ = false;
        if (auto ended = end_of_line(); !ended) {
          state_ = State::Failed;
          return std::unexpected(ended.error());
        }
        line_.clear();
        break;
      }
    }
  }
  return step;
}

std::expected<void, boost::system::error_code> ChunkedDecoder::end_of_line() {
  const std::string_view line = line_;
  if (state_ == State::SizeLine) {
    std::uint64_t size = 0;
    std::size_t at = 0;
    for (int digit; at < line.size() && (digit = hex_value(line[at])) >= 0; ++at) {
      if (size > std::numeric_limits<std::uint64_t>::max() >> 4)
        return failure(http::error::bad_chunk);
      size = size << 4 | static_cast<std::uint64_t>(digit);
    }
    if (at == 0) return failure(http::error::bad_chunk);
    if (!valid_extensions(line.substr(at))) return failure(http::error::bad_chunk_extension);
    remaining_ = size;
    state_ = size == 0 ? State::TrailerLine : State::Data;
    return {};
  }
  if (line.empty()) {
    state_ = State::Done;
    return {};
  }
  trailer_bytes_ += line.size() + 2;
  if (trailer_bytes_ > kMaxTrailerBytes || ++trailer_fields_ > kMaxHeaderFields) {
    return failure(http::error::header_limit);
  }
  // Trailer fields are checked and dropped: the exchange's head was passed on before them.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || !detail::is_valid_header_name(line.substr(0, colon))) {
    return failure(http::error::bad_field);
  }
  if (!std::all_of(line.begin() + static_cast<std::ptrdiff_t>(colon) + 1, line.end(),
                   is_text_byte)) {
    return failure(http::error::bad_value);
  }
  return {};
}

}  // namespace tamberlow::proxy_core
