// The engine on 127.0.0.1:0 between curl (or a raw socket) and an upstream server of the test.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tamberlow/common/encoding.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/proxy_core/mock.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "tamberlow/traffic_storage/paths.hpp"
#include "test_support/bodies.hpp"
#include "test_support/command.hpp"
#include "test_support/engine_suite.hpp"
#include "test_support/exchanges.hpp"
#include "test_support/origin.hpp"
#include "test_support/ports.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace tamberlow;
using namespace std::chrono_literals;
using test_support::CommandResult;
using test_support::gzip;
using test_support::header;
using test_support::pattern;
using test_support::run_command;
using test_support::spawn_command;
using Upstream = test_support::RecordingOrigin;
using test_support::wait_command;
using traffic_model::ExchangeState;
using traffic_model::TrafficExchange;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

std::string fixed_response(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

class EngineTest : public test_support::EngineSuite {
 protected:
  EngineTest() : EngineSuite("http1") {}

  void start_engine() { launch(); }

  // curl through the proxy; the first output line is the status code, the body goes to a file.
  CommandResult curl(std::vector<std::string> extra) {
    std::vector<std::string> args{"curl", "-s",        "-S", "-x",          proxy(),
                                  "-o",   body_file(), "-w", "%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_command(args);
  }

  std::string body_file() const { return (root() / "curl-body").string(); }
  std::string received_body() const {
    std::ifstream in(body_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(EngineTest, GetIsRelayedAndRecordedPendingThenCompleted) {
  const std::string body = "hello from upstream\n";
  Upstream upstream(
      [&](const auto&) { return Upstream::Reply{fixed_response(body, "x-origin: 1\r\n")}; });
  start_engine();

  auto result = curl({upstream.url("/greeting?lang=en&x=1")});
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "200");
  EXPECT_EQ(received_body(), body);

  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target(), "/greeting?lang=en&x=1");
  EXPECT_EQ(requests[0][http::field::host], "127.0.0.1:" + std::to_string(upstream.port()));
  EXPECT_EQ(requests[0].count(http::field::proxy_connection), 0u);

  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  const auto& exchange = exchanges[0];
  EXPECT_EQ(exchange.state, ExchangeState::Completed);
  EXPECT_EQ(exchange.sequence, 1u);
  EXPECT_EQ(exchange.request.method, "GET");
  EXPECT_EQ(exchange.request.scheme, "http");
  EXPECT_EQ(exchange.request.host, "127.0.0.1");
  EXPECT_EQ(exchange.request.port, upstream.port());
  EXPECT_EQ(exchange.request.path, "/greeting");
  EXPECT_EQ(exchange.request.query_string, "lang=en&x=1");
  EXPECT_EQ(header(exchange.request.headers, "user-agent").value_or("").substr(0, 5), "curl/");
  ASSERT_TRUE(exchange.response);
  EXPECT_EQ(exchange.response->status, 200);
  EXPECT_EQ(header(exchange.response->headers, "x-origin"), "1");
  EXPECT_EQ(header(exchange.response->headers, "content-length"), std::to_string(body.size()));
  EXPECT_EQ(exchange.sizes.download_bytes, body.size());
  EXPECT_EQ(exchange.sizes.upload_bytes, 0u);
  ASSERT_TRUE(exchange.response->body);
  EXPECT_EQ(exchange.response->body->sha256, common::sha256_hex(body));
  EXPECT_EQ(stored_body(exchange.response->body), body);
  EXPECT_FALSE(exchange.request.body);
  EXPECT_TRUE(exchange.timing.completed_at);
  EXPECT_TRUE(exchange.client_address && exchange.client_address->starts_with("127.0.0.1:"));
}

TEST_F(EngineTest, LargePostBodyStreamsUpstreamAndIsStored) {
  const std::string payload = pattern(5 * 1024 * 1024);
  const auto file = root() / "payload.bin";
  std::ofstream(file, std::ios::binary) << payload;
  Upstream upstream([](const Upstream::Request& request) {
    return Upstream::Reply{fixed_response(common::sha256_hex(request.body()))};
  });
  start_engine();

  // curl announces a body this large with Expect: 100-continue.
  auto result = curl({"--data-binary", "@" + file.string(), "-H",
                      "Content-Type: application/octet-stream", upstream.url("/upload")});
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "200");
  EXPECT_EQ(received_body(), common::sha256_hex(payload));

  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  const auto& exchange = exchanges[0];
  EXPECT_EQ(exchange.state, ExchangeState::Completed);
  EXPECT_EQ(exchange.request.method, "POST");
  EXPECT_EQ(header(exchange.request.headers, "content-length"), std::to_string(payload.size()));
  EXPECT_EQ(exchange.sizes.upload_bytes, payload.size());
  ASSERT_TRUE(exchange.request.body);
  EXPECT_EQ(exchange.request.body->size_bytes, payload.size());
  EXPECT_FALSE(exchange.request.body->truncated);
  EXPECT_EQ(exchange.request.body->sha256, common::sha256_hex(payload));
}

TEST_F(EngineTest, ChunkedResponseIsRelayedWholeAndStored) {
  Upstream upstream([](const auto&) {
    return Upstream::Reply{
        "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ncontent-type: text/plain\r\n\r\n"
        "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n"};
  });
  start_engine();

  auto result = curl({upstream.url("/chunked")});
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "200");
  EXPECT_EQ(received_body(), "hello, world");

  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].state, ExchangeState::Completed);
  EXPECT_EQ(exchanges[0].sizes.download_bytes, 12u);
  EXPECT_FALSE(header(exchanges[0].response->headers, "transfer-encoding"));
  EXPECT_EQ(stored_body(exchanges[0].response->body), "hello, world");
}

