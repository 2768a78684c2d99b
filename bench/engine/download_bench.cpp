// A large download through the proxy: a local origin on 127.0.0.1:0 streams a generated body,
// curl fetches it through engine_runner, and the bench checks every byte, the proxy's peak
// resident memory and what the capture kept on disk.
//
//   engine_download_bench [--runner PATH] [--mib N]     (N defaults to 1024)

#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "tamberlow/traffic_storage/paths.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace tamberlow;

constexpr std::size_t kBlock = 256 * 1024;
constexpr std::uint64_t kBodyLimit = 10 * 1024 * 1024;  // the settings' default
constexpr std::uint64_t kMemoryCeiling = 100ull * 1024 * 1024;

// Block i of the body: a fixed pseudo-random block whose first eight bytes carry i, so that a
// lost, repeated or reordered block changes the digest.
void fill_block(std::string& block, std::uint64_t index) {
  static const std::string base = [] {
    std::string bytes(kBlock, '\0');
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (auto& byte : bytes) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<char>(state);
    }
    return bytes;
  }();
  block = base;
  for (int i = 0; i < 8; ++i)
    block[static_cast<std::size_t>(i)] = static_cast<char>(index >> (8 * i));
}

class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void update(const char* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &size);
    std::string text;
    for (unsigned int i = 0; i < size; ++i) text += fmt::format("{:02x}", out[i]);
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::string expected_digest(std::uint64_t blocks) {
  Digest digest;
  std::string block;
  for (std::uint64_t i = 0; i < blocks; ++i) {
    fill_block(block, i);
    digest.update(block.data(), block.size());
  }
  return digest.hex();
}

// One connection, one response: the generated body with its length.
void serve_origin(tcp::acceptor& acceptor, std::uint64_t blocks) {
  tcp::socket socket(acceptor.get_executor());
  boost::system::error_code ec;
  acceptor.accept(socket, ec);
  if (ec) return;
  asio::streambuf head;
  asio::read_until(socket, head, "\r\n\r\n", ec);
  if (ec) return;
  const std::string response_head = fmt::format(
      "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\ncontent-length: {}\r\n\r\n",
      blocks * kBlock);
  asio::write(socket, asio::buffer(response_head), ec);
  std::string block;
  for (std::uint64_t i = 0; i < blocks && !ec; ++i) {
    fill_block(block, i);
    asio::write(socket, asio::buffer(block), ec);
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

std::optional<std::uint64_t> status_kib(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
  }
  return std::nullopt;
}

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child spawn(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uint64_t directory_bytes(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef ENGINE_RUNNER_PATH
  std::string runner = ENGINE_RUNNER_PATH;
#else
  std::string runner = "engine_runner";
#endif
  std::uint64_t mib = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--runner") {
      runner = argv[i + 1];
    } else if (arg == "--mib") {
      mib = std::stoull(argv[i + 1]);
    }
  }
  const std::uint64_t blocks = mib * 1024 * 1024 / kBlock;
  const std::uint64_t size = blocks * kBlock;

  const auto root =
      std::filesystem::temp_directory_path() / fmt::format("tamberlow-download-bench-{}", getpid());
  std::filesystem::remove_all(root);

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto origin_port = acceptor.local_endpoint().port();
  std::thread origin([&] { serve_origin(acceptor, blocks); });
  const std::string expected = expected_digest(blocks);

  Child proxy = spawn({runner, "--data-root", root.string(), "--port", "0"});
  std::string line;
  char c = 0;
  while (read(proxy.out, &c, 1) == 1 && c != '\n') line.push_back(c);
  const std::string prefix = "listening on ";
  if (!line.starts_with(prefix)) {
    std::cerr << "engine_runner did not start: " << line << '\n';
    acceptor.close();
    origin.join();
    return 1;
  }
  const std::string address = line.substr(prefix.size());

  // Resident memory sampled throughout, besides the kernel's own high-water mark.
  std::atomic<bool> sampling{true};
  std::atomic<std::uint64_t> peak_sampled{0};
  std::thread sampler([&] {
    while (sampling) {
      if (auto rss = status_kib(proxy.pid, "VmRSS:")) {
        peak_sampled = std::max<std::uint64_t>(peak_sampled, *rss * 1024);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  const auto started = std::chrono::steady_clock::now();
  Child client = spawn({"curl", "-s", "-S", "--max-time", "600", "-x", "http://" + address,
                        fmt::format("http://127.0.0.1:{}/download", origin_port)});
  Digest digest;
  std::uint64_t received = 0;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const auto n = read(client.out, buffer.data(), buffer.size());
    if (n <= 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(n));
    received += static_cast<std::uint64_t>(n);
  }
  close(client.out);
  const int curl_exit = wait_exit(client.pid);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  origin.join();

  // Let the finalizer save the exchange before the session ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto peak_kernel = status_kib(proxy.pid, "VmHWM:").value_or(0) * 1024;
  sampling = false;
  sampler.join();
  kill(proxy.pid, SIGTERM);
  close(proxy.out);
  const int proxy_exit = wait_exit(proxy.pid);

  const auto paths = traffic_storage::DataPaths::make(root);
  const std::uint64_t stored = directory_bytes(paths.bodies);
  std::uint64_t recorded = 0;
  if (auto storage = traffic_storage::Storage::open(paths)) {
    if (auto sessions = storage->list_sessions(1); sessions && !sessions->empty()) {
      recorded = sessions->front().exchange_count;
    }
  }
  std::filesystem::remove_all(root);

  const bool exact = curl_exit == 0 && received == size && digest.hex() == expected;
  const bool memory_ok = std::max(peak_kernel, peak_sampled.load()) < kMemoryCeiling;
  const bool capture_ok = stored <= kBodyLimit && recorded == 1;
  fmt::print("downloaded {} MiB in {:.2f} s: {:.0f} MB/s\n", received >> 20, seconds,
             static_cast<double>(received) / 1e6 / seconds);
  fmt::print("bytes {} (curl exit {})\n", exact ? "exact" : "WRONG", curl_exit);
  fmt::print(
      "proxy peak resident memory: {:.1f} MiB (high-water mark), {:.1f} MiB (sampled); "
      "ceiling 100 MiB: {}\n",
      static_cast<double>(peak_kernel) / (1 << 20),
      static_cast<double>(peak_sampled.load()) / (1 << 20), memory_ok ? "ok" : "EXCEEDED");
  fmt::print("body files on disk: {} bytes (limit {}), exchanges recorded: {}: {}\n", stored,
             kBodyLimit, recorded, capture_ok ? "ok" : "WRONG");
  fmt::print("proxy exit code {}\n", proxy_exit);
  return exact && memory_ok && capture_ok && proxy_exit == 0 ? 0 : 1;
}
