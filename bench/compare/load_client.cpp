// compare_load: a keep-alive load client for the comparison suite, for what wrk and h2load cannot
// do: HTTP/1.1 and HTTP/2 inside CONNECT tunnels with TLS, and bulk downloads measured over a
// fixed window.
//
//   compare_load --connect HOST:PORT --target HOST:PORT --mode MODE [--proto h1|h2] [--path P]
//                [--connections N] [--threads T] [--duration SECS] [--requests N] [--ca FILE]
//                [--sni NAME]
//
// MODE is one of
//   plain        HTTP/1.1 in origin form straight to the origin at --connect
//   plain-proxy  HTTP/1.1 in absolute form to the proxy at --connect
//   tls          TLS straight to the origin (h1 or h2 by ALPN)
//   connect-tls  CONNECT to the proxy at --connect, then TLS to --target inside the tunnel
// Each connection sends one request at a time and reuses the connection until the window ends or
// --requests have been sent in all. The window is a hard bound: whatever is still in flight at its
// end is abandoned. The peer certificate is verified against --ca for --sni (default: the target
// host; an IP literal is checked against the certificate's IP addresses and sent as no SNI). One
// JSON line goes to standard output.

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

enum class Mode { Plain, PlainProxy, Tls, ConnectTls };
enum class Proto { H1, H2 };

struct Options {
  std::string connect_host;
  std::string connect_port;
  std::string target;  // host:port
  std::string target_host;
  Mode mode = Mode::Plain;
  Proto proto = Proto::H1;
  std::string path = "/";
  int connections = 1;
  int threads = 1;
  double duration = 10;
  std::uint64_t requests = 0;  // 0: no cap
  std::string ca_file;
  std::string server_name;  // sent as SNI and verified; the target host by default
};

// Counters of one thread; only that thread writes them while it runs.
struct ThreadStats {
  std::uint64_t completed = 0;
  std::uint64_t errors = 0;
  std::uint64_t bytes = 0;
  std::uint64_t reconnects = 0;  // responses that closed their connection
  std::vector<std::uint32_t> latencies_us;
};

struct Shared {
  const Options* options = nullptr;
  ssl::context* tls = nullptr;
  std::atomic<std::uint64_t> issued{0};
  Clock::time_point deadline;

  // Claims the right to send one more request.
  bool claim() {
    if (Clock::now() >= deadline) return false;
    if (options->requests == 0) {
      issued.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    return issued.fetch_add(1, std::memory_order_relaxed) < options->requests;
  }
  bool finished() const {
    return Clock::now() >= deadline ||
           (options->requests != 0 && issued.load(std::memory_order_relaxed) >= options->requests);
  }
};

bool split_host_port(const std::string& text, std::string& host, std::string& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return true;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::uint32_t micros_since(Clock::time_point start) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

enum class Outcome { Failed, Reusable, Closing };

// Reads one HTTP/1.1 response, counting body bytes as they arrive. A complete response that ends
// its connection still counts; the caller then opens a new one.
template <typename Stream>
asio::awaitable<Outcome> read_response(Stream& stream, boost::beast::flat_buffer& buffer,
                                       ThreadStats& stats) {
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kToken);
  if (hec) co_return Outcome::Failed;
  const Outcome ok = parser.get().result_int() >= 400 ? Outcome::Failed
                     : parser.keep_alive()            ? Outcome::Reusable
                                                      : Outcome::Closing;
  thread_local std::vector<char> chunk(1024 * 1024);
  if (const auto length = parser.content_length()) {
    // A sized body bypasses the parser: straight from the socket, no copy through it.
    std::uint64_t remaining = *length;
    const auto buffered = std::min<std::uint64_t>(buffer.size(), remaining);
    buffer.consume(buffered);
    stats.bytes += buffered;
    remaining -= buffered;
    while (remaining > 0) {
      const auto want = std::min<std::uint64_t>(chunk.size(), remaining);
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk.data(), want), kToken);
      if (ec) co_return Outcome::Failed;
      stats.bytes += n;
      remaining -= n;
    }
    co_return ok;
  }
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kToken);
    stats.bytes += chunk.size() - parser.get().body().size;
    if (ec && ec != http::error::need_buffer) co_return Outcome::Failed;
  }
  co_return ok;
}