TEST_F(EngineTest, GzipResponseIsForwardedEncodedAndStoredDecoded) {
  const std::string text = pattern(200000);
  const std::string encoded = gzip(text);
  Upstream upstream([&](const auto&) {
    return Upstream::Reply{fixed_response(encoded, "content-encoding: gzip\r\n")};
  });
  start_engine();

  auto result = curl({upstream.url("/compressed")});
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(received_body(), encoded);

  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  const auto& exchange = exchanges[0];
  EXPECT_EQ(exchange.state, ExchangeState::Completed);
  EXPECT_EQ(exchange.sizes.download_bytes, encoded.size());
  EXPECT_EQ(header(exchange.response->headers, "content-encoding"), "gzip");
  ASSERT_TRUE(exchange.response->body);
  EXPECT_EQ(exchange.response->body->size_bytes, text.size());
  EXPECT_EQ(exchange.response->body->sha256, common::sha256_hex(text));
}

// A body that is not in the coding its header names is kept as it came, not dropped, and its
// exchange says why it is not decoded.
TEST_F(EngineTest, UndecodableResponseIsStoredAsReceivedWithTheReason) {
  const std::string text = pattern(2000);
  const std::map<std::string, std::string> bodies = {{"/not-gzip", text},
                                                     {"/trailing", gzip(text) + "trailing bytes"}};
  Upstream upstream([&](const Upstream::Request& request) {
    return Upstream::Reply{
        fixed_response(bodies.at(std::string(request.target())), "content-encoding: gzip\r\n")};
  });
  start_engine();

  for (const auto& [path, wire] : bodies) {
    auto result = curl({upstream.url(path)});
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_EQ(received_body(), wire);
  }
  auto exchanges = finished_exchanges(bodies.size());
  ASSERT_EQ(exchanges.size(), bodies.size());
  for (const auto& exchange : exchanges) {
    SCOPED_TRACE(exchange.request.path);
    EXPECT_EQ(exchange.state, ExchangeState::Completed);
    ASSERT_TRUE(exchange.error);
    EXPECT_TRUE(exchange.error->starts_with("response body is not valid gzip: "))
        << *exchange.error;
    EXPECT_TRUE(exchange.error->ends_with("; stored as received")) << *exchange.error;
    ASSERT_TRUE(exchange.response && exchange.response->body);
    EXPECT_EQ(stored_body(exchange.response->body), bodies.at(exchange.request.path));
    EXPECT_FALSE(exchange.response->body->truncated);
  }
}

TEST_F(EngineTest, KeepAliveCarriesTwoRequestsOnOneConnectionEachWay) {
  Upstream upstream([](const Upstream::Request& request) {
    return Upstream::Reply{fixed_response(std::string(request.target()))};
  });
  start_engine();

  auto result = run_command({"curl", "-s", "-S", "-x", proxy(), "-w", "[%{num_connects}]",
                             upstream.url("/one"), upstream.url("/two")});
  ASSERT_EQ(result.exit_code, 0);
  // The second request found the client connection open: it connected nothing new.
  EXPECT_EQ(result.out, "/one[1]/two[0]");
  EXPECT_EQ(upstream.connections(), 1);

  auto exchanges = finished_exchanges(2);
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[0].request.path, "/one");
  EXPECT_EQ(exchanges[1].request.path, "/two");
  EXPECT_EQ(exchanges[1].sequence, exchanges[0].sequence + 1);
}

