#pragma once

// One direction between two plain sockets, moved through a kernel pipe with splice(2): the bytes
// never cross into user space, and a direction at rest holds no buffer of its own (its pipe is
// made when the first bytes are ready and closed with the direction).

#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace tamberlow::common {

// How much one round moves at most: the default capacity of a pipe.
inline constexpr std::size_t kSpliceChunkBytes = 64 * 1024;

enum class SpliceEnd {
  // The source's peer closed its sending side and everything read before was written.
  SourceEnded,
  // A read, a write or a wait failed; the outcome's `error` says why.
  Failed,
  // `keep_splicing` said no before a round; nothing read is left unwritten.
  Stopped,
  // The system offers no pipe or no splice for these sockets; nothing read is left unwritten,
  // so the caller can go on with a copy.
  Refused,
};

struct SpliceOutcome {
  SpliceEnd end = SpliceEnd::SourceEnded;
  boost::system::error_code error;
};

// Moves bytes from `from` to `to` until one of the ends above. `keep_splicing`, when given, is
// asked before every round, so a caller can switch to another way of moving the bytes at a chunk
// boundary. Neither socket is shut down or closed here.
boost::asio::awaitable<SpliceOutcome> splice_direction(boost::asio::ip::tcp::socket& from,
                                                       boost::asio::ip::tcp::socket& to,
                                                       std::function<bool()> keep_splicing = {});

}  // namespace tamberlow::common
