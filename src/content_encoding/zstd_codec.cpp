#include <zstd.h>

#include <array>

#include "codec_internal.hpp"

namespace tamberlow::content_encoding {
namespace {

class ZstdCodec final : public ContentDecoder::Codec {
 public:
  ZstdCodec(ZSTD_DStream* stream, std::size_t output_limit)
      : Codec(output_limit), stream_(stream) {}
  ~ZstdCodec() override { ZSTD_freeDStream(stream_); }

  std::expected<void, ContentEncodingError> feed(std::span<const std::uint8_t> input) override {
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    bool output_full = false;
    while (in.pos < in.size || output_full) {
      if (out_.over_limit()) return {};
      ZSTD_outBuffer out{buffer_.data(), buffer_.size(), 0};
      const std::size_t rc = ZSTD_decompressStream(stream_, &out, &in);
      out_.write(std::span(buffer_).first(out.pos));
      if (ZSTD_isError(rc)) return std::unexpected(ContentEncodingError{ZSTD_getErrorName(rc)});
      // Zero means a frame was completely decoded and flushed; frames may follow one another.
      in_frame_ = rc != 0;
      output_full = out.pos == out.size;
    }
    return {};
  }

  std::expected<void, ContentEncodingError> end() override {
    if (!in_frame_) return {};
    return std::unexpected(ContentEncodingError{"incomplete frame"});
  }

 private:
  ZSTD_DStream* stream_;
  bool in_frame_ = false;
  std::array<std::uint8_t, ContentDecoder::kBufferSize> buffer_{};
};

}  // namespace

std::unique_ptr<ContentDecoder::Codec> make_zstd_codec(std::size_t output_limit) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (stream == nullptr) return nullptr;
  if (ZSTD_isError(ZSTD_initDStream(stream))) {
    ZSTD_freeDStream(stream);
    return nullptr;
  }
  return std::make_unique<ZstdCodec>(stream, output_limit);
}

}  // namespace tamberlow::content_encoding
