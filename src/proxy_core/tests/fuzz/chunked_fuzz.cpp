// The chunked body reader on arbitrary bytes, fed whole and in pieces of the size the first byte
// picks: however reads split a body, the reader gives the same data and ends the same way (at
// the same byte when it ends well; a failure may name another fault of the same line).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "fuzz_feed.hpp"
#include "http/chunked_body.hpp"

namespace {

using tamberlow::fuzz::require;

struct Outcome {
  std::string data;
  std::size_t used = 0;
  bool done = false;
  bool failed = false;
};

Outcome decode(std::string_view input, std::size_t piece) {
  tamberlow::proxy_core::ChunkedDecoder decoder;
  Outcome out;
  tamberlow::fuzz::feed_in_pieces(input, piece, [&](std::string_view pending) {
    const auto step = decoder.read(pending);
    if (!step) {
      out.failed = true;
      return tamberlow::fuzz::Taken{0, true};
    }
    require(step->used <= pending.size() && step->data.size() <= step->used);
    // Data is a view of the input, ending where the step's bytes end.
    require(step->data.empty() ||
            step->data.data() + step->data.size() == pending.data() + step->used);
    out.data.append(step->data);
    out.used += step->used;
    out.done = decoder.done();
    // Short of its end, the reader takes everything it is given.
    require(out.done || !step->data.empty() || step->used == pending.size());
    return tamberlow::fuzz::Taken{step->used, out.done};
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const std::size_t piece = 1 + static_cast<unsigned char>(input.front()) % 61;
  input.remove_prefix(1);
  const auto whole = decode(input, input.size() + 1);
  require(whole.used <= input.size() && whole.data.size() <= whole.used);
  const auto pieces = decode(input, piece);
  require(pieces.data == whole.data && pieces.done == whole.done && pieces.failed == whole.failed);
  require(whole.failed || pieces.used == whole.used);
  require(!(whole.done && whole.failed));
  return 0;
}
