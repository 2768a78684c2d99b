#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tamberlow/proxy_core/upstream.hpp"
#include "upstream/upstream_h2_internal.hpp"
#include "upstream_test_support.hpp"

extern char** environ;

namespace tamberlow::proxy_core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::Digest;
using testing::feed_pattern;
using testing::get;
using testing::TestCa;

constexpr std::uint64_t k10MiB = 10ull * 1024 * 1024;
constexpr std::uint64_t k50MiB = 50ull * 1024 * 1024;

std::string pattern_digest(std::uint64_t size) {
  Digest digest;
  for (std::uint64_t at = 0; at < size; at += 64 * 1024) {
    digest.update(testing::pattern_chunk(at, std::min<std::uint64_t>(size - at, 64 * 1024)));
  }
  return digest.hex();
}

std::string file_digest(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  Digest digest;
  std::vector<char> buffer(64 * 1024);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    digest.update({buffer.data(), static_cast<std::size_t>(in.gcount())});
  }
  return digest.hex();
}

// One access-log line of the origin.
struct Logged {
  std::string connection;
  std::string protocol;
  unsigned status = 0;
  std::string uri;
  std::string host;
  std::string x_drop;
  std::string x_keep;
};

// nginx serving HTTP/2 (or only HTTP/1.1) over TLS on a loopback port, from a directory of its
// own: /small, /big (10 MiB of pattern bytes), /reset (the stream is reset), /slow (answers after
// 5 s), PUT /upload/<name> (stored under upload/). Its access log names the connection of every
// request.
class Http2Origin {
 public:
  struct Options {
    bool http2 = true;
    // After this many requests on a connection the server sends GOAWAY.
    unsigned keepalive_requests = 1000;
  };

  Http2Origin(const TestCa& ca, Options options) {
    char pattern[] = "/tmp/tamberlow-h2-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "www" / "upload");
    std::filesystem::create_directories(dir_ / "tmp");
    const auto leaf = ca.issue("IP:127.0.0.1");
    write(dir_ / "cert.pem", leaf.cert_pem);
    write(dir_ / "key.pem", leaf.key_pem);
    write(dir_ / "www" / "small", "small");
    {
      std::ofstream big(dir_ / "www" / "big", std::ios::binary);
      for (std::uint64_t at = 0; at < k10MiB; at += 64 * 1024) {
        big << testing::pattern_chunk(at, 64 * 1024);
      }
    }
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start(options);
    if (pid_ <= 0) throw std::runtime_error("nginx did not start");
  }

  ~Http2Origin() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& dir() const { return dir_; }

  // The access log once it has at least `lines` lines (it is written as each request ends).
  std::vector<Logged> log(std::size_t lines) const {
    std::vector<Logged> out;
    for (int i = 0; i < 200; ++i) {
      out.clear();
      std::ifstream in(dir_ / "access.log");
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        Logged entry;
        fields >> entry.connection >> entry.protocol >> entry.status >> entry.uri >> entry.host >>
            entry.x_drop >> entry.x_keep;
        out.push_back(entry);
      }
      if (out.size() >= lines) break;
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }

