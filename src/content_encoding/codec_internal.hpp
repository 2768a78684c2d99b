#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "tamberlow/content_encoding/content_decoder.hpp"

namespace tamberlow::content_encoding {

// The growable sink the codecs write into. It counts everything ever written, so a codec can
// stop once the total passes the limit. Its storage never grows past what the limit still allows
// plus one buffer; and since a growing vector briefly holds its old and new storage together,
// once the output is no longer small it reserves that whole ceiling in one step instead of
// doubling towards it. Untouched reserved pages cost address space, not memory.
class VecWriter {
 public:
  explicit VecWriter(std::size_t limit) : limit_(limit) {}

  // Appends all of `bytes`; never fails.
  std::size_t write(std::span<const std::uint8_t> bytes);
  Bytes take();

  bool over_limit() const { return produced_ > limit_; }

 private:
  void grow(std::size_t needed);

  Bytes bytes_;
  std::size_t limit_;
  std::size_t produced_ = 0;
};

class ContentDecoder::Codec {
 public:
  explicit Codec(std::size_t output_limit) : out_(output_limit) {}
  virtual ~Codec() = default;
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  // Decodes all of `input`, or stops early once the output passed its limit.
  virtual std::expected<void, ContentEncodingError> feed(std::span<const std::uint8_t> input) = 0;
  // The input has ended and every output was drained: fails unless the stream ended cleanly.
  virtual std::expected<void, ContentEncodingError> end() = 0;

  VecWriter& out() { return out_; }
  // The first error, repeated by every later call.
  std::optional<ContentEncodingError> failure;

 protected:
  VecWriter out_;
};

enum class ZlibFraming {
  Gzip,     // gzip members one after another
  Deflate,  // one zlib-wrapped or raw stream, chosen by its first two bytes
};

// Nothing when the library cannot set up its decoder.
std::unique_ptr<ContentDecoder::Codec> make_zlib_codec(ZlibFraming framing,
                                                       std::size_t output_limit);
std::unique_ptr<ContentDecoder::Codec> make_brotli_codec(std::size_t output_limit);
std::unique_ptr<ContentDecoder::Codec> make_zstd_codec(std::size_t output_limit);

// Whether the first two bytes of a deflate body are a zlib header: method 8 with a window of at
// most 32 KiB, no preset dictionary, and a valid check value.
bool is_zlib_header(std::uint8_t b0, std::uint8_t b1);

}  // namespace tamberlow::content_encoding
