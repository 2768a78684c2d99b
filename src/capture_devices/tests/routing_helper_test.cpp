// The simulator routing helper as an app loads it: a small client without sanitizers, placed
// under an app path, started with the helper in LD_PRELOAD against a scripted proxy. Every case
// whose destination is not a loopback address runs inside a user and network namespace with
// loopback only, where a connect that is not diverted fails with ENETUNREACH.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "tamberlow/capture_devices/simulator_helper.hpp"
#include "test_support/command.hpp"

namespace tamberlow::capture_devices {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kInNamespace = "TAMBERLOW_ROUTING_TEST_IN_NAMESPACE";

std::string run(const std::vector<std::string>& args, int* exit_code = nullptr) {
  std::string command;
  for (const auto& arg : args) command += "'" + arg + "' ";
  command += "2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (pipe != nullptr) {
    const auto n = std::fread(buffer, 1, sizeof buffer, pipe);
    if (n == 0) break;
    out.append(buffer, n);
  }
  const int status = pipe != nullptr ? ::pclose(pipe) : -1;
  if (exit_code != nullptr) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// A loopback listener with one scripted answer per connection: it reads the CONNECT head, then
// replies, stays silent, or closes (before or after reading).
class ScriptedProxy {
 public:
  enum class Mode { Reply, Silent, CloseAfterHead, CloseAtOnce };

  ScriptedProxy(Mode mode, std::string reply) : mode_(mode), reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::string head() {
    std::lock_guard lock(mutex_);
    return head_;
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      ++connections_;
      if (mode_ == Mode::CloseAtOnce) {
        ::close(client);
        continue;
      }
      std::string received;
      char c = 0;
      while (received.find("\r\n\r\n") == std::string::npos && ::read(client, &c, 1) == 1)
        received += c;
      {
        std::lock_guard lock(mutex_);
        head_ = received;
      }
      if (mode_ == Mode::Reply) (void)::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      if (mode_ == Mode::Silent) {
        while (::read(client, &c, 1) > 0) {
        }
      }
      ::close(client);
    }
  }

  Mode mode_;
  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::string head_;
};

class RoutingHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::fresh_folder("tamberlow-routing");
    app_ = root_ / "data/Containers/Bundle/Application/5F1E/Demo.app/demo";
    fs::create_directories(app_.parent_path());
    fs::copy_file(TAMBERLOW_ROUTING_CLIENT, app_);
    fs::copy_file(TAMBERLOW_ROUTING_CLIENT, root_ / "system-service");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string client(const std::string& proxy_value, std::vector<std::string> arguments,
                     bool in_app = true, int* exit_code = nullptr) {
    std::vector<std::string> args = {"env", std::string("LD_PRELOAD=") + TAMBERLOW_SIMULATOR_HELPER,
                                     "TAMBERLOW_SIM_PROXY=" + proxy_value,
                                     (in_app ? app_ : root_ / "system-service").string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return run(args, exit_code);
  }

  fs::path root_;
  fs::path app_;
};