 private:
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // nginx cannot report a port it picked, so a free one is chosen and the start retried if it
  // was taken meanwhile.
  void start(const Options& options) {
    port_ = test_support::free_listen_port();
    const auto d = dir_.string();
    std::ostringstream conf;
    conf << "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n"
         << "daemon off; master_process off; worker_processes 1;\n"
         << "pid " << d << "/nginx.pid; error_log " << d << "/error.log info;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n"
         << "  log_format conn '$connection $server_protocol $status $request_uri $host "
            "$http_x_drop $http_x_keep';\n"
         << "  access_log " << d << "/access.log conn;\n"
         << "  client_body_temp_path " << d << "/tmp/body; proxy_temp_path " << d << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/tmp/fcgi; uwsgi_temp_path " << d
         << "/tmp/uwsgi; scgi_temp_path " << d << "/tmp/scgi;\n"
         << "  keepalive_requests " << options.keepalive_requests << ";\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << " ssl" << (options.http2 ? " http2" : "") << ";\n"
         << "    ssl_certificate " << d << "/cert.pem; ssl_certificate_key " << d << "/key.pem;\n"
         << "    root " << d << "/www;\n"
         << "    location /reset { return 444; }\n"
         << "    location /slow { echo_sleep 5; echo slow; }\n"
         << "    location /upload/ { dav_methods PUT; client_max_body_size 0; }\n"
         << "  }\n"
         << "}\n";
    write(dir_ / "nginx.conf", conf.str());
    std::string prefix = d + "/";
    std::string config = d + "/nginx.conf";
    std::vector<char*> argv{const_cast<char*>("nginx"), const_cast<char*>("-p"), prefix.data(),
                            const_cast<char*>("-c"),    config.data(),           nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "nginx", nullptr, nullptr, argv.data(), environ) != 0) return;
    if (testing::nginx_listening(pid, dir_ / "nginx.pid")) {
      pid_ = pid;
      return;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

struct Fetched {
  unsigned status = 0;
  UpstreamProtocol protocol = UpstreamProtocol::Http11;
  bool reused = false;
  std::string body;
  Digest digest;
};

Awaitable<std::expected<Fetched, UpstreamError>> fetch(const HttpClient& client,
                                                       UpstreamRequest request) {
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  Fetched fetched;
  fetched.status = response->status;
  fetched.protocol = response->protocol;
  fetched.reused = response->reused_connection;
  for (;;) {
    auto chunk = co_await response->body->next();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) break;
    fetched.digest.update(**chunk);
    if (fetched.body.size() < 1024) fetched.body += **chunk;
  }
  co_return fetched;
}

// A client trusting only the test CA, its executor run by four threads while a test waits.
class UpstreamH2Test : public ::testing::Test {
 protected:
  ~UpstreamH2Test() override {
    // Pooled connections close on the executor: let it run them down.
    client_.reset();
    io_.restart();
    io_.run_for(200ms);
  }

  const UpstreamClient& client() {
    if (!client_) {
      UpstreamClientOptions options;
      options.trust.bundle_path = "/dev/null";
      options.trust.additional_roots = {ca_.der()};
      options.connect_timeout = 5s;
      options.io_timeout = 20s;
      if (clock_) options.clock = clock_;
      auto built = UpstreamClient::build(io_.get_executor(), std::move(options));
      if (!built) throw std::runtime_error(built.error().to_string());
      client_.emplace(std::move(*built));
    }
    return *client_;
  }

  // Runs `task` to its end. Pooled connections keep the executor busy, so it is stopped when the
  // task ends rather than left to run out of work.
  template <class T>
  T run(Awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) out = std::move(value);
      io_.stop();
    });
    run_executor();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }

  // Every request at once; the results in order.
  std::vector<std::expected<Fetched, UpstreamError>> run_all(const HttpClient& http,
                                                             const std::vector<std::string>& uris) {
    std::vector<std::optional<std::expected<Fetched, UpstreamError>>> results(uris.size());
    std::atomic<std::size_t> left = uris.size();
    for (std::size_t i = 0; i < uris.size(); ++i) {
      auto task = fetch(http, get(uris[i]));
      asio::co_spawn(io_, std::move(task),
                     [&, i](std::exception_ptr, std::expected<Fetched, UpstreamError> result) {
                       results[i] = std::move(result);
                       if (--left == 0) io_.stop();
                     });
    }
    run_executor();
    std::vector<std::expected<Fetched, UpstreamError>> out;
    for (auto& result : results) out.push_back(std::move(*result));
    return out;
  }

  void run_executor() {
    io_.restart();
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io_.run(); });
    io_.run();
    for (auto& thread : threads) thread.join();
  }

  TestCa ca_;
  asio::io_context io_;
  SteadyClockFn clock_;
  std::optional<UpstreamClient> client_;
};

