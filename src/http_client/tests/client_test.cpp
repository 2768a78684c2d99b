#include "tamberlow/http_client/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "raw_origin.hpp"
#include "upstream_test_support.hpp"

namespace tamberlow::http_client {
namespace {

using testing::RawOrigin;
using testing::sized_reply;
using Kind = SendError::Kind;

proxy_core::TrustAnchors anchors_with(std::vector<proxy_core::DerCertificate> roots = {}) {
  proxy_core::TrustRootOptions options;
  options.additional_roots = std::move(roots);
  auto anchors = proxy_core::TrustAnchors::load(options);
  if (!anchors) throw std::runtime_error(anchors.error().to_string());
  return std::move(*anchors);
}

class HttpClientTest : public ::testing::Test {
 protected:
  std::expected<Response, SendError> send(Client& client, Request request) {
    auto task = [&client, request = std::move(request)]() mutable {
      return client.send(std::move(request));
    };
    return boost::asio::co_spawn(pool_, task(), boost::asio::use_future).get();
  }

  static Request get(std::string url) { return Request{"GET", std::move(url), {}, {}}; }

  boost::asio::thread_pool pool_{4};
};

TEST_F(HttpClientTest, TheWireCarriesExactlyThePreparedRequest) {
  RawOrigin origin([](const std::string& request) {
    if (request.starts_with("HEAD")) {
      // The announced body never comes: the client must not wait for it.
      return RawOrigin::Reply{"HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\n", {}};
    }
    return sized_reply("ok");
  });
  Client client(anchors_with());
  const std::string big(2 * 1024 * 1024, 'x');
  Request post{"POST",
               origin.url("/a/../b/./c"),
               {{"accept-encoding", "identity"},
                {"user-agent", "Tamberlow/0.6.0"},
                {"x-empty", ""},
                {"content-type", "text/plain"}},
               big};
  ASSERT_TRUE(send(client, post).has_value());
  ASSERT_TRUE(send(client, Request{"GET", origin.url("/g"), {}, std::string("a\0b", 3)}));
  const auto head = send(client, Request{"HEAD", origin.url("/h"), {}, {}});
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->body, "");