template <typename Stream>
asio::awaitable<void> run_h1(Stream& stream, Shared& shared, ThreadStats& stats) {
  const Options& options = *shared.options;
  const std::string target =
      options.mode == Mode::PlainProxy ? "http://" + options.target + options.path : options.path;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + options.target +
                              "\r\nUser-Agent: compare_load\r\n\r\n";
  boost::beast::flat_buffer buffer;
  while (shared.claim()) {
    const auto start = Clock::now();
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(request), kToken);
    if (wec) {
      ++stats.errors;
      co_return;
    }
    const Outcome outcome = co_await read_response(stream, buffer, stats);
    if (outcome == Outcome::Failed) {
      ++stats.errors;
      co_return;
    }
    stats.latencies_us.push_back(micros_since(start));
    ++stats.completed;
    if (outcome == Outcome::Closing) {
      ++stats.reconnects;
      co_return;
    }
  }
}

// One HTTP/2 client session over a stream; requests go one at a time.
struct H2State {
  ThreadStats* stats = nullptr;
  bool stream_done = false;
  bool failed = false;
  int status = 0;
};

int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  auto* state = static_cast<H2State*>(user);
  if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
    state->status = std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
  }
  return 0;
}

int on_data(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t len,
            void* user) {
  static_cast<H2State*>(user)->stats->bytes += len;
  return 0;
}

int on_close(nghttp2_session*, std::int32_t, std::uint32_t error_code, void* user) {
  auto* state = static_cast<H2State*>(user);
  state->stream_done = true;
  if (error_code != NGHTTP2_NO_ERROR) state->failed = true;
  return 0;
}

struct SessionFree {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};

template <typename Stream>
asio::awaitable<bool> h2_flush(Stream& stream, nghttp2_session* session, std::string& out) {
  out.clear();
  for (;;) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session, &data);
    if (n < 0) co_return false;
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  if (out.empty()) co_return true;
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(out), kToken);
  co_return !ec;
}

template <typename Stream>
asio::awaitable<void> run_h2(Stream& stream, Shared& shared, ThreadStats& stats) {
  const Options& options = *shared.options;
  H2State state;
  state.stats = &stats;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
  nghttp2_session* raw = nullptr;
  nghttp2_session_client_new(&raw, callbacks, &state);
  nghttp2_session_callbacks_del(callbacks);
  std::unique_ptr<nghttp2_session, SessionFree> session(raw);
  nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, nullptr, 0);

  auto header = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv request[] = {header(":method", "GET"), header(":scheme", "https"),
                                header(":authority", options.target), header(":path", options.path),
                                header("user-agent", "compare_load")};
  std::string out;
  std::vector<std::uint8_t> in(64 * 1024);
  while (shared.claim()) {
    const auto start = Clock::now();
    state.stream_done = false;
    state.failed = false;
    state.status = 0;
    if (nghttp2_submit_request(raw, nullptr, request, std::size(request), nullptr, nullptr) < 0) {
      ++stats.errors;
      co_return;
    }
    while (!state.stream_done) {
      if (!co_await h2_flush(stream, raw, out)) {
        ++stats.errors;
        co_return;
      }
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(in), kToken);
      if (ec || nghttp2_session_mem_recv(raw, in.data(), n) < 0) {
        ++stats.errors;
        co_return;
      }
    }
    if (state.failed || state.status == 0 || state.status >= 400) {
      ++stats.errors;
      co_return;
    }
    stats.latencies_us.push_back(micros_since(start));
    ++stats.completed;
  }
}