// A raw client: the automatic 100 Continue comes before the body is sent.
TEST_F(EngineTest, ExpectContinueIsAnsweredWhenTheBodyIsFirstRead) {
  Upstream upstream([](const Upstream::Request& request) {
    return Upstream::Reply{fixed_response("got " + request.body())};
  });
  start_engine();

  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  const std::string head = "POST " + upstream.url("/continue") +
                           " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                           "Expect: 100-continue\r\n\r\n";
  asio::write(socket, asio::buffer(head));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> interim;
  http::response_parser<http::string_body> interim_parser;
  http::read_header(socket, buffer, interim_parser);
  EXPECT_EQ(interim_parser.get().result_int(), 100);
  asio::write(socket, asio::buffer(std::string("hello")));
  http::response<http::string_body> final_response;
  http::read(socket, buffer, final_response);
  EXPECT_EQ(final_response.result_int(), 200);
  EXPECT_EQ(final_response.body(), "got hello");
  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(stored_body(exchanges[0].request.body), "hello");
}

TEST_F(EngineTest, UpstreamDownGives502AndAFailedRow) {
  start_engine();
  const auto port = test_support::free_listen_port();
  auto result = curl({"http://127.0.0.1:" + std::to_string(port) + "/nothing"});
  EXPECT_EQ(result.out, "502");
  EXPECT_TRUE(received_body().starts_with("Tamberlow: "));

  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].state, ExchangeState::Failed);
  EXPECT_FALSE(exchanges[0].response);
  ASSERT_TRUE(exchanges[0].error);
  EXPECT_NE(exchanges[0].error->find("upstream"), std::string::npos) << *exchanges[0].error;
}

TEST_F(EngineTest, SlowUpstreamHeadGives504AfterTheRequestTimeout) {
  settings_.proxy.request_timeout_secs = 1;
  Upstream upstream([](const auto&) { return Upstream::Reply{fixed_response("late"), 4000ms}; });
  start_engine();

  auto result = curl({upstream.url("/slow")});
  EXPECT_EQ(result.out, "504");
  EXPECT_EQ(received_body(), "Tamberlow: the upstream request timed out\n");
  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].state, ExchangeState::Failed);
}

// Requests the proxy answers itself. In the arguments, {proxy} is the proxy's URL and {origin}
// an upstream server's.
struct RefusalCase {
  const char* name;
  std::vector<std::string> args;
  std::string status;
  std::string body;
};

