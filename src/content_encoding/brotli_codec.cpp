#include <brotli/decode.h>

#include <array>

#include "codec_internal.hpp"

namespace tamberlow::content_encoding {
namespace {

class BrotliCodec final : public ContentDecoder::Codec {
 public:
  BrotliCodec(BrotliDecoderState* state, std::size_t output_limit)
      : Codec(output_limit), state_(state) {}
  ~BrotliCodec() override { BrotliDecoderDestroyInstance(state_); }

  std::expected<void, ContentEncodingError> feed(std::span<const std::uint8_t> input) override {
    if (!input.empty()) seen_input_ = true;
    while (true) {
      if (out_.over_limit()) return {};
      if (done_) {
        if (input.empty()) return {};
        return std::unexpected(ContentEncodingError{"Invalid Data"});
      }
      std::size_t available_in = input.size();
      const std::uint8_t* next_in = input.data();
      std::size_t available_out = buffer_.size();
      std::uint8_t* next_out = buffer_.data();
      const BrotliDecoderResult result = BrotliDecoderDecompressStream(
          state_, &available_in, &next_in, &available_out, &next_out, nullptr);
      input = input.subspan(input.size() - available_in);
      out_.write(std::span(buffer_).first(buffer_.size() - available_out));
      switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
          done_ = true;
          break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
          break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
          return {};
        default:
          return std::unexpected(ContentEncodingError{error_text()});
      }
    }
  }

  std::expected<void, ContentEncodingError> end() override {
    if (done_ || !seen_input_) return {};
    return std::unexpected(ContentEncodingError{"unexpected end of brotli stream"});
  }

 private:
  std::string error_text() const {
    const BrotliDecoderErrorCode code = BrotliDecoderGetErrorCode(state_);
    // Format errors all mean a corrupt stream; the rest (allocation, unreachable) keep their name.
    if (code <= BROTLI_DECODER_ERROR_FORMAT_EXUBERANT_NIBBLE &&
        code >= BROTLI_DECODER_ERROR_FORMAT_BLOCK_SWITCH) {
      return "Invalid Data";
    }
    return BrotliDecoderErrorString(code);
  }

  BrotliDecoderState* state_;
  bool done_ = false;
  bool seen_input_ = false;
  std::array<std::uint8_t, ContentDecoder::kBufferSize> buffer_{};
};

}  // namespace

std::unique_ptr<ContentDecoder::Codec> make_brotli_codec(std::size_t output_limit) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return nullptr;
  return std::make_unique<BrotliCodec>(state, output_limit);
}

}  // namespace tamberlow::content_encoding
