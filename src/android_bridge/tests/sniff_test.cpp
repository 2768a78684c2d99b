#include "tamberlow/android_bridge/sniff.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hello.hpp"
#include "test_support/command.hpp"

namespace tamberlow::android_bridge {
namespace {

using testing::Bytes;
using testing::client_hello;
using testing::server_name_extension;

std::string describe(const SniOutcome& outcome) {
  if (std::holds_alternative<NeedMoreData>(outcome)) return "need more data";
  if (std::holds_alternative<NoUsableHost>(outcome)) return "no usable host";
  return "host " + std::get<SniHost>(outcome).name;
}

TEST(RelayHost, HostTest) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"example.com", true},
      {"EXAMPLE.com.", true},
      {"a_b-c.d", true},
      {"10.0.0.1", true},
      {"", false},
      {"...", false},
      {"a b", false},
      {"[::1]", false},
      {"ex:ample", false},
      {std::string(253, 'a'), true},
      {std::string(254, 'a'), false},
      {std::string(253, 'a') + "..", true},
      {"é.com", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_relay_host(text), valid) << text;
}

TEST(ClientHelloSni, ParserCases) {
  auto with_name = [](std::string_view name) {
    return client_hello({server_name_extension(name)});
  };
  Bytes split = with_name("example.com");
  // The handshake announces more than the first record holds.
  split[8] = static_cast<std::uint8_t>(split[8] + 10);
  Bytes name_past_extension = with_name("example.com");
  // The name's own length runs past the extension's end.
  name_past_extension[name_past_extension.size() - 12] = 0x20;
  Bytes bad_name_type = with_name("example.com");
  bad_name_type[bad_name_type.size() - 14] = 1;
  Bytes other_extension = {0x00, 0x0a, 0x00, 0x02, 0x00, 0x17};
  Bytes announcing = {22, 3, 1, 0x01, 0x2c};  // a record of 300 bytes

  struct Case {
    std::string name;
    Bytes bytes;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "need more data"},
      {"four bytes", {22, 3, 1, 0}, "need more data"},
      {"record announced, not there", announcing, "need more data"},
      {"record of 300 bytes, 304 there",
       [&] {
         Bytes b = announcing;
         b.resize(304, 0);
         return b;
       }(),
       "need more data"},
      {"record of 300 bytes complete but garbage",
       [&] {
         Bytes b = announcing;
         b.resize(305, 0);
         return b;
       }(),
       "no usable host"},
      {"application data", {23, 3, 3, 0, 5, 1, 2, 3, 4, 5}, "no usable host"},
      {"second byte not 3", {22, 2, 0, 0, 5, 1, 0, 0, 1, 0}, "no usable host"},
      {"record length 0", {22, 3, 1, 0, 0}, "no usable host"},
      {"record length past 16384", {22, 3, 1, 0x40, 0x01}, "no usable host"},
      {"plain text", {'G', 'E', 'T', ' ', '/'}, "no usable host"},
      {"hello split over two records", split, "no usable host"},
      {"no extensions block", client_hello({}, false), "no usable host"},
      {"no server name", client_hello({other_extension}), "no usable host"},
      {"server name after another extension",
       client_hello({other_extension, server_name_extension("Example.COM")}), "host example.com"},
      {"trailing dot kept", with_name("example.com."), "host example.com."},
      {"space inside", with_name("exa mple.com"), "no usable host"},
      {"surrounding space trimmed", with_name(" example.com "), "host example.com"},
      {"254 letters", with_name(std::string(254, 'a')), "no usable host"},
      {"IPv4 text", with_name("10.0.0.1"), "host 10.0.0.1"},
      {"not UTF-8", with_name("ex\xff.com"), "no usable host"},
      {"name past the extension", name_past_extension, "no usable host"},
      {"name type not host name", bad_name_type, "no usable host"},
      {"empty session id", client_hello({server_name_extension("a.test")}, true, 0), "host a.test"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_client_hello_sni(c.bytes)), c.outcome) << c.name;
  }
}

TEST(HttpHost, ParserCases) {
  struct Case {
    std::string head;
    std::optional<HttpHost> host;
  };
  auto at = [](std::string host, std::uint16_t port) { return HttpHost{std::move(host), port}; };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nhost:Example.com:8443\r\n\r\n", at("example.com", 8443)},
      {"GET / HTTP/1.1\r\nHOST: example.com\r\n\r\n", at("example.com", 80)},
      {"GET / HTTP/1.1\r\nHost: example.com:\r\n\r\n", at("example.com", 80)},
      {"GET / HTTP/1.1\r\nHost: example.com:0\r\n\r\n", at("example.com", 80)},
      {"GET / HTTP/1.1\r\nHost: example.com:99999\r\n\r\n", at("example.com", 80)},
      {"GET / HTTP/1.1\r\nHost: example.com:+8080\r\n\r\n", at("example.com", 8080)},
      {"GET / HTTP/1.1\r\nHost: example.com:-1\r\n\r\n", at("example.com", 80)},
      {"GET / HTTP/1.1\r\nHost: example.com:80x\r\n\r\n", at("example.com", 80)},
      {"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: [localhost]:0\r\n\r\n", at("localhost", 0)},
      {"GET / HTTP/1.1\r\nHost: [localhost]:\r\n\r\n", at("localhost", 80)},
      {"GET / HTTP/1.1\r\nHost: [localhost]x\r\n\r\n", at("localhost", 80)},
      {"GET / HTTP/1.1\r\nHost: [localhost\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost:\r\nHost: example.com\r\n\r\n", std::nullopt},
      {"GET http://example.com/ HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nX-Forwarded-Host: a.test\r\nHostname: b.test\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n  Host  : a.test\r\n\r\n", at("a.test", 80)},
      {"GET / HTTP/1.1\nHost: a.test:81\n\n", at("a.test", 81)},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: " + std::string(254, 'a') + "\r\n\r\n", std::nullopt},
      {"Host: first-line.test\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_host(c.head), c.host) << c.head;
}

// A loopback listener that keeps the first TLS record a client sends.
class HelloRecorder {
 public:
  HelloRecorder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::uint8_t buffer[4096];
      while (record_.size() < 5 ||
             record_.size() < 5 + ((std::size_t{record_[3]} << 8) | record_[4])) {
        const auto n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        record_.insert(record_.end(), buffer, buffer + n);
      }
      ::close(client);
    });
  }
  ~HelloRecorder() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  Bytes take() {
    thread_.join();
    return record_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  Bytes record_;
};