class RefusalTest : public EngineTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, GetsTheProxysOwnAnswer) {
  Upstream upstream([](const auto&) { return Upstream::Reply{fixed_response("upstream")}; });
  start_engine();
  std::vector<std::string> args{"curl", "-s", "-S", "-w", "%{http_code}", "-o", body_file()};
  for (auto arg : GetParam().args) {
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"{proxy}", proxy()},
                                      {"{origin}", upstream.url("")}}) {
      if (const auto at = arg.find(name); at != std::string::npos)
        arg.replace(at, name.size(), value);
    }
    args.push_back(arg);
  }
  auto result = run_command(args);
  EXPECT_EQ(result.out, GetParam().status);
  EXPECT_EQ(received_body(), GetParam().body);
  EXPECT_TRUE(upstream.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RefusalTest,
    ::testing::Values(RefusalCase{"OriginForm",
                                  {"{proxy}/path"},
                                  "400",
                                  "Tamberlow: forward proxy requests must use an absolute URL\n"},
                      RefusalCase{"ToItsOwnListener",
                                  {"-x", "{proxy}", "{proxy}/loop"},
                                  "403",
                                  "Tamberlow: refusing a proxy connection to its own listener\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Heads up to 400 KiB are read; a single header line too long to hold is answered 431 on that
// connection only, and the proxy goes on serving.
TEST_F(EngineTest, LargeRequestHeadsAreRelayedAndOverlongLinesRefused) {
  Upstream upstream([](const Upstream::Request& request) {
    std::size_t filler = 0;
    for (const auto& field : request) {
      if (field.name_string().starts_with("x-filler")) filler += field.value().size();
    }
    return Upstream::Reply{fixed_response(std::to_string(filler))};
  });
  start_engine();
  // Arguments this long go through a file.
  const auto header_file = root() / "headers";
  {
    std::ofstream out(header_file);
    for (int i = 0; i < 10; ++i) out << "x-filler-" << i << ": " << std::string(30000, 'f') << "\n";
  }
  auto large = curl({"-H", "@" + header_file.string(), upstream.url("/large-head")});
  EXPECT_EQ(large.out, "200");
  EXPECT_EQ(received_body(), "300000");

  std::ofstream(header_file) << "x-filler: " << std::string(70000, 'f') << "\n";
  auto overlong = curl({"-H", "@" + header_file.string(), upstream.url("/overlong")});
  EXPECT_EQ(overlong.out, "431");
  EXPECT_EQ(upstream.requests().size(), 1u);

  auto after = curl({upstream.url("/after")});
  EXPECT_EQ(after.out, "200");
}

TEST_F(EngineTest, BodyLimitTruncatesTheStoredCopyOnly) {
  settings_.capture.body_limit_bytes = 1024;
  const std::string body = pattern(5000);
  Upstream upstream([&](const auto&) { return Upstream::Reply{fixed_response(body)}; });
  start_engine();

  auto result = curl({upstream.url("/big")});
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(received_body(), body);
  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  ASSERT_TRUE(exchanges[0].response->body);
  const auto& stored = *exchanges[0].response->body;
  EXPECT_EQ(stored.size_bytes, body.size());
  EXPECT_EQ(stored.captured_bytes, 1024u);
  EXPECT_TRUE(stored.truncated);
  EXPECT_EQ(stored.sha256, common::sha256_hex(body.substr(0, 1024)));
  EXPECT_EQ(exchanges[0].sizes.download_bytes, body.size());
}

// Response bodies of sizes around the capture limit, the capture's write piece (256 KiB) and the
// upstream body buffer (64 KiB, growing while reads fill it), sized and chunked: each arrives
// whole, twice over one kept-alive connection each way, and its stored copy is cut at the limit
// and marked as cut.
struct RelayedBodyCase {
  const char* name;
  std::size_t size;
  bool chunked;
};

constexpr std::size_t kRelayLimit = 300 * 1024;

std::string chunked_response(std::string_view body) {
  std::string out =
      "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ntransfer-encoding: chunked\r\n\r\n";
  // Pieces that line up with neither buffer.
  constexpr std::size_t kPiece = 100 * 1024 + 17;
  for (std::size_t at = 0; at < body.size(); at += kPiece) {
    const auto piece = body.substr(at, kPiece);
    out += fmt::format("{:x}\r\n", piece.size());
    out.append(piece).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

class RelayedBodyTest : public EngineTest, public ::testing::WithParamInterface<RelayedBodyCase> {};

TEST_P(RelayedBodyTest, ArrivesWholeAndIsStoredUpToTheLimit) {
  const auto& param = GetParam();
  settings_.capture.body_limit_bytes = kRelayLimit;
  const std::string body = pattern(param.size);
  const std::string reply = param.chunked ? chunked_response(body) : fixed_response(body);
  Upstream upstream([&](const auto&) { return Upstream::Reply{reply}; });
  start_engine();

  const std::string second_file = body_file() + "-second";
  auto result =
      run_command({"curl", "-s", "-S", "-x", proxy(), "-w", "%{http_code} ", "-o", body_file(),
                   upstream.url("/first"), "-o", second_file, upstream.url("/second")});
  ASSERT_EQ(result.exit_code, 0) << result.out;
  EXPECT_EQ(result.out, "200 200 ");
  EXPECT_TRUE(received_body() == body) << "first body, " << received_body().size() << " bytes";
  std::ifstream second_in(second_file, std::ios::binary);
  const std::string second(std::istreambuf_iterator<char>(second_in), {});
  EXPECT_TRUE(second == body) << "second body, " << second.size() << " bytes";
  // The second request found the upstream connection the first body left, at its boundary.
  EXPECT_EQ(upstream.connections(), 1);

  const auto captured = std::min(param.size, kRelayLimit);
  for (const auto& exchange : finished_exchanges(2)) {
    EXPECT_EQ(exchange.state, ExchangeState::Completed);
    EXPECT_EQ(exchange.sizes.download_bytes, param.size);
    ASSERT_TRUE(exchange.response);
    if (param.size == 0) {
      EXPECT_FALSE(exchange.response->body);
      continue;
    }
    ASSERT_TRUE(exchange.response->body);
    const auto& stored = *exchange.response->body;
    EXPECT_EQ(stored.size_bytes, param.size);
    EXPECT_EQ(stored.captured_bytes, captured);
    EXPECT_EQ(stored.truncated, param.size > kRelayLimit);
    EXPECT_EQ(stored.sha256, common::sha256_hex(std::string_view(body).substr(0, captured)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RelayedBodyTest,
    ::testing::Values(RelayedBodyCase{"SizedEmpty", 0, false},
                      RelayedBodyCase{"SizedOneByte", 1, false},
                      RelayedBodyCase{"SizedOneBuffer", 64 * 1024, false},
                      RelayedBodyCase{"SizedOneBufferAndAByte", 64 * 1024 + 1, false},
                      RelayedBodyCase{"SizedOneWritePiece", 256 * 1024, false},
                      RelayedBodyCase{"SizedOneUnderTheLimit", kRelayLimit - 1, false},
                      RelayedBodyCase{"SizedAtTheLimit", kRelayLimit, false},
                      RelayedBodyCase{"SizedOneOverTheLimit", kRelayLimit + 1, false},
                      RelayedBodyCase{"SizedManyBuffers", 9 * 1024 * 1024 + 3, false},
                      RelayedBodyCase{"ChunkedOneUnderTheLimit", kRelayLimit - 1, true},
                      RelayedBodyCase{"ChunkedOneOverTheLimit", kRelayLimit + 1, true},
                      RelayedBodyCase{"ChunkedManyBuffers", 3 * 1024 * 1024 + 5, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// An origin that promises more body than it sends and closes: the client sees a cut body (no
// clean end), and the exchange is recorded as failed with what did arrive counted and kept.
TEST_F(EngineTest, SizedBodyCutShortByTheOriginFailsTheExchange) {
  const std::string body = pattern(150000);
  asio::io_context origin_io;
  tcp::acceptor acceptor(origin_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto origin_port = acceptor.local_endpoint().port();
  std::thread origin([&] {
    boost::system::error_code ec;
    tcp::socket socket(origin_io);
    acceptor.accept(socket, ec);
    if (ec) return;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    const std::string reply =
        "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 200000\r\n\r\n" + body;
    asio::write(socket, asio::buffer(reply), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  });
  start_engine();

  auto result = curl({"http://127.0.0.1:" + std::to_string(origin_port) + "/cut"});
  origin.join();
  EXPECT_NE(result.exit_code, 0) << "the client must not take a cut body for a whole one";
  EXPECT_TRUE(received_body() == body) << received_body().size() << " bytes arrived";

  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].state, ExchangeState::Failed);
  ASSERT_TRUE(exchanges[0].error);
  EXPECT_NE(exchanges[0].error->find("partial message"), std::string::npos) << *exchanges[0].error;
  EXPECT_EQ(exchanges[0].sizes.download_bytes, body.size());
  EXPECT_EQ(stored_body(exchanges[0].response->body), body);
}

TEST_F(EngineTest, MetadataOnlyStoresNoBodyFiles) {
  settings_.capture.metadata_only = true;
  Upstream upstream([](const auto&) { return Upstream::Reply{fixed_response("some body")}; });
  start_engine();

  auto result = curl({"--data-binary", "request body", upstream.url("/meta")});
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(received_body(), "some body");
  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].state, ExchangeState::Completed);
  EXPECT_FALSE(exchanges[0].request.body);
  EXPECT_FALSE(exchanges[0].response->body);
  EXPECT_EQ(exchanges[0].sizes.upload_bytes, 12u);
  EXPECT_EQ(exchanges[0].sizes.download_bytes, 9u);
}

// Excluded hosts are forwarded but never recorded, also when their upstream fails.
TEST_F(EngineTest, ExcludedHostIsForwardedButNeverRecorded) {
  settings_.capture.excluded_hosts = {"127.0.0.1"};
  Upstream upstream([](const auto&) { return Upstream::Reply{fixed_response("private")}; });
  start_engine();

  auto ok = curl({upstream.url("/secret")});
  EXPECT_EQ(ok.out, "200");
  EXPECT_EQ(received_body(), "private");
  auto failed =
      curl({"http://127.0.0.1:" + std::to_string(test_support::free_listen_port()) + "/down"});
  EXPECT_EQ(failed.out, "502");

  std::this_thread::sleep_for(300ms);
  bool announced = false;
  receiver_->try_receive([&](boost::system::error_code, common::Uuid) { announced = true; });
  EXPECT_FALSE(announced);
  EXPECT_EQ(session_exchange_count(), 0u);
}

// A client that connects and sends nothing is closed after the idle time-out, so its permit is
// free again for the next client.
TEST_F(EngineTest, SilentClientIsClosedAfterTheIdleTimeout) {
  settings_.proxy.idle_timeout_secs = 1;
  settings_.proxy.max_connections = 1;
  Upstream upstream([](const auto&) { return Upstream::Reply{fixed_response("ok")}; });
  start_engine();

  asio::io_context io;
  tcp::socket silent(io);
  silent.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  char byte = 0;
  boost::system::error_code ec;
  asio::read(silent, asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);

  auto result = curl({"--max-time", "10", upstream.url("/after")});
  EXPECT_EQ(result.out, "200");
}

// A connection with work keeps its permit: the next client waits for it. Once it is only
// waiting for its next request, it is closed to make room.
TEST_F(EngineTest, SecondClientWaitsForTheOnlyPermitWhileItIsBusy) {
  settings_.proxy.max_connections = 1;
  settings_.proxy.idle_timeout_secs = 30;
  Upstream upstream([](const Upstream::Request& request) {
    const auto delay = request.target() == "/slow" ? 4000ms : 0ms;
    return Upstream::Reply{fixed_response("ok"), delay};
  });
  start_engine();

  asio::io_context io;
  tcp::socket first(io);
  first.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  const std::string slow =
      "GET " + upstream.url("/slow") + " HTTP/1.1\r\nHost: " + upstream.authority() + "\r\n\r\n";
  asio::write(first, asio::buffer(slow));
  for (int i = 0; i < 500 && upstream.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(upstream.requests().size(), 1u);

  auto blocked = curl({"--max-time", "2", upstream.url("/blocked")});
  EXPECT_NE(blocked.exit_code, 0);
  EXPECT_EQ(upstream.requests().size(), 1u);
  EXPECT_LE(engine_->status().active_connections, 1u);

  // The first client has its answer and keeps its connection open, idle.
  std::string answer;
  boost::system::error_code ec;
  while (!ec && !answer.ends_with("\r\n\r\nok")) {
    char piece[512];
    const auto n = first.read_some(asio::buffer(piece), ec);
    answer.append(piece, n);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  auto served = curl({"--max-time", "10", upstream.url("/served")});
  EXPECT_EQ(served.out, "200");
}

TEST_F(EngineTest, ShutdownDropsOpenConnectionsAndEndsTheSession) {
  settings_.proxy.idle_timeout_secs = 60;
  start_engine();
  asio::io_context io;
  tcp::socket open_client(io);
  open_client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  for (int i = 0; i < 200 && engine_->status().active_connections == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const auto session = engine_->session_id();
  const auto before = std::chrono::steady_clock::now();
  stop_engine();
  // The drain allows five seconds; a dropped connection ends well inside them.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5500ms);
  char byte = 0;
  boost::system::error_code ec;
  asio::read(open_client, asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
  auto sessions = storage_->list_sessions(10);
  ASSERT_TRUE(sessions);
  ASSERT_FALSE(sessions->empty());
  EXPECT_EQ(sessions->front().id, session);
  EXPECT_TRUE(sessions->front().ended_at);
}

// Installs a log sink for one test and puts the previous one back.
class SinkGuard {
 public:
  explicit SinkGuard(std::shared_ptr<common::log::Sink> sink)
      : previous_(common::log::set_sink(std::move(sink))) {}
  ~SinkGuard() { common::log::set_sink(previous_); }
  SinkGuard(const SinkGuard&) = delete;
  SinkGuard& operator=(const SinkGuard&) = delete;

 private:
  std::shared_ptr<common::log::Sink> previous_;
};

// Holds the store's write lock from another connection, as a long reader-writer elsewhere would:
// every save of the engine waits behind it (and fails after the store's five-second busy wait).
class StoreLock {
 public:
  explicit StoreLock(const traffic_storage::Storage& storage) {
    auto connection = storage.connection();
    if (!connection) return;
    if (!(*connection)->exec("BEGIN IMMEDIATE")) return;
    connection_.emplace(std::move(*connection));
  }
  ~StoreLock() { release(); }
  bool held() const { return connection_.has_value(); }
  void release() {
    if (!connection_) return;
    (void)(**connection_).exec("COMMIT");
    connection_.reset();
  }

 private:
  std::optional<traffic_storage::PooledConnection> connection_;
};

// Recording runs beside the request: a client is answered while no row can be written yet, an
// exchange is announced only once its row is committed, and its final row follows the pending one.
TEST_F(EngineTest, ClientIsAnsweredWhileTheStoreWaitsAndTheFinalRowFollows) {
  const std::string body = "answered before any row\n";
  Upstream upstream([&](const auto&) { return Upstream::Reply{fixed_response(body)}; });
  start_engine();
  StoreLock lock(*storage_);
  ASSERT_TRUE(lock.held());

  auto result = curl({upstream.url("/busy")});
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "200");
  EXPECT_EQ(received_body(), body);
  bool announced = false;
  receiver_->try_receive([&](boost::system::error_code, common::Uuid) { announced = true; });
  EXPECT_FALSE(announced) << "an exchange was announced before its row could be committed";

  lock.release();
  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].state, ExchangeState::Completed);
  ASSERT_TRUE(exchanges[0].response);
  EXPECT_EQ(stored_body(exchanges[0].response->body), body);
}

// A pending row that cannot be written takes the whole exchange with it: the client is still
// served, and neither a final row nor a body file is left pointing at nothing.
TEST_F(EngineTest, FailedPendingSaveLeavesNothingHalfRecorded) {
  Upstream upstream([](const Upstream::Request& request) {
    return Upstream::Reply{fixed_response("echo " + request.body())};
  });
  auto log = std::make_shared<common::log::MemorySink>(common::log::Level::Warn);
  const SinkGuard sink(log);
  start_engine();
  StoreLock lock(*storage_);
  ASSERT_TRUE(lock.held());

  auto result = curl({"--data-binary", "request body", upstream.url("/lost")});
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "200");
  EXPECT_EQ(received_body(), "echo request body");
  // The pending save runs beside the request and fails once the store's busy wait is over, however
  // late a loaded machine starts that wait; its exchange's tasks end with it.
  constexpr std::string_view kFailed = "failed to persist pending exchange";
  for (int i = 0; i < 3000 && !log->contains(kFailed); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(log->contains(kFailed));
  lock.release();
  const auto& tasks = *engine_->shared()->capture_tasks;
  for (int i = 0; i < 6000 && tasks.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tasks.load(), 0u);

  EXPECT_EQ(session_exchange_count(), 0u);
  std::size_t files = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(storage_->paths().bodies)) {
    if (entry.is_regular_file()) ++files;
  }
  EXPECT_EQ(files, 0u);
  bool announced = false;
  receiver_->try_receive([&](boost::system::error_code, common::Uuid) { announced = true; });
  EXPECT_FALSE(announced);
}

// Saves still waiting when shutdown starts are part of the drain: once it returns, every served
// exchange has its final row.
TEST_F(EngineTest, ShutdownWritesEveryFinalRowOfServedExchanges) {
  Upstream upstream([](const auto&) { return Upstream::Reply{fixed_response("x")}; });
  start_engine();
  StoreLock lock(*storage_);
  ASSERT_TRUE(lock.held());

  constexpr std::size_t kRequests = 8;
  std::vector<std::string> args{"curl", "-s", "-S", "-x", proxy(), "-w", "%{http_code}\n"};
  for (std::size_t i = 0; i < kRequests; ++i) {
    args.insert(args.end(), {"-o", "/dev/null", upstream.url("/drain/" + std::to_string(i))});
  }
  auto result = run_command(args);
  ASSERT_EQ(result.exit_code, 0);
  std::string expected;
  for (std::size_t i = 0; i < kRequests; ++i) expected += "200\n";
  EXPECT_EQ(result.out, expected);

  lock.release();
  const auto before = std::chrono::steady_clock::now();
  stop_engine();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5500ms);
  const auto exchanges = test_support::finished_exchanges(*receiver_, *storage_, kRequests, 1s);
  ASSERT_EQ(exchanges.size(), kRequests);
  for (const auto& exchange : exchanges) EXPECT_EQ(exchange.state, ExchangeState::Completed);
}

// Mocked responses straight from the engine's shared state: what the client gets and what is
// recorded must agree, also when the plan cannot be served.
struct MockCase {
  const char* name;
  std::uint16_t status;
  std::string content_type;
  std::vector<std::string> excluded_hosts;
  // Empty: served. Otherwise the error's display text, and nothing may be recorded.
  std::string error;
};

class MockTest : public EngineTest, public ::testing::WithParamInterface<MockCase> {};

asio::awaitable<std::optional<std::expected<proxy_core::OutgoingResponse, proxy_core::ProxyError>>>
mock(traffic_model::TrafficExchange exchange, proxy_core::MockPlan plan,
     std::shared_ptr<proxy_core::EngineShared> shared) {
  co_return co_await proxy_core::respond_with_mock(std::move(exchange), std::move(plan),
                                                   std::move(shared));
}

TEST_P(MockTest, RecordsWhatItServes) {
  const auto& param = GetParam();
  settings_.capture.excluded_hosts = param.excluded_hosts;
  start_engine();
  auto record = proxy_core::build_request_record(
      "GET", "http://api.test/mocked", proxy_core::HttpVersion::Http11, "api.test", 80, "http", {});
  auto exchange = traffic_model::TrafficExchange::create(engine_->session_id(), 1,
                                                         std::move(record), common::Timestamp{});
  const auto id = exchange.id;
  proxy_core::MockPlan plan{"Mock rule",
                            std::nullopt,
                            param.status,
                            {{"X-A", "1"}, {"x-a", "2"}, {"Content-Length", "99"}},
                            param.content_type,
                            "{\"mocked\":true}",
                            std::chrono::milliseconds(0)};
  auto served =
      *asio::co_spawn(executor(), mock(std::move(exchange), std::move(plan), engine_->shared()),
                      asio::use_future)
           .get();
  const bool recorded_expected = param.error.empty() && param.excluded_hosts.empty();
  if (!param.error.empty()) {
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().to_string(), param.error);
  } else {
    ASSERT_TRUE(served) << served.error().to_string();
    EXPECT_EQ(served->status, param.status);
    EXPECT_EQ(served->body, "{\"mocked\":true}");
    const auto values = served->headers.values("x-a");
    EXPECT_EQ(std::vector<std::string>(values.begin(), values.end()),
              (std::vector<std::string>{"1", "2"}));
    EXPECT_FALSE(served->headers.first("content-length"));
  }
  if (!recorded_expected) {
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(storage_->get_exchange(id)) << "nothing is recorded";
    return;
  }
  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  const auto& saved = exchanges[0];
  EXPECT_EQ(saved.state, ExchangeState::Completed);
  ASSERT_TRUE(saved.response);
  EXPECT_EQ(saved.response->status, param.status);
  EXPECT_EQ(header(saved.response->headers, "x-a"), "1");
  EXPECT_EQ(stored_body(saved.response->body), "{\"mocked\":true}");
}

INSTANTIATE_TEST_SUITE_P(
    Plans, MockTest,
    ::testing::Values(
        MockCase{"Served", 418, "application/json", {}, ""},
        MockCase{"ExcludedHostIsServedButNotRecorded", 200, "application/json", {"api.test"}, ""},
        MockCase{"InformationalStatusIsNoFinalAnswer",
                 101,
                 "application/json",
                 {},
                 "internal proxy error: rule returned an invalid status code"},
        MockCase{"StatusOutOfRange",
                 1000,
                 "application/json",
                 {},
                 "internal proxy error: rule returned an invalid status code"},
        MockCase{"UnsendableContentTypeRecordsNothing",
                 200,
                 "text/plain\r\nx-injected: 1",
                 {},
                 "internal proxy error: mock response build failed: invalid content type header "
                 "value"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(EngineRunner, PrintsItsAddressAndExitsCleanlyOnSigterm) {
  const auto root =
      std::filesystem::temp_directory_path() / ("tamberlow-runner-" + std::to_string(getpid()));
  const auto settings = root.string() + "-settings.json";
  std::ofstream(settings) << R"({"proxy":{"listenHost":"127.0.0.1"}})";
  const auto [pid, line] = test_support::spawn_reading_first_line(
      {ENGINE_RUNNER_PATH, "--data-root", root.string(), "--settings", settings, "--port", "0"});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
  EXPECT_NE(line, "listening on 127.0.0.1:0");
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // A port in use is a start failure.
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto in_use = run_command({ENGINE_RUNNER_PATH, "--data-root", root.string(), "--settings",
                             settings, "--port", std::to_string(taken.local_endpoint().port())});
  EXPECT_EQ(in_use.exit_code, 1);
  EXPECT_EQ(in_use.out, "");

  std::ofstream(settings) << R"({"proxy":{"listenPort":"not a number"}})";
  auto bad =
      run_command({ENGINE_RUNNER_PATH, "--data-root", root.string(), "--settings", settings});
  EXPECT_EQ(bad.exit_code, 1);
  std::filesystem::remove_all(root);
  std::filesystem::remove(settings);
}

}  // namespace