// Opens the CONNECT tunnel; the proxy's reply must be a 2xx with nothing after its header.
asio::awaitable<bool> open_tunnel(tcp::socket& socket, const Options& options) {
  const std::string request =
      "CONNECT " + options.target + " HTTP/1.1\r\nHost: " + options.target + "\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), kToken);
  if (wec) co_return false;
  std::string reply;
  auto [rec, header_size] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(reply), "\r\n\r\n", kToken);
  if (rec || reply.size() != header_size) co_return false;
  co_return reply.rfind("HTTP/1.1 2", 0) == 0 || reply.rfind("HTTP/1.0 2", 0) == 0;
}

asio::awaitable<bool> start_tls(ssl::stream<tcp::socket>& stream, const Options& options) {
  SSL* handle = stream.native_handle();
  if (is_ip_literal(options.server_name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), options.server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(handle, options.server_name.c_str());
    SSL_set1_host(handle, options.server_name.c_str());
  }
  static constexpr unsigned char kH2[] = {2, 'h', '2'};
  static constexpr unsigned char kH1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (options.proto == Proto::H2) {
    SSL_set_alpn_protos(handle, kH2, sizeof kH2);
  } else {
    SSL_set_alpn_protos(handle, kH1, sizeof kH1);
  }
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kToken);
  if (ec) co_return false;
  const unsigned char* alpn = nullptr;
  unsigned int alpn_size = 0;
  SSL_get0_alpn_selected(handle, &alpn, &alpn_size);
  const std::string_view chosen(reinterpret_cast<const char*>(alpn), alpn_size);
  co_return options.proto == Proto::H2 ? chosen == "h2" : chosen != "h2";
}

// One connection after another until the window ends; a failed connection is replaced.
asio::awaitable<void> connection_loop(Shared& shared, ThreadStats& stats) {
  const Options& options = *shared.options;
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(options.connect_host, options.connect_port, kToken);
  if (rec) {
    ++stats.errors;
    co_return;
  }
  while (!shared.finished()) {
    tcp::socket socket(executor);
    auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, kToken);
    bool ok = !cec;
    if (ok) socket.set_option(tcp::no_delay(true));
    if (ok && (options.mode == Mode::Plain || options.mode == Mode::PlainProxy)) {
      co_await run_h1(socket, shared, stats);
      continue;
    }
    if (ok && options.mode == Mode::ConnectTls) ok = co_await open_tunnel(socket, options);
    if (ok) {
      ssl::stream<tcp::socket> stream(std::move(socket), *shared.tls);
      ok = co_await start_tls(stream, options);
      if (ok && options.proto == Proto::H2) co_await run_h2(stream, shared, stats);
      if (ok && options.proto == Proto::H1) co_await run_h1(stream, shared, stats);
    }
    if (!ok) {
      ++stats.errors;
      asio::steady_timer pause(executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(kToken);
    }
  }
}

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "compare_load: " << why
            << "\nusage: compare_load --connect HOST:PORT --target HOST:PORT --mode "
               "plain|plain-proxy|tls|connect-tls [--proto h1|h2] [--path P] [--connections N] "
               "[--threads T] [--duration SECS] [--requests N] [--ca FILE]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  std::string connect;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) usage("missing value for " + arg);
    const std::string value = argv[++i];
    try {
      if (arg == "--connect") {
        connect = value;
      } else if (arg == "--target") {
        options.target = value;
      } else if (arg == "--mode") {
        if (value == "plain")
          options.mode = Mode::Plain;
        else if (value == "plain-proxy")
          options.mode = Mode::PlainProxy;
        else if (value == "tls")
          options.mode = Mode::Tls;
        else if (value == "connect-tls")
          options.mode = Mode::ConnectTls;
        else
          usage("unknown mode " + value);
      } else if (arg == "--proto") {
        if (value == "h1")
          options.proto = Proto::H1;
        else if (value == "h2")
          options.proto = Proto::H2;
        else
          usage("unknown protocol " + value);
      } else if (arg == "--path") {
        options.path = value;
      } else if (arg == "--connections") {
        options.connections = std::stoi(value);
      } else if (arg == "--threads") {
        options.threads = std::stoi(value);
      } else if (arg == "--duration") {
        options.duration = std::stod(value);
      } else if (arg == "--requests") {
        options.requests = std::stoull(value);
      } else if (arg == "--ca") {
        options.ca_file = value;
      } else if (arg == "--sni") {
        options.server_name = value;
      } else {
        usage("unknown option " + arg);
      }
    } catch (const std::exception&) {
      usage("invalid value for " + arg);
    }
  }
  if (!split_host_port(connect, options.connect_host, options.connect_port)) {
    usage("--connect needs HOST:PORT");
  }
  std::string target_port;
  if (!split_host_port(options.target, options.target_host, target_port)) {
    usage("--target needs HOST:PORT");
  }
  if (options.server_name.empty()) options.server_name = options.target_host;
  const bool tls = options.mode == Mode::Tls || options.mode == Mode::ConnectTls;
  if (options.proto == Proto::H2 && !tls) usage("h2 needs a TLS mode");
  if (tls && options.ca_file.empty()) usage("TLS modes need --ca");
  if (options.connections < 1 || options.threads < 1 || options.duration <= 0) {
    usage("connections, threads and duration must be positive");
  }
  options.threads = std::min(options.threads, options.connections);
  return options;
}

