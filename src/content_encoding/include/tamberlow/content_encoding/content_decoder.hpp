#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::content_encoding {

using Bytes = std::vector<std::uint8_t>;

// The codings decoded here, as named by a Content-Encoding value.
enum class Coding {
  Gzip,     // "gzip", "x-gzip"
  Deflate,  // "deflate": zlib-wrapped or raw, told apart by the first two bytes
  Brotli,   // "br"
  Zstd,     // "zstd", "x-zstd"
};

// A decoding failure, with the decoding library's own text. Callers treat every one alike.
struct ContentEncodingError {
  std::string message;
};

struct DecodedBody {
  Bytes bytes;
  // Set when `bytes` is only a prefix: the output was cut at the limit or the stream failed.
  bool truncated = false;
};

// Decodes one content coding incrementally, chunk by chunk.
//
// The decoder stops producing output as soon as the total it has produced passes
// `output_limit`: each library step writes into one bounded buffer, so a small input that
// expands enormously never holds more than the limit plus that buffer. From then on
// `limit_exceeded()` is true, pushed input is ignored and `finish` fails, since the rest of the
// stream was never checked.
class ContentDecoder {
 public:
  // Size of the bounded output buffer each library step writes into.
  static constexpr std::size_t kBufferSize = 32 * 1024;
  // `decode_limited` feeds the body in pieces of this size.
  static constexpr std::size_t kPieceSize = 8192;
  static constexpr std::size_t kNoLimit = SIZE_MAX;

  // The decoder for a Content-Encoding value, or nothing when the value names no coding, more
  // than one coding, a coding not decoded here, or a decoder that cannot be set up.
  // "identity" is ignored wherever it stands. Body capture passes its capture limit as
  // `output_limit`, so that one chunk cannot expand past it; kNoLimit leaves the output unbounded.
  static std::optional<ContentDecoder> from_header(std::string_view header_value,
                                                   std::size_t output_limit);

  // The whole body decoded at once: nothing when the header is not decodable or the stream
  // failed before producing any byte; otherwise at most `limit` bytes, truncated when the output
  // passed the limit or the stream failed after some output.
  static std::optional<DecodedBody> decode_limited(std::string_view header_value,
                                                   std::span<const std::uint8_t> body,
                                                   std::size_t limit);
  static std::optional<DecodedBody> decode_limited(std::string_view header_value,
                                                   std::string_view body, std::size_t limit);

  ContentDecoder(ContentDecoder&&) noexcept;
  ContentDecoder& operator=(ContentDecoder&&) noexcept;
  ~ContentDecoder();

  // Feeds the whole chunk. After an error the decoder stays failed and repeats it.
  std::expected<void, ContentEncodingError> push(std::span<const std::uint8_t> chunk);
  std::expected<void, ContentEncodingError> push(std::string_view chunk);

  // Moves out everything decoded since the last call.
  Bytes take_output();

  // Ends the input: fails when the stream ended early, failed its integrity check, or was cut
  // at the output limit.
  std::expected<void, ContentEncodingError> finish();

  bool limit_exceeded() const;
  Coding coding() const { return coding_; }

  class Codec;

 private:
  ContentDecoder(Coding coding, std::unique_ptr<Codec> codec);

  Coding coding_;
  std::unique_ptr<Codec> codec_;
};

}  // namespace tamberlow::content_encoding