std::set<std::string> connections_of(const std::vector<Logged>& log) {
  std::set<std::string> out;
  for (const auto& entry : log) out.insert(entry.connection);
  return out;
}

// --- which protocol each client speaks ---

struct ProtocolCase {
  std::string name;
  bool server_http2;
  bool handshake_client;
  UpstreamProtocol expected;
  std::string logged;
};

class UpstreamProtocolChoice : public UpstreamH2Test,
                               public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(UpstreamProtocolChoice, FollowsTheServersAlpnChoiceExceptForHandshakes) {
  const auto& c = GetParam();
  Http2Origin origin(ca_, {.http2 = c.server_http2});
  const auto& http = c.handshake_client ? client().http1() : client().general();
  // Concurrent first requests: none may hang waiting on a connection it cannot share.
  auto results = run_all(http, std::vector<std::string>(3, origin.base() + "/small"));
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().render();
    EXPECT_EQ(result->status, 200u);
    EXPECT_EQ(result->body, "small");
    EXPECT_EQ(result->protocol, c.expected);
  }
  for (const auto& entry : origin.log(3)) EXPECT_EQ(entry.protocol, c.logged);
}

INSTANTIATE_TEST_SUITE_P(Servers, UpstreamProtocolChoice,
                         ::testing::Values(ProtocolCase{"H2ServerGeneralClient", true, false,
                                                        UpstreamProtocol::Http2, "HTTP/2.0"},
                                           ProtocolCase{"H2ServerHandshakeClient", true, true,
                                                        UpstreamProtocol::Http11, "HTTP/1.1"},
                                           ProtocolCase{"Http11OnlyServerGeneralClient", false,
                                                        false, UpstreamProtocol::Http11,
                                                        "HTTP/1.1"}),
                         [](const auto& param_info) { return param_info.param.name; });

// --- HTTP/2 exchanges ---

TEST_F(UpstreamH2Test, HundredConcurrentRequestsShareOneConnection) {
  Http2Origin origin(ca_, {});
  auto results =
      run_all(client().general(), std::vector<std::string>(100, origin.base() + "/small"));
  std::size_t reused = 0;
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().render();
    EXPECT_EQ(result->body, "small");
    EXPECT_EQ(result->protocol, UpstreamProtocol::Http2);
    reused += result->reused ? 1 : 0;
  }
  EXPECT_EQ(reused, 99u);
  const auto log = origin.log(100);
  EXPECT_EQ(log.size(), 100u);
  EXPECT_EQ(connections_of(log).size(), 1u);
}

TEST_F(UpstreamH2Test, RequestIsTranslatedToHttp2Fields) {
  Http2Origin origin(ca_, {});
  auto request = get(origin.base() + "/small");
  request.headers.set("Host", "Named.Test");
  request.headers.set("Connection", "keep-alive, X-Drop");
  request.headers.set("Keep-Alive", "timeout=5");
  request.headers.set("Proxy-Connection", "keep-alive");
  request.headers.set("TE", "gzip");
  request.headers.set("X-Drop", "listed in connection");
  request.headers.set("X-Keep", "kept");
  auto fetched = run(fetch(client().general(), std::move(request)));
  ASSERT_TRUE(fetched) << fetched.error().render();
  EXPECT_EQ(fetched->status, 200u);
  const auto log = origin.log(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].host, "named.test");
  EXPECT_EQ(log[0].x_drop, "-");
  EXPECT_EQ(log[0].x_keep, "kept");
}