  const auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& raw = requests[0];
  const auto head_end = raw.find("\r\n\r\n");
  const std::string wire_head = raw.substr(0, head_end + 4);
  EXPECT_TRUE(wire_head.starts_with("POST /a/../b/./c HTTP/1.1\r\n")) << wire_head;
  EXPECT_EQ(wire_head.find("Accept:"), std::string::npos) << wire_head;
  EXPECT_EQ(wire_head.find("Expect:"), std::string::npos) << wire_head;
  EXPECT_NE(wire_head.find("\r\naccept-encoding: identity\r\n"), std::string::npos) << wire_head;
  EXPECT_NE(wire_head.find("\r\nuser-agent: Tamberlow/0.6.0\r\n"), std::string::npos);
  EXPECT_NE(wire_head.find("\r\nx-empty:\r\n"), std::string::npos) << wire_head;
  EXPECT_NE(wire_head.find("\r\nContent-Length: 2097152\r\n"), std::string::npos) << wire_head;
  EXPECT_EQ(raw.substr(head_end + 4), big);
  EXPECT_TRUE(requests[1].starts_with("GET /g HTTP/1.1\r\n"));
  EXPECT_TRUE(requests[1].ends_with(std::string("\r\n\r\na\0b", 7))) << "a GET keeps its body";
  EXPECT_TRUE(requests[2].starts_with("HEAD /h HTTP/1.1\r\n"));
}

TEST_F(HttpClientTest, ProxiesNamedInTheEnvironmentAreIgnored) {
  RawOrigin origin([](const std::string&) { return sized_reply("direct"); });
  const std::string dead = "http://127.0.0.1:9";
  for (const char* name : {"http_proxy", "https_proxy", "ALL_PROXY", "HTTP_PROXY"}) {
    ::setenv(name, dead.c_str(), 1);
  }
  Client client(anchors_with());
  const auto response = send(client, get(origin.url("/")));
  for (const char* name : {"http_proxy", "https_proxy", "ALL_PROXY", "HTTP_PROXY"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "direct");
  EXPECT_EQ(origin.requests().size(), 1u);
}

TEST_F(HttpClientTest, OnlyTheFinalHeadIsKept) {
  RawOrigin origin([](const std::string& request) {
    if (request.starts_with("GET /trailers")) {
      return RawOrigin::Reply{
          "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ntrailer: x-late\r\nx-first: 1\r\n\r\n"
          "3\r\nabc\r\n0\r\nx-late: trailer\r\n\r\n",
          {}};
    }
    return RawOrigin::Reply{
        "HTTP/1.1 100 Continue\r\nx-interim: 1\r\n\r\n"
        "HTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n"
        "HTTP/1.1 201 Whatever\r\nx-raw: caf\xE9\r\nx-dup: 1\r\nX-Dup:  2 \r\ncontent-length: "
        "0\r\n\r\n",
        {}};
  });
  Client client(anchors_with());
  const auto interim = send(client, get(origin.url("/interim")));
  ASSERT_TRUE(interim.has_value()) << interim.error().message;
  EXPECT_EQ(interim->status, 201u);
  const std::vector<std::pair<std::string, std::string>> final_head = {
      {"x-raw", "caf\xE9"}, {"x-dup", "1"}, {"X-Dup", "2"}, {"content-length", "0"}};
  EXPECT_EQ(interim->headers, final_head);

  const auto trailers = send(client, get(origin.url("/trailers")));
  ASSERT_TRUE(trailers.has_value()) << trailers.error().message;
  EXPECT_EQ(trailers->body, "abc");
  for (const auto& [name, value] : trailers->headers) EXPECT_NE(name, "x-late");
}

TEST_F(HttpClientTest, TheBodyLimitCutsAndSaysSo) {
  const std::size_t limit = 10 * 1024 * 1024;
  RawOrigin origin([](const std::string& request) {
    const auto size = std::stoull(request.substr(request.find('/') + 1));
    return sized_reply(std::string(size, 'b'));
  });
  ClientOptions options;
  options.body_limit = limit;
  Client client(anchors_with(), options);
  struct Case {
    std::size_t size;
    std::size_t kept;
    bool truncated;
  };
  for (const Case c : {Case{limit - 1, limit - 1, false}, Case{limit, limit, true},
                       Case{limit + 1, limit, true}, Case{0, 0, false}}) {
    SCOPED_TRACE(c.size);
    const auto response = send(client, get(origin.url("/" + std::to_string(c.size))));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body.size(), c.kept);
    EXPECT_EQ(response->truncated, c.truncated);
  }
}

TEST_F(HttpClientTest, FailuresBeforeAndAfterTheHead) {
  RawOrigin origin([](const std::string& request) {
    if (request.starts_with("GET /stall-head")) return RawOrigin::Reply{{}, {}, {}, true};
    return RawOrigin::Reply{"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc", {}, {}, true};
  });
  ClientOptions options;
  options.head_timeout = std::chrono::milliseconds(300);
  options.body_timeout = std::chrono::milliseconds(300);
  Client client(anchors_with(), options);
  // With one deadline for the whole transfer, a head that arrived does not extend it.
  ClientOptions total;
  total.total_timeout = std::chrono::milliseconds(300);
  total.head_timeout = total.body_timeout = std::chrono::hours(1);
  Client total_client(anchors_with(), total);
  for (Client* sender : {&client, &total_client}) {
    for (const auto& [path, status] : {std::pair{"/stall-head", 0u}, {"/stall-body", 200u}}) {
      SCOPED_TRACE(path);
      const auto response = send(*sender, get(origin.url(path)));
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().kind, Kind::Timeout);
      EXPECT_EQ(response.error().status, status);
    }
  }

