#include "tamberlow/content_encoding/content_decoder.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "codec_internal.hpp"

namespace tamberlow::content_encoding {
namespace {

// Unicode White_Space in UTF-8, beyond the ASCII ones.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE3\x80\x80",
};
constexpr std::string_view kMathSpace = "\xE2\x81\x9F";

bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of the white space that `text` starts (or, with `at_end`, ends) with; 0 when none.
std::size_t space_length(std::string_view text, bool at_end) {
  if (text.empty()) return 0;
  if (is_ascii_space(at_end ? text.back() : text.front())) return 1;
  auto matches = [&](std::string_view space) {
    return at_end ? text.ends_with(space) : text.starts_with(space);
  };
  if (matches(kMathSpace)) return kMathSpace.size();
  for (std::string_view space : kWideSpaces) {
    if (matches(space)) return space.size();
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t n = space_length(text, false)) text.remove_prefix(n);
  while (std::size_t n = space_length(text, true)) text.remove_suffix(n);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::optional<Coding> coding_named(std::string_view name) {
  if (name == "gzip" || name == "x-gzip") return Coding::Gzip;
  if (name == "deflate") return Coding::Deflate;
  if (name == "br") return Coding::Brotli;
  if (name == "zstd" || name == "x-zstd") return Coding::Zstd;
  return std::nullopt;
}

// The single coding of a Content-Encoding value; a list of two or more is not decoded at all.
std::optional<Coding> parse_header(std::string_view value) {
  std::optional<std::string> single;
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t comma = std::min(value.find(',', start), value.size());
    std::string piece = ascii_lower(trim_unicode_space(value.substr(start, comma - start)));
    start = comma + 1;
    if (piece.empty() || piece == "identity") continue;
    if (single) return std::nullopt;
    single = std::move(piece);
  }
  if (!single) return std::nullopt;
  return coding_named(*single);
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

}  // namespace

// Output larger than this makes the writer reserve its whole ceiling at once.
constexpr std::size_t kSmallOutput = 256 * 1024;
// A ceiling above this is not reserved ahead: with such a limit the output grows by doubling.
constexpr std::size_t kLargestReservation = std::size_t{1} << 30;

void VecWriter::grow(std::size_t needed) {
  // The codec stops once the total passes the limit and writes at most one buffer per step, so
  // what is not yet taken never exceeds the room left plus one buffer.
  const std::size_t taken = produced_ - bytes_.size();
  const std::size_t room = taken >= limit_ ? 0 : limit_ - taken;
  const std::size_t ceiling = saturating_add(room, ContentDecoder::kBufferSize);
  const std::size_t doubled = std::max(bytes_.capacity() * 2, ContentDecoder::kBufferSize);
  if (needed > ceiling) {
    bytes_.reserve(std::max(needed, doubled));
  } else if (needed > kSmallOutput && ceiling <= kLargestReservation) {
    bytes_.reserve(ceiling);
  } else {
    bytes_.reserve(std::max(needed, std::min(doubled, ceiling)));
  }
}

std::size_t VecWriter::write(std::span<const std::uint8_t> bytes) {
  const std::size_t needed = bytes_.size() + bytes.size();
  if (needed > bytes_.capacity()) grow(needed);
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  produced_ = saturating_add(produced_, bytes.size());
  return bytes.size();
}

Bytes VecWriter::take() {
  return std::exchange(bytes_, Bytes{});
}

ContentDecoder::ContentDecoder(Coding coding, std::unique_ptr<Codec> codec)
    : coding_(coding), codec_(std::move(codec)) {}

ContentDecoder::ContentDecoder(ContentDecoder&&) noexcept = default;
ContentDecoder& ContentDecoder::operator=(ContentDecoder&&) noexcept = default;
ContentDecoder::~ContentDecoder() = default;

std::optional<ContentDecoder> ContentDecoder::from_header(std::string_view header_value,
                                                          std::size_t output_limit) {
  const std::optional<Coding> coding = parse_header(header_value);
  if (!coding) return std::nullopt;
  std::unique_ptr<Codec> codec;
  switch (*coding) {
    case Coding::Gzip:
      codec = make_zlib_codec(ZlibFraming::Gzip, output_limit);
      break;
    case Coding::Deflate:
      codec = make_zlib_codec(ZlibFraming::Deflate, output_limit);
      break;
    case Coding::Brotli:
      codec = make_brotli_codec(output_limit);
      break;
    case Coding::Zstd:
      codec = make_zstd_codec(output_limit);
      break;
  }
  if (!codec) return std::nullopt;
  return ContentDecoder(*coding, std::move(codec));
}

std::expected<void, ContentEncodingError> ContentDecoder::push(
    std::span<const std::uint8_t> chunk) {
  if (codec_->failure) return std::unexpected(*codec_->failure);
  if (codec_->out().over_limit()) return {};
  auto fed = codec_->feed(chunk);
  if (!fed) codec_->failure = fed.error();
  return fed;
}

std::expected<void, ContentEncodingError> ContentDecoder::push(std::string_view chunk) {
  return push(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
}

Bytes ContentDecoder::take_output() {
  return codec_->out().take();
}

std::expected<void, ContentEncodingError> ContentDecoder::finish() {
  if (codec_->failure) return std::unexpected(*codec_->failure);
  if (codec_->out().over_limit()) {
    return std::unexpected(ContentEncodingError{"decoded output exceeds the limit"});
  }
  auto ended = codec_->end();
  if (!ended) codec_->failure = ended.error();
  return ended;
}

bool ContentDecoder::limit_exceeded() const {
  return codec_->out().over_limit();
}

std::optional<DecodedBody> ContentDecoder::decode_limited(std::string_view header_value,
                                                          std::span<const std::uint8_t> body,
                                                          std::size_t limit) {
  std::optional<ContentDecoder> decoder = from_header(header_value, limit);
  if (!decoder) return std::nullopt;

  // The output stays in the decoder until the end, so it is never held twice; the decoder
  // itself stops once it passes the limit.
  auto prefix = [&]() -> std::optional<DecodedBody> {
    DecodedBody decoded{decoder->take_output(), true};
    if (decoded.bytes.empty()) return std::nullopt;
    if (decoded.bytes.size() > limit) decoded.bytes.resize(limit);
    return decoded;
  };
  auto cut_at_limit = [&]() {
    DecodedBody decoded{decoder->take_output(), true};
    decoded.bytes.resize(limit);
    return decoded;
  };

  for (std::size_t offset = 0; offset < body.size(); offset += kPieceSize) {
    if (!decoder->push(body.subspan(offset, std::min(kPieceSize, body.size() - offset)))) {
      return prefix();
    }
    if (decoder->limit_exceeded()) return cut_at_limit();
  }
  if (!decoder->finish()) return prefix();
  return DecodedBody{decoder->take_output(), false};
}

std::optional<DecodedBody> ContentDecoder::decode_limited(std::string_view header_value,
                                                          std::string_view body,
                                                          std::size_t limit) {
  return decode_limited(header_value,
                        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                        limit);
}

}  // namespace tamberlow::content_encoding