// A slow reader holds at most one stream window of its body, and its stream stalls no other.
TEST_F(UpstreamH2Test, TenMiBResponseStreamsWithinOneWindowWhileOthersFinish) {
  Http2Origin origin(ca_, {});
  const auto& http = client().general();
  auto task = [&]() -> Awaitable<std::expected<std::pair<std::size_t, Fetched>, UpstreamError>> {
    auto response = co_await http.send(get(origin.base() + "/big"));
    if (!response) co_return std::unexpected(response.error());
    Digest digest;
    auto first = co_await response->body->next();
    if (!first || !*first) co_return std::unexpected(UpstreamError{UpstreamErrorKind::Io, "none"});
    digest.update(**first);
    // Meanwhile another request runs to its end on the same connection.
    auto other = co_await fetch(http, get(origin.base() + "/small"));
    if (!other) co_return std::unexpected(other.error());
    asio::steady_timer pause(co_await asio::this_coro::executor);
    pause.expires_after(300ms);
    co_await pause.async_wait(asio::use_awaitable);
    std::size_t peak = upstream_detail::h2_buffered_bytes(*response->body);
    for (;;) {
      peak = std::max(peak, upstream_detail::h2_buffered_bytes(*response->body));
      auto chunk = co_await response->body->next();
      if (!chunk) co_return std::unexpected(chunk.error());
      if (!*chunk) break;
      digest.update(**chunk);
    }
    other->digest = std::move(digest);
    co_return std::pair{peak, std::move(*other)};
  };
  auto outcome = run(task());
  ASSERT_TRUE(outcome) << outcome.error().render();
  const auto& [peak, other] = *outcome;
  EXPECT_EQ(other.body, "small");
  EXPECT_GT(peak, 0u);
  EXPECT_LE(peak, upstream_detail::kH2StreamWindowBytes);
  EXPECT_EQ(other.digest.size(), k10MiB);
  EXPECT_EQ(other.digest.hex(), pattern_digest(k10MiB));
  EXPECT_EQ(connections_of(origin.log(2)).size(), 1u);
}

class UpstreamH2Upload : public UpstreamH2Test, public ::testing::WithParamInterface<bool> {};

TEST_P(UpstreamH2Upload, Streamed50MiBArrivesIntact) {
  Http2Origin origin(ca_, {});
  auto channel = std::make_shared<RequestBodyChannel>(io_.get_executor(), 4);
  UpstreamRequest request;
  request.method = "PUT";
  request.uri = origin.base() + "/upload/body.bin";
  if (GetParam()) request.headers.set("Content-Length", std::to_string(k50MiB));
  request.body = channel;
  asio::co_spawn(io_, feed_pattern(channel, k50MiB), asio::detached);
  auto fetched = run(fetch(client().general(), std::move(request)));
  ASSERT_TRUE(fetched) << fetched.error().render();
  EXPECT_EQ(fetched->protocol, UpstreamProtocol::Http2);
  EXPECT_EQ(fetched->status, 201u);
  const auto stored = origin.dir() / "www" / "upload" / "body.bin";
  ASSERT_TRUE(std::filesystem::exists(stored));
  EXPECT_EQ(std::filesystem::file_size(stored), k50MiB);
  EXPECT_EQ(file_digest(stored), pattern_digest(k50MiB));
}

INSTANTIATE_TEST_SUITE_P(Lengths, UpstreamH2Upload, ::testing::Bool(), [](const auto& param_info) {
  return param_info.param ? "WithContentLength" : "WithoutContentLength";
});

TEST_F(UpstreamH2Test, BodyNotMatchingItsLengthIsNeverSentAsComplete) {
  Http2Origin origin(ca_, {});
  struct Case {
    std::uint64_t declared;
    std::uint64_t fed;
  };
  for (const auto& c : {Case{1000, 10}, Case{10, 1000}}) {
    auto channel = std::make_shared<RequestBodyChannel>(io_.get_executor(), 4);
    UpstreamRequest request;
    request.method = "PUT";
    request.uri = origin.base() + "/upload/short.bin";
    request.headers.set("Content-Length", std::to_string(c.declared));
    request.body = channel;
    asio::co_spawn(io_, feed_pattern(channel, c.fed), asio::detached);
    auto fetched = run(fetch(client().general(), std::move(request)));
    ASSERT_FALSE(fetched) << c.declared;
    EXPECT_EQ(fetched.error().kind, UpstreamErrorKind::Body);
  }
  EXPECT_FALSE(std::filesystem::exists(origin.dir() / "www" / "upload" / "short.bin"));
}

