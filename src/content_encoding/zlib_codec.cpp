#include <zlib.h>

#include <array>
#include <cstring>
#include <string>

#include "codec_internal.hpp"

namespace tamberlow::content_encoding {
namespace {

// Trailer failures and a member cut short read alike to the caller: the member's checksum could
// not be matched.
constexpr const char* kGzipChecksum = "corrupt gzip stream does not have a matching checksum";

bool is_gzip_trailer_error(const z_stream& zs) {
  return zs.msg != nullptr && (std::strcmp(zs.msg, "incorrect data check") == 0 ||
                               std::strcmp(zs.msg, "incorrect length check") == 0);
}

class ZlibCodec final : public ContentDecoder::Codec {
 public:
  ZlibCodec(ZlibFraming framing, std::size_t output_limit)
      : Codec(output_limit), framing_(framing) {}

  ~ZlibCodec() override {
    if (initialised_) inflateEnd(&zs_);
  }

  // Gzip sets its inflater up at once, so that a failing setup yields no decoder.
  bool init_gzip() { return init(16 + MAX_WBITS); }

  std::expected<void, ContentEncodingError> feed(std::span<const std::uint8_t> input) override {
    if (!initialised_) {
      // Deflate: buffer until the first two bytes can choose the framing.
      header_.insert(header_.end(), input.begin(), input.end());
      if (header_.size() < 2) return {};
      const int window_bits = is_zlib_header(header_[0], header_[1]) ? MAX_WBITS : -MAX_WBITS;
      if (!init(window_bits)) return std::unexpected(ContentEncodingError{"out of memory"});
      const Bytes buffered = std::move(header_);
      header_.clear();
      return inflate_all(buffered);
    }
    return inflate_all(input);
  }

  std::expected<void, ContentEncodingError> end() override {
    if (!in_stream_) return {};
    if (framing_ == ZlibFraming::Gzip) return std::unexpected(ContentEncodingError{kGzipChecksum});
    return std::unexpected(ContentEncodingError{"unexpected end of deflate stream"});
  }

 private:
  bool init(int window_bits) {
    zs_ = z_stream{};
    if (inflateInit2(&zs_, window_bits) != Z_OK) return false;
    initialised_ = true;
    return true;
  }

  std::expected<void, ContentEncodingError> inflate_all(std::span<const std::uint8_t> input) {
    bool output_full = false;
    while (!input.empty() || output_full) {
      if (out_.over_limit()) return {};
      if (!in_stream_) {
        if (input.empty()) return {};
        if (stream_ended_) {
          // Another gzip member follows, read by a fresh decoder; a deflate body has only one.
          if (framing_ == ZlibFraming::Deflate) {
            return std::unexpected(
                ContentEncodingError{"trailing data after the end of the deflate stream"});
          }
          inflateReset(&zs_);
        }
        in_stream_ = true;
      }
      zs_.next_in = const_cast<Bytef*>(input.data());
      zs_.avail_in = static_cast<uInt>(std::min<std::size_t>(input.size(), UINT32_MAX));
      zs_.next_out = buffer_.data();
      zs_.avail_out = static_cast<uInt>(buffer_.size());
      const uInt offered = zs_.avail_in;
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      input = input.subspan(offered - zs_.avail_in);
      out_.write(std::span(buffer_).first(buffer_.size() - zs_.avail_out));
      switch (rc) {
        case Z_OK:
          output_full = zs_.avail_out == 0;
          break;
        case Z_STREAM_END:
          in_stream_ = false;
          stream_ended_ = true;
          output_full = false;
          break;
        case Z_BUF_ERROR:
          // No progress possible: every input byte is consumed and all output flushed.
          return {};
        default:
          return std::unexpected(ContentEncodingError{error_text(rc)});
      }
    }
    return {};
  }

  std::string error_text(int rc) const {
    if (framing_ == ZlibFraming::Gzip && is_gzip_trailer_error(zs_)) return kGzipChecksum;
    if (rc == Z_NEED_DICT) return "deflate stream needs a preset dictionary";
    if (zs_.msg != nullptr) return zs_.msg;
    return zError(rc);
  }

  ZlibFraming framing_;
  z_stream zs_{};
  bool initialised_ = false;
  bool in_stream_ = false;     // a member or stream has begun and not yet ended
  bool stream_ended_ = false;  // at least one member or stream ended
  Bytes header_;
  std::array<std::uint8_t, ContentDecoder::kBufferSize> buffer_{};
};

}  // namespace

bool is_zlib_header(std::uint8_t b0, std::uint8_t b1) {
  const bool method_and_window = (b0 & 0x0f) == 8 && (b0 & 0x80) == 0;
  const bool no_dictionary = (b1 & 0x20) == 0;
  return method_and_window && no_dictionary && (b0 * 256 + b1) % 31 == 0;
}

std::unique_ptr<ContentDecoder::Codec> make_zlib_codec(ZlibFraming framing,
                                                       std::size_t output_limit) {
  auto codec = std::make_unique<ZlibCodec>(framing, output_limit);
  if (framing == ZlibFraming::Gzip && !codec->init_gzip()) return nullptr;
  return codec;
}

}  // namespace tamberlow::content_encoding