  // A port nobody listens on.
  const auto refused = send(client, get("http://127.0.0.1:9/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::Failed);
  EXPECT_TRUE(refused.error().message.starts_with("connect: ")) << refused.error().message;
}

TEST_F(HttpClientTest, EveryConnectedAddressPassesTheGuard) {
  RawOrigin origin([](const std::string&) { return sized_reply("reached"); });
  const std::string port = std::to_string(origin.port());
  ClientOptions options;
  options.resolve_overrides = {"metadata.test:" + port + ":169.254.169.254",
                               "link.test:" + port + ":[fe80::1]",
                               "fine.test:" + port + ":127.0.0.1"};
  Client client(anchors_with(), options);
  struct Case {
    const char* host;
    std::string address;
  };
  for (const Case& c : {Case{"metadata.test", "169.254.169.254"}, Case{"link.test", "fe80::1"}}) {
    SCOPED_TRACE(c.host);
    const auto response = send(client, get(origin.url("/", c.host)));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, Kind::Blocked);
    EXPECT_EQ(response.error().message,
              "destination blocked by policy: address " + c.address +
                  " is link-local, multicast, unspecified, or metadata-only");
  }
  EXPECT_EQ(origin.connections(), 0);
  const auto fine = send(client, get(origin.url("/", "fine.test")));
  ASSERT_TRUE(fine.has_value()) << fine.error().message;
  EXPECT_EQ(fine->body, "reached");
}

TEST_F(HttpClientTest, ConnectionsAreReusedUntilTheirIdleAge) {
  RawOrigin origin([](const std::string&) { return sized_reply("r"); });
  ClientOptions options;
  options.max_idle_age = std::chrono::seconds(1);
  Client client(anchors_with(), options);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(client, get(origin.url("/"))).has_value());
  EXPECT_EQ(origin.connections(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ASSERT_TRUE(send(client, get(origin.url("/"))).has_value());
  EXPECT_EQ(origin.connections(), 2);
}

TEST_F(HttpClientTest, ManyAtOnceAndShutdownWithTransfersInFlight) {
  RawOrigin origin([](const std::string& request) {
    if (request.starts_with("GET /stall")) return RawOrigin::Reply{{}, {}, {}, true};
    return sized_reply("r");
  });
  {
    Client client(anchors_with());
    std::vector<std::future<std::expected<Response, SendError>>> pending;
    for (int i = 0; i < 100; ++i) {
      auto task = [&client, url = origin.url("/" + std::to_string(i))]() {
        return client.send(Request{"GET", url, {}, {}});
      };
      pending.push_back(boost::asio::co_spawn(pool_, task(), boost::asio::use_future));
    }
    // Every transfer is awaited before the client goes, whatever the answers were.
    for (auto& f : pending) {
      const auto response = f.get();
      EXPECT_TRUE(response.has_value()) << response.error().message;
      if (response) {
        EXPECT_EQ(response->body, "r");
      }
    }
  }
  std::vector<std::future<std::expected<Response, SendError>>> stalled;
  {
    auto client = std::make_unique<Client>(anchors_with());
    // The sends run on this thread: polling runs each until it waits for its answer, so all
    // five transfers are handed over before the client goes.
    boost::asio::io_context sends;
    for (int i = 0; i < 5; ++i) {
      auto task = [&client, url = origin.url("/stall")]() {
        return client->send(Request{"GET", url, {}, {}});
      };
      stalled.push_back(boost::asio::co_spawn(sends, task(), boost::asio::use_future));
    }
    sends.poll();
    // At least one is in flight at the origin (the block above already left its 100 there).
    const auto stalled_arrived = [&origin] {
      const auto seen = origin.requests();
      return std::count_if(seen.begin(), seen.end(), [](const std::string& request) {
        return request.starts_with("GET /stall");
      });
    };
    while (stalled_arrived() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    client.reset();
    sends.run();
  }
  for (auto& f : stalled) {
    const auto response = f.get();
    EXPECT_FALSE(response.has_value());
    if (!response) {
      EXPECT_EQ(response.error().message, "the client was shut down");
    }
  }
}

// The owner of the callers' loops stops the client before they go: once stop returns, every
// answer was posted and the thread posts nothing more, even while the client object lives on.
TEST_F(HttpClientTest, StopAnswersTransfersInFlightAndLaterSendsBeforeTheLoopGoes) {
  RawOrigin origin([](const std::string&) { return RawOrigin::Reply{{}, {}, {}, true}; });
  Client client(anchors_with());
  {
    boost::asio::io_context loop;
    auto send_one = [&client, url = origin.url("/stall")]() {
      return client.send(Request{"GET", url, {}, {}});
    };
    auto stalled = boost::asio::co_spawn(loop, send_one(), boost::asio::use_future);
    loop.poll();
    while (origin.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    client.stop();
    loop.run();
    const auto ended = stalled.get();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().message, "the client was shut down");

    auto later = boost::asio::co_spawn(loop, send_one(), boost::asio::use_future);
    loop.restart();
    loop.run();
    const auto refused = later.get();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "the client was shut down");
    EXPECT_EQ(origin.requests().size(), 1u);
  }
  client.stop();
}

TEST_F(HttpClientTest, StreamedBodiesFollowRedirectsUpToTheLimit) {
  RawOrigin origin([](const std::string& request) {
    // "/hop/N" redirects to "/hop/N-1" (its redirect body is not the response's); "/hop/0" ends.
    const auto path = request.substr(4, request.find(' ', 4) - 4);
    if (path.starts_with("/hop/") && path != "/hop/0") {
      const int n = std::stoi(path.substr(5));
      return RawOrigin::Reply{"HTTP/1.1 302 Found\r\nlocation: /hop/" + std::to_string(n - 1) +
                                  "\r\ncontent-length: 5\r\n\r\nmoved",
                              {}};
    }
    // The body in two writes, so a sink sees more than one chunk.
    return RawOrigin::Reply{"HTTP/1.1 200 OK\r\ncontent-length: 6\r\nx-final: 1\r\n\r\nabc", "def",
                            std::chrono::milliseconds(50)};
  });
  Client client(anchors_with());
  const auto streamed = [&](std::string url, long redirects) {
    Request request = get(std::move(url));
    request.max_redirects = redirects;
    auto collected = std::make_shared<std::vector<std::string>>();
    auto statuses = std::make_shared<std::vector<unsigned>>();
    BodySink sink = [collected, statuses](const Response& head, std::string_view chunk) {
      statuses->push_back(head.status);
      collected->emplace_back(chunk);
      return true;
    };
    auto task = [&client, request = std::move(request), sink = std::move(sink)]() mutable {
      return client.send(std::move(request), std::move(sink));
    };
    auto result = boost::asio::co_spawn(pool_, task(), boost::asio::use_future).get();
    return std::tuple(std::move(result), *collected, *statuses);
  };

  const auto [followed, chunks, statuses] = streamed(origin.url("/hop/5"), 5);
  ASSERT_TRUE(followed.has_value()) << followed.error().message;
  EXPECT_EQ(followed->status, 200u);
  EXPECT_EQ(followed->body, "");
  const std::vector<std::pair<std::string, std::string>> final_head = {{"content-length", "6"},
                                                                       {"x-final", "1"}};
  EXPECT_EQ(followed->headers, final_head);
  std::string joined;
  for (const auto& chunk : chunks) joined += chunk;
  EXPECT_EQ(joined, "abcdef");
  for (const unsigned status : statuses) EXPECT_EQ(status, 200u);

  const auto [too_many, none, unused] = streamed(origin.url("/hop/6"), 5);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_TRUE(too_many.error().message.starts_with("protocol: ")) << too_many.error().message;
  EXPECT_TRUE(none.empty());

  // Without redirects the 3xx itself is the response.
  const auto unfollowed = send(client, get(origin.url("/hop/1")));
  ASSERT_TRUE(unfollowed.has_value()) << unfollowed.error().message;
  EXPECT_EQ(unfollowed->status, 302u);
  EXPECT_EQ(unfollowed->body, "moved");

  // A sink that refuses ends the transfer.
  auto refusing = [&client, url = origin.url("/hop/0")]() {
    return client.send(get(url), [](const Response&, std::string_view) { return false; });
  };
  const auto stopped = boost::asio::co_spawn(pool_, refusing(), boost::asio::use_future).get();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, Kind::BodyFailed);
  EXPECT_EQ(stopped.error().message, "the receiver stopped the transfer");
  EXPECT_EQ(stopped.error().status, 200u);
}

TEST_F(HttpClientTest, HttpsOnlyRefusesPlainUrlsAndAStallLimitEndsSilentTransfers) {
  RawOrigin origin([](const std::string& request) {
    if (request.starts_with("GET /slow")) {
      // Keeps moving: each part arrives within the stall limit.
      return RawOrigin::Reply{"HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\nabc", "def",
                              std::chrono::milliseconds(300)};
    }
    return RawOrigin::Reply{"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc", {}, {}, true};
  });
  ClientOptions options;
  // Long enough that a busy machine's pauses do not stall the transfer that moves.
  options.stall_limit = std::chrono::seconds(5);
  // Far shorter than the pause in /slow: with a stall limit they are not used.
  options.head_timeout = std::chrono::milliseconds(100);
  options.body_timeout = std::chrono::milliseconds(100);
  Client client(anchors_with(), options);

  Request plain = get(origin.url("/slow"));
  plain.https_only = true;
  const auto refused = send(client, plain);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("protocol: ")) << refused.error().message;
  EXPECT_TRUE(origin.requests().empty());