TEST_F(UpstreamH2Test, StreamResetByTheServerFailsOnlyItsRequest) {
  Http2Origin origin(ca_, {});
  const auto& http = client().general();
  auto task = [&]() -> Awaitable<std::tuple<std::expected<Fetched, UpstreamError>,
                                            std::expected<Fetched, UpstreamError>,
                                            std::expected<Fetched, UpstreamError>>> {
    // A body in flight when the other stream is reset, read through the chunks it lends.
    auto big = co_await http.send(get(origin.base() + "/big"));
    auto reset = co_await fetch(http, get(origin.base() + "/reset"));
    std::expected<Fetched, UpstreamError> rest = std::unexpected(UpstreamError{});
    if (big) {
      Fetched whole;
      for (;;) {
        auto chunk = co_await big->body->next_view();
        if (!chunk) {
          rest = std::unexpected(chunk.error());
          break;
        }
        if (!*chunk) {
          rest = std::move(whole);
          break;
        }
        whole.digest.update(std::string_view((*chunk)->data(), (*chunk)->size()));
      }
    }
    auto after = co_await fetch(http, get(origin.base() + "/small"));
    co_return std::tuple{std::move(reset), std::move(rest), std::move(after)};
  };
  auto [reset, big, after] = run(task());
  ASSERT_FALSE(reset);
  EXPECT_NE(reset.error().text.find("reset the stream"), std::string::npos) << reset.error().text;
  EXPECT_EQ(classify_upstream_error(reset.error()).kind(), ProxyErrorKind::Upstream);
  ASSERT_TRUE(big) << big.error().render();
  EXPECT_EQ(big->digest.hex(), pattern_digest(k10MiB));
  ASSERT_TRUE(after) << after.error().render();
  EXPECT_EQ(after->body, "small");
  EXPECT_TRUE(after->reused);
  EXPECT_EQ(connections_of(origin.log(3)).size(), 1u);
}

TEST_F(UpstreamH2Test, ResponseDroppedBeforeItsEndResetsOnlyItsStream) {
  Http2Origin origin(ca_, {});
  const auto& http = client().general();
  auto task = [&]() -> Awaitable<std::expected<Fetched, UpstreamError>> {
    {
      auto big = co_await http.send(get(origin.base() + "/big"));
      if (!big) co_return std::unexpected(big.error());
      auto first = co_await big->body->next();
      if (!first) co_return std::unexpected(first.error());
    }
    co_return co_await fetch(http, get(origin.base() + "/small"));
  };
  auto after = run(task());
  ASSERT_TRUE(after) << after.error().render();
  EXPECT_EQ(after->body, "small");
  EXPECT_TRUE(after->reused);
  const auto log = origin.log(2);
  EXPECT_EQ(connections_of(log).size(), 1u);
}

