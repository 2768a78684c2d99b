#pragma once

// The chunked transfer coding's reader, for request and response bodies alike. The header
// library's own reader waits forever for a CRLF after a line ended by a bare LF, and asserts on
// a last chunk whose trailer arrives in small reads; both are a peer's to send. This one takes
// its input in pieces of any size, keeps no more of a line than its limit, and refuses a line
// end other than CRLF as soon as it arrives.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace tamberlow::proxy_core {

class ChunkedDecoder {
 public:
  struct Step {
    // Bytes of the input taken, the data's included.
    std::size_t used = 0;
    // Chunk data: a view of the input, empty when the input held none.
    std::string_view data;
  };

  // Reads from the front of `input` up to the end of the next run of chunk data it holds, or
  // the end of the body. A failure is one of the header library's parse errors, so that it
  // reads as a malformed message wherever those are told apart.
  std::expected<Step, boost::system::error_code> read(std::string_view input);

  // The last chunk and its trailer section have been read.
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { SizeLine, Data, DataCr, DataLf, TrailerLine, Done, Failed };

  std::expected<void, boost::system::error_code> end_of_line();

  State state_ = State::SizeLine;
  // The current size or trailer line, without its line end; bounded by the line's limit.
  std::string line_;
  bool line_cr_ = false;
  std::uint64_t remaining_ = 0;
  std::size_t trailer_bytes_ = 0;
  std::size_t trailer_fields_ = 0;
};

}  // namespace tamberlow::proxy_core