  const auto slow = send(client, get(origin.url("/slow")));
  ASSERT_TRUE(slow.has_value()) << slow.error().message;
  EXPECT_EQ(slow->body, "abcdef");

  const auto stalled = send(client, get(origin.url("/stall")));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind, Kind::BodyFailed);
  EXPECT_TRUE(stalled.error().message.starts_with("timeout: ")) << stalled.error().message;
}

class HttpClientTlsTest : public HttpClientTest {
 protected:
  proxy_core::testing::TestCa ca_;
};

TEST_F(HttpClientTlsTest, TheTrustAnchorsAndTheNameDecide) {
  proxy_core::testing::NginxOrigin trusted({ca_.issue("DNS:localhost,IP:127.0.0.1")});
  proxy_core::testing::NginxOrigin cn_only({ca_.issue("", "localhost")});
  // A plain HTTP server answers a ClientHello with an HTTP error.
  proxy_core::testing::NginxOrigin plain({});
  Client client(anchors_with({ca_.der()}));
  const auto port = [](std::uint16_t p) { return std::to_string(p); };

  const auto ok = send(client, get("https://localhost:" + port(trusted.port()) + "/hello"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->body, "hello");
  EXPECT_EQ(ok->version, proxy_core::HttpVersion::Http2);
  const auto by_ip = send(client, get("https://127.0.0.1:" + port(trusted.port()) + "/hello"));
  ASSERT_TRUE(by_ip.has_value()) << by_ip.error().message;

  struct Case {
    const char* what;
    Client& client;
    std::string url;
    const char* detail;
  };
  Client untrusting(anchors_with());
  const Case cases[] = {
      {"a chain to no trusted root", untrusting,
       "https://localhost:" + port(trusted.port()) + "/hello", "certificate"},
      {"a certificate with only a common name", client,
       "https://localhost:" + port(cn_only.port()) + "/hello", "hostname mismatch"},
      {"https to a plain port", client, "https://127.0.0.1:" + port(plain.port()) + "/",
       "wrong version number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto response = send(c.client, get(c.url));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, Kind::Failed);
    EXPECT_TRUE(response.error().message.starts_with("tls: ")) << response.error().message;
    EXPECT_NE(response.error().message.find(c.detail), std::string::npos)
        << response.error().message;
  }
}

TEST_F(HttpClientTlsTest, ConcurrentHttp2SendsShareOneConnection) {
  proxy_core::testing::NginxOrigin origin({ca_.issue("DNS:localhost")});
  Client client(anchors_with({ca_.der()}));
  const std::string url = "https://localhost:" + std::to_string(origin.port()) + "/hello";
  std::vector<std::future<std::expected<Response, SendError>>> pending;
  for (int i = 0; i < 20; ++i) {
    auto task = [&client, url]() { return client.send(Request{"GET", url, {}, {}}); };
    pending.push_back(boost::asio::co_spawn(pool_, task(), boost::asio::use_future));
  }
  for (auto& f : pending) {
    const auto response = f.get();
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->version, proxy_core::HttpVersion::Http2);
  }
  const auto log = origin.access_log(20);
  ASSERT_EQ(log.size(), 20u);
  for (const auto& line : log) EXPECT_EQ(line.connection, log.front().connection);
}

}  // namespace
}  // namespace tamberlow::http_client