double percentile_ms(const std::vector<std::uint32_t>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
  return sorted[index] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  ssl::context tls(ssl::context::tls_client);
  tls.set_verify_mode(ssl::verify_peer);
  if (!options.ca_file.empty()) {
    boost::system::error_code ec;
    tls.load_verify_file(options.ca_file, ec);
    if (ec) usage("cannot read " + options.ca_file + ": " + ec.message());
  }

  Shared shared;
  shared.options = &options;
  shared.tls = &tls;
  const auto window =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.duration));
  const auto start = Clock::now();
  shared.deadline = start + window;

  std::vector<ThreadStats> stats(static_cast<std::size_t>(options.threads));
  std::vector<Clock::time_point> ended(stats.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < options.threads; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context io(1);
      auto& mine = stats[static_cast<std::size_t>(t)];
      for (int c = t; c < options.connections; c += options.threads) {
        asio::co_spawn(io, connection_loop(shared, mine), asio::detached);
      }
      // The window bounds every wait; coroutines still waiting then are dropped with the context.
      io.run_until(shared.deadline);
      ended[static_cast<std::size_t>(t)] = std::min(Clock::now(), shared.deadline);
    });
  }
  for (auto& thread : threads) thread.join();

  ThreadStats total;
  for (auto& one : stats) {
    total.completed += one.completed;
    total.errors += one.errors;
    total.bytes += one.bytes;
    total.reconnects += one.reconnects;
    total.latencies_us.insert(total.latencies_us.end(), one.latencies_us.begin(),
                              one.latencies_us.end());
  }
  std::sort(total.latencies_us.begin(), total.latencies_us.end());
  const auto last = *std::max_element(ended.begin(), ended.end());
  const double seconds = std::chrono::duration<double>(last - start).count();
  std::uint64_t sent = shared.issued.load();
  if (options.requests != 0) sent = std::min(sent, options.requests);
  std::printf(
      "{\"completed\":%llu,\"sent\":%llu,\"errors\":%llu,\"closed\":%llu,\"bytes\":%llu,"
      "\"seconds\":%.3f,\"rps\":%.1f,\"mbps\":%.2f,\"p50_ms\":%.3f,\"p99_ms\":%.3f}\n",
      static_cast<unsigned long long>(total.completed), static_cast<unsigned long long>(sent),
      static_cast<unsigned long long>(total.errors),
      static_cast<unsigned long long>(total.reconnects),
      static_cast<unsigned long long>(total.bytes), seconds, total.completed / seconds,
      total.bytes / seconds / 1e6, percentile_ms(total.latencies_us, 0.50),
      percentile_ms(total.latencies_us, 0.99));
  return 0;
}
