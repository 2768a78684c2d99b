#pragma once

// A fixed port for a listener that cannot bind port 0 and report what it got (the proxy
// listener's setting, nginx, an adb server).

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tamberlow::test_support {

// A loopback port nothing is bound to now, and that no other test process on this machine was
// given. It is drawn from below the kernel's ephemeral range: a port the kernel picked is one it
// also hands out as the local port of any test's outgoing connection, which can take it before
// the listener binds. Each port handed out is claimed by a lock on a file of its own, held until
// the process ends (the end releases it, however it comes), so tests that run side by side and
// each stop and start a listener on their port never draw one another's. Python tests take the
// same locks.
inline std::uint16_t free_listen_port() {
  namespace asio = boost::asio;
  namespace fs = std::filesystem;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  asio::io_context io;
  const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  auto binds = [&](std::uint16_t port) {
    asio::ip::tcp::acceptor probe(io);
    boost::system::error_code error;
    probe.open(loopback.protocol(), error);
    if (!error) probe.bind({loopback.address(), port}, error);
    return error ? std::uint16_t{0} : probe.local_endpoint().port();
  };
  std::error_code error;
  const fs::path claims = fs::temp_directory_path(error) / "tamberlow-test-ports";
  fs::create_directories(claims, error);
  auto claim = [&](std::uint16_t port) {
    const std::string path = (claims / std::to_string(port)).string();
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return false;
    }
    return true;  // the descriptor stays open: the claim lasts as long as the process
  };
  unsigned ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  constexpr unsigned kLowest = 10'000;
  if (ephemeral_low > kLowest + 1'000) {
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<unsigned> pick(kLowest, ephemeral_low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto port = static_cast<std::uint16_t>(pick(random));
      if (binds(port) && claim(port)) return port;
    }
  }
  return binds(0);
}

}  // namespace tamberlow::test_support