struct RecordedHello {
  std::string name;
  Bytes bytes;
  std::string outcome;
};

std::vector<RecordedHello> record_real_hellos() {
  using test_support::run_command;
  using test_support::Stderr;
  std::vector<RecordedHello> hellos;
  auto record = [&](std::string name, std::string outcome, auto arguments) {
    HelloRecorder recorder;
    std::vector<std::string> args = arguments(recorder.port());
    (void)run_command(std::move(args), std::chrono::seconds(30), Stderr::discard);
    hellos.push_back({std::move(name), recorder.take(), std::move(outcome)});
  };
  auto s_client = [](std::vector<std::string> extra) {
    return [extra](std::uint16_t port) {
      std::vector<std::string> args = {"openssl", "s_client", "-connect",
                                       "127.0.0.1:" + std::to_string(port)};
      args.insert(args.end(), extra.begin(), extra.end());
      return args;
    };
  };
  record("s_client TLS 1.2", "host relay.example.test",
         s_client({"-tls1_2", "-servername", "relay.example.test"}));
  record("s_client TLS 1.3", "host upper.example.test",
         s_client({"-tls1_3", "-servername", "UPPER.example.test"}));
  record("s_client without SNI", "no usable host", s_client({"-noservername"}));
  record("curl", "host curl.example.test", [](std::uint16_t port) {
    const std::string at = "curl.example.test:" + std::to_string(port);
    return std::vector<std::string>{"curl",
                                    "-sk",
                                    "--max-time",
                                    "10",
                                    "--connect-to",
                                    at + ":127.0.0.1:" + std::to_string(port),
                                    "https://" + at + "/"};
  });
  return hellos;
}

TEST(ClientHelloSni, RealHellosWholeAndInEveryPrefix) {
  for (const auto& hello : record_real_hellos()) {
    SCOPED_TRACE(hello.name);
    ASSERT_GT(hello.bytes.size(), 5u);
    EXPECT_EQ(describe(parse_client_hello_sni(hello.bytes)), hello.outcome);
    for (std::size_t cut = 0; cut < hello.bytes.size(); ++cut) {
      const auto outcome = parse_client_hello_sni(std::span(hello.bytes.data(), cut));
      ASSERT_EQ(describe(outcome), "need more data") << cut;
    }
    // Bytes after the record change nothing.
    Bytes more = hello.bytes;
    more.insert(more.end(), 100, 0x17);
    EXPECT_EQ(describe(parse_client_hello_sni(more)), hello.outcome);
  }
}

// Cut and corrupted hellos, each in a buffer of exactly its size so that AddressSanitizer sees
// any read past it; the outcomes of two runs over the same inputs agree.
TEST(ClientHelloSni, CorruptedHellosStayInsideTheBuffer) {
  const auto hellos = record_real_hellos();
  auto run = [&] {
    std::mt19937 random(20240501);
    std::vector<std::string> outcomes;
    for (int i = 0; i < 20000; ++i) {
      const Bytes& base = hellos[static_cast<std::size_t>(i) % hellos.size()].bytes;
      Bytes bytes = base;
      const int edits = 1 + static_cast<int>(random() % 4);
      for (int e = 0; e < edits; ++e) {
        // Lengths and types sit early in the hello and its extensions; hit them often.
        const std::size_t limit =
            random() % 2 == 0 ? std::min<std::size_t>(bytes.size(), 64) : bytes.size();
        const std::size_t at = random() % limit;
        bytes[at] = static_cast<std::uint8_t>(random() % 3 == 0 ? 0xff : random());
      }
      if (random() % 3 == 0) bytes.resize(random() % bytes.size());
      auto exact = std::make_unique<std::uint8_t[]>(bytes.size());
      std::copy(bytes.begin(), bytes.end(), exact.get());
      outcomes.push_back(describe(parse_client_hello_sni(std::span(exact.get(), bytes.size()))));
    }
    return outcomes;
  };
  EXPECT_EQ(run(), run());
}

}  // namespace
}  // namespace tamberlow::android_bridge