TEST_F(RoutingHelperTest, LibraryExportsOnlyConnectNeedsOnlyLibcAndIsCarriedExactly) {
  const auto symbols = run({"nm", "-D", "--defined-only", TAMBERLOW_SIMULATOR_HELPER});
  std::vector<std::string> names;
  std::istringstream lines(symbols);
  for (std::string line; std::getline(lines, line);)
    names.push_back(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(names, std::vector<std::string>{"connect"}) << symbols;
  const auto dynamic = run({"readelf", "-d", TAMBERLOW_SIMULATOR_HELPER});
  std::vector<std::string> needed;
  std::istringstream entries(dynamic);
  for (std::string line; std::getline(entries, line);) {
    if (line.find("(NEEDED)") != std::string::npos) needed.push_back(line.substr(line.find('[')));
  }
  EXPECT_EQ(needed, std::vector<std::string>{"[libc.so.6]"}) << dynamic;
  const auto built = testing::read_text(TAMBERLOW_SIMULATOR_HELPER);
  const auto carried = simulator_helper_library();
  ASSERT_EQ(built.size(), carried.size());
  EXPECT_TRUE(std::equal(built.begin(), built.end(), carried.begin(),
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
}

// Loopback destinations pass through, namespace or not.
TEST_F(RoutingHelperTest, LoopbackDestinationsGoToTheRealConnect) {
  ScriptedProxy proxy(ScriptedProxy::Mode::Reply, "HTTP/1.1 200 OK\r\n\r\nPROXIED");
  ScriptedProxy direct(ScriptedProxy::Mode::CloseAtOnce, "");
  const std::string value = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string port = std::to_string(direct.port());
  for (const std::string address : {"127.0.0.1", "0.0.0.0", "::ffff:127.0.0.1"}) {
    EXPECT_THAT(client(value, {address, port}), ::testing::StartsWith("connect=0 errno=0"))
        << address;
  }
  // Elsewhere in 127.0.0.0/8 nobody listens on that port: the real connect's refusal.
  EXPECT_EQ(client(value, {"127.1.2.3", port}), "connect=-1 errno=ECONNREFUSED read=\n");
  EXPECT_EQ(proxy.connections(), 0);
  EXPECT_EQ(direct.connections(), 3);
}

struct RoutingCase {
  std::string name;
  std::vector<std::string> arguments;
  ScriptedProxy::Mode mode = ScriptedProxy::Mode::Reply;
  std::string reply = "HTTP/1.1 200 Connection Established\r\n\r\nFIRST";
  // Empty: the proxy's port.
  std::string proxy_value;
  bool in_app = true;
  std::string output;
  // Empty: the proxy saw no connection.
  std::string head;
};

TEST_F(RoutingHelperTest, CasesInsideANamespace) {
  if (std::getenv(kInNamespace) == nullptr) GTEST_SKIP() << "runs inside a network namespace";
  ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}), "");
  const auto connect_to = [](std::string destination) {
    return "CONNECT " + destination + " HTTP/1.1\r\nHost: " + destination +
           "\r\nProxy-Connection: keep-alive\r\n\r\n";
  };
  using Mode = ScriptedProxy::Mode;
  const std::string unreachable = "connect=-1 errno=ENETUNREACH read=\n";
  std::vector<RoutingCase> cases = {
      {.name = "IPv4 tunnel",
       .arguments = {"192.0.2.10", "443"},
       .output = "connect=0 errno=0 read=FIRST\n",
       .head = connect_to("192.0.2.10:443")},
      {.name = "IPv6 tunnel",
       .arguments = {"2001:db8::1", "443"},
       .output = "connect=0 errno=0 read=FIRST\n",
       .head = connect_to("[2001:db8::1]:443")},
      {.name = "mapped IPv4",
       .arguments = {"::ffff:192.0.2.10", "8443"},
       .output = "connect=0 errno=0 read=FIRST\n",
       .head = connect_to("192.0.2.10:8443")},
      {.name = "any 2xx",
       .arguments = {"192.0.2.10", "80"},
       .reply = "HTTP/1.0 204 No\r\n\r\n",
       .output = "connect=0 errno=0 read=\n",
       .head = connect_to("192.0.2.10:80")},
      {.name = "403",
       .arguments = {"192.0.2.10", "443"},
       .reply = "HTTP/1.1 403 Forbidden\r\n\r\n",
       .output = "connect=-1 errno=ECONNREFUSED read=\n",
       .head = connect_to("192.0.2.10:443")},
      {.name = "not HTTP",
       .arguments = {"192.0.2.10", "443"},
       .reply = "SSH-2.0\r\n\r\n",
       .output = "connect=-1 errno=EPROTO read=\n",
       .head = connect_to("192.0.2.10:443")},
      {.name = "head past 8190 bytes",
       .arguments = {"192.0.2.10", "443"},
       .reply = "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'a'),
       .output = "connect=-1 errno=EPROTO read=\n",
       .head = connect_to("192.0.2.10:443")},
      {.name = "proxy closes after the request",
       .arguments = {"192.0.2.10", "443"},
       .mode = Mode::CloseAfterHead,
       .output = "connect=-1 errno=ECONNRESET read=\n",
       .head = connect_to("192.0.2.10:443")},
      {.name = "connected socket",
       .arguments = {"192.0.2.10", "443", "twice"},
       .output = "connect=0 errno=0 second=-1 errno=EISCONN read=FIRST\n",
       .head = connect_to("192.0.2.10:443")},
      {.name = "IPV6_V6ONLY", .arguments = {"2001:db8::1", "443", "v6only"}, .output = unreachable},
      {.name = "UDP", .arguments = {"192.0.2.10", "443", "udp"}, .output = unreachable},
      {.name = "port 0", .arguments = {"192.0.2.10", "0"}, .output = unreachable},
      {.name = "short address",
       .arguments = {"192.0.2.10", "443", "short"},
       .output = "connect=-1 errno=EINVAL read=\n"},
      {.name = "outside the app marker",
       .arguments = {"192.0.2.10", "443"},
       .in_app = false,
       .output = unreachable},
  };
  for (const std::string bad : {"10.0.0.1:9090", "localhost:9090", "127.0.0.1:0", "127.0.0.1:70000",
                                "127.0.0.1:90x", "127.0.0.1", ":9090", "127.0.0.1:"}) {
    cases.push_back({.name = "bad value " + bad,
                     .arguments = {"192.0.2.10", "443"},
                     .proxy_value = bad,
                     .output = unreachable});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy(c.mode, c.reply);
    const std::string value =
        c.proxy_value.empty() ? "127.0.0.1:" + std::to_string(proxy.port()) : c.proxy_value;
    EXPECT_EQ(client(value, c.arguments, c.in_app), c.output);
    EXPECT_EQ(proxy.head(), c.head);
    if (c.head.empty()) {
      EXPECT_EQ(proxy.connections(), 0);
    }
  }

  // A proxy that closes before the request is sent does not kill the app with SIGPIPE.
  ScriptedProxy closing(Mode::CloseAtOnce, "");
  int exit_code = -1;
  const auto output = client("127.0.0.1:" + std::to_string(closing.port()),
                             {"192.0.2.10", "443", "sigpipe"}, true, &exit_code);
  EXPECT_EQ(exit_code, 0) << output;
  EXPECT_THAT(output, ::testing::StartsWith("connect=-1 errno="));

  // A silent proxy: the one case that waits for the whole handshake deadline.
  ScriptedProxy silent(Mode::Silent, "");
  EXPECT_EQ(client("127.0.0.1:" + std::to_string(silent.port()), {"192.0.2.10", "443", "nonblock"}),
            "connect=-1 errno=ETIMEDOUT read=\n");
}

TEST(RoutingHelperNamespace, RunsTheNamespaceCases) {
  if (std::getenv(kInNamespace) != nullptr) GTEST_SKIP() << "already inside";
  const auto inside = test_support::run_self_in_loopback_namespace(
      kInNamespace, "RoutingHelperTest.CasesInsideANamespace", 300s);
  if (!inside) GTEST_SKIP() << "no user and network namespace can be made here";
  EXPECT_EQ(inside->exit_code, 0) << inside->out;
  EXPECT_NE(inside->out.find("[  PASSED  ] 1 test"), std::string::npos) << inside->out;
}

}  // namespace
}  // namespace tamberlow::capture_devices
