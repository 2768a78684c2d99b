#include "http/chunked_body.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/beast/http/error.hpp>

namespace tamberlow::proxy_core {
namespace {

namespace http = boost::beast::http;

struct Outcome {
  std::string data;
  std::size_t used = 0;
  bool done = false;
  std::optional<boost::system::error_code> error;
};

// Feeds `wire` in pieces of `piece` bytes as reads would, each read handed over with what the
// earlier ones left unused.
Outcome decode_in_pieces(std::string_view wire, std::size_t piece) {
  ChunkedDecoder decoder;
  Outcome out;
  std::string pending;
  for (std::size_t at = 0; at < wire.size() && !out.done && !out.error; at += piece) {
    pending.append(wire.substr(at, piece));
    while (!pending.empty()) {
      auto step = decoder.read(pending);
      if (!step) {
        out.error = step.error();
        break;
      }
      out.data.append(step->data);
      out.used += step->used;
      pending.erase(0, step->used);
      if (decoder.done()) {
        out.done = true;
        break;
      }
      if (step->used == 0) break;
    }
  }
  return out;
}

struct GoodBody {
  const char* name;
  std::string wire;
  std::string data;
  // Bytes past the body's end, left for the next message.
  std::size_t after = 0;
};

class ChunkedDecoderGood : public ::testing::TestWithParam<GoodBody> {};

TEST_P(ChunkedDecoderGood, ReadsTheSameDataHoweverReadsSplitIt) {
  const auto& param = GetParam();
  for (std::size_t piece = 1; piece <= param.wire.size(); ++piece) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    const auto out = decode_in_pieces(param.wire, piece);
    ASSERT_FALSE(out.error) << out.error->message();
    EXPECT_TRUE(out.done);
    EXPECT_EQ(out.data, param.data);
    EXPECT_EQ(out.used, param.wire.size() - param.after);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ChunkedDecoderGood,
    ::testing::Values(
        GoodBody{"TwoChunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
        GoodBody{"Empty", "0\r\n\r\n", ""},
        GoodBody{"HexSizesAndLeadingZeros", "00A\r\n0123456789\r\n0000\r\n\r\n", "0123456789"},
        GoodBody{"Extensions", "5;a=b ; c=\"q\\\"uoted; x\"\t;flag\r\nhello\r\n0;last\r\n\r\n",
                 "hello"},
        GoodBody{"Trailers", "3\r\nabc\r\n0\r\nx-late: 1\r\nx-other:two\t\r\n\r\n", "abc"},
        GoodBody{"DataHoldingLineBreaks", "4\r\n\n\r\r\n\r\n0\r\n\r\n", "\n\r\r\n"},
        GoodBody{"NextRequestAfter", "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n", "x", 18}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Each wire ends at the byte that makes it malformed: the failure must come without waiting for
// more, whatever the piece size.
struct BadBody {
  const char* name;
  std::string wire;
  http::error error;
};

class ChunkedDecoderBad : public ::testing::TestWithParam<BadBody> {};

TEST_P(ChunkedDecoderBad, FailsAsSoonAsTheFaultArrives) {
  const auto& param = GetParam();
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{2}, std::size_t{7}, param.wire.size()}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    const auto out = decode_in_pieces(param.wire, piece);
    ASSERT_TRUE(out.error) << "no failure; data so far: " << out.data;
    EXPECT_EQ(*out.error, make_error_code(param.error)) << out.error->message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ChunkedDecoderBad,
    ::testing::Values(
        BadBody{"BareLfAfterSize", "5\n", http::error::bad_line_ending},
        BadBody{"BareLfAfterLastChunk", "5\r\nhello\r\n0\n", http::error::bad_line_ending},
        BadBody{"BareLfAfterData", "5\r\nhello\n", http::error::bad_line_ending},
        BadBody{"BareLfEndingTrailers", "0\r\nx-t: 1\r\n\n", http::error::bad_line_ending},
        BadBody{"BareCrInSizeLine", "5\rx", http::error::bad_line_ending},
        BadBody{"BareCrInTrailer", "0\r\nx-t: a\rb", http::error::bad_line_ending},
        BadBody{"DataLongerThanItsSize", "3\r\nabcd", http::error::bad_chunk},
        BadBody{"NoSize", "\r\n", http::error::bad_chunk},
        BadBody{"SizeNotHex", "g\r\n", http::error::bad_chunk},
        BadBody{"SizeOf2To64", "10000000000000000\r\n", http::error::bad_chunk},
        BadBody{"EmptyExtensionName", "5;=x\r\n", http::error::bad_chunk_extension},
        BadBody{"JunkAfterSize", "5 x\r\n", http::error::bad_chunk_extension},
        BadBody{"UnterminatedQuote", "5;a=\"x\r\n", http::error::bad_chunk_extension},
        BadBody{"LongExtension", "5;a=" + std::string(5000, 'e'), http::error::bad_chunk_extension},
        BadBody{"TrailerWithoutColon", "0\r\nno colon\r\n", http::error::bad_field},
        BadBody{"FoldedTrailer", "0\r\nx-t: a\r\n b\r\n", http::error::bad_field},
        BadBody{"ControlByteInTrailer", std::string("0\r\nx-t: a\0b\r\n", 13),
                http::error::bad_value},
        BadBody{"TrailersOverTheLimit",
                "0\r\n" +
                    [] {
                      std::string trailers;
                      for (int i = 0; i < 8; ++i)
                        trailers += "x-t: " + std::string(60000, 't') + "\r\n";
                      return trailers;
                    }(),
                http::error::header_limit}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tamberlow::proxy_core