TEST_F(UpstreamH2Test, GoawayLetsInFlightStreamsFinishAndNewRequestsReconnect) {
  // The second request on a connection makes the server announce its end.
  Http2Origin origin(ca_, {.keepalive_requests = 2});
  const auto& http = client().general();
  auto task = [&]() -> Awaitable<std::tuple<std::expected<Fetched, UpstreamError>,
                                            std::expected<Fetched, UpstreamError>,
                                            std::expected<Fetched, UpstreamError>>> {
    auto big = co_await http.send(get(origin.base() + "/big"));
    auto second = co_await fetch(http, get(origin.base() + "/small"));
    std::expected<Fetched, UpstreamError> whole = std::unexpected(UpstreamError{});
    if (big) {
      Fetched read;
      for (;;) {
        auto chunk = co_await big->body->next();
        if (!chunk) {
          whole = std::unexpected(chunk.error());
          break;
        }
        if (!*chunk) {
          whole = std::move(read);
          break;
        }
        read.digest.update(**chunk);
      }
    }
    auto third = co_await fetch(http, get(origin.base() + "/small"));
    co_return std::tuple{std::move(whole), std::move(second), std::move(third)};
  };
  auto [big, second, third] = run(task());
  ASSERT_TRUE(big) << big.error().render();
  EXPECT_EQ(big->digest.hex(), pattern_digest(k10MiB));
  ASSERT_TRUE(second) << second.error().render();
  ASSERT_TRUE(third) << third.error().render();
  EXPECT_EQ(third->body, "small");
  EXPECT_FALSE(third->reused);
  const auto log = origin.log(3);
  ASSERT_EQ(log.size(), 3u);
  // Logged as each ends: the second request, the in-flight body, then the new request.
  EXPECT_EQ(log[0].connection, log[1].connection);
  EXPECT_NE(log[2].connection, log[0].connection);
  EXPECT_EQ(log[2].uri, "/small");
}

TEST_F(UpstreamH2Test, StreamsRefusedPastAGoawayGoAgainOnANewConnection) {
  // Each connection takes two requests; the others sent on it at once are refused unread.
  Http2Origin origin(ca_, {.keepalive_requests = 2});
  auto results = run_all(client().general(), std::vector<std::string>(6, origin.base() + "/small"));
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().render();
    EXPECT_EQ(result->body, "small");
  }
  const auto log = origin.log(6);
  EXPECT_EQ(log.size(), 6u);
  EXPECT_EQ(connections_of(log).size(), 3u);
}

TEST_F(UpstreamH2Test, CancelledRequestResetsItsStreamAndKeepsTheConnection) {
  Http2Origin origin(ca_, {});
  const auto& http = client().general();
  auto task = [&]() -> Awaitable<std::pair<bool, std::expected<Fetched, UpstreamError>>> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    deadline.expires_after(300ms);
    auto sending = http.send(get(origin.base() + "/slow"));
    auto waiting = deadline.async_wait(asio::use_awaitable);
    auto raced = co_await (std::move(sending) || std::move(waiting));
    auto after = co_await fetch(http, get(origin.base() + "/small"));
    co_return std::pair{raced.index() == 1, std::move(after)};
  };
  const auto started = std::chrono::steady_clock::now();
  auto [timed_out, after] = run(task());
  EXPECT_TRUE(timed_out);
  ASSERT_TRUE(after) << after.error().render();
  EXPECT_TRUE(after->reused);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  const auto log = origin.log(1);
  ASSERT_GE(log.size(), 1u);
  EXPECT_EQ(log[0].uri, "/small");
}

struct IdleCase {
  std::chrono::seconds idle;
  bool reused;
};

class UpstreamH2Idle : public UpstreamH2Test, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(UpstreamH2Idle, ConnectionIsNotReusedOnceIdleForNinetySeconds) {
  Http2Origin origin(ca_, {});
  auto offset = std::make_shared<std::atomic<std::chrono::steady_clock::duration>>(
      std::chrono::steady_clock::duration{});
  clock_ = [offset] { return std::chrono::steady_clock::now() + offset->load(); };
  ASSERT_TRUE(run(fetch(client().general(), get(origin.base() + "/small"))));
  offset->store(GetParam().idle);
  auto again = run(fetch(client().general(), get(origin.base() + "/small")));
  ASSERT_TRUE(again) << again.error().render();
  EXPECT_EQ(again->reused, GetParam().reused);
  EXPECT_EQ(connections_of(origin.log(2)).size(), GetParam().reused ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Ages, UpstreamH2Idle,
                         ::testing::Values(IdleCase{89s, true}, IdleCase{90s, false}),
                         [](const auto& param_info) {
                           return std::to_string(param_info.param.idle.count()) + "Seconds";
                         });

}  // namespace
}  // namespace tamberlow::proxy_core
