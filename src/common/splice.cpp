#include "tamberlow/common/splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamberlow::common {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// A pipe for splice(2), closed with its owner.
class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool is_open() const { return fds_[0] >= 0; }
  bool open() {
    if (::pipe2(fds_.data(), O_NONBLOCK | O_CLOEXEC) == 0) return true;
    fds_ = {-1, -1};
    return false;
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }

 private:
  std::array<int, 2> fds_{-1, -1};
};

boost::system::error_code last_error() {
  return {errno, boost::system::system_category()};
}

// The errors by which the system says it cannot splice these descriptors at all.
bool refused(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

}  // namespace

asio::awaitable<SpliceOutcome> splice_direction(tcp::socket& from, tcp::socket& to,
                                                std::function<bool()> keep_splicing) {
  Pipe pipe;
  for (;;) {
    if (keep_splicing && !keep_splicing()) co_return SpliceOutcome{SpliceEnd::Stopped, {}};
    // An idle direction waits for its source before it holds a pipe.
    if (!pipe.is_open()) {
      auto [ec] = co_await from.async_wait(tcp::socket::wait_read, kToken);
      if (ec) co_return SpliceOutcome{SpliceEnd::Failed, ec};
      if (!pipe.open()) co_return SpliceOutcome{SpliceEnd::Refused, last_error()};
      continue;
    }
    const auto got = ::splice(from.native_handle(), nullptr, pipe.write_end(), nullptr,
                              kSpliceChunkBytes, kFlags);
    if (got == 0) co_return SpliceOutcome{SpliceEnd::SourceEnded, {}};
    if (got < 0) {
      if (errno == EINTR) continue;
      if (refused(errno)) co_return SpliceOutcome{SpliceEnd::Refused, last_error()};
      if (errno != EAGAIN) co_return SpliceOutcome{SpliceEnd::Failed, last_error()};
      auto [ec] = co_await from.async_wait(tcp::socket::wait_read, kToken);
      if (ec) co_return SpliceOutcome{SpliceEnd::Failed, ec};
      continue;
    }
    // The pipe is emptied before the next round, so a stop or a failure leaves nothing in it.
    for (auto left = static_cast<std::size_t>(got); left > 0;) {
      const auto put =
          ::splice(pipe.read_end(), nullptr, to.native_handle(), nullptr, left, kFlags);
      if (put > 0) {
        left -= static_cast<std::size_t>(put);
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno != EAGAIN) co_return SpliceOutcome{SpliceEnd::Failed, last_error()};
      auto [ec] = co_await to.async_wait(tcp::socket::wait_write, kToken);
      if (ec) co_return SpliceOutcome{SpliceEnd::Failed, ec};
    }
  }
}

}  // namespace tamberlow::common
