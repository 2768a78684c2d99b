// WebSocket relay throughput through the engine in process: a Beast echo server, a Beast load
// client keeping a fixed window of 1 KiB messages in flight per connection, direct and through
// the proxy (CONNECT plain, wss intercepted), with capture on, the host excluded, or the frame
// store stalled. Each run through the proxy also gives the frames stored (and per second of the
// run) and the frames the engine logged as not recorded.
//
//   websocket_relay_bench [--seconds N] [--window N] [--connections N] [--only TEXT]
//
// --connections runs one count instead of 1 and 16; --only keeps the runs whose name contains
// TEXT, and their direct baselines (for a profile of one run).

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "measure.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/tls_interceptor/ca.hpp"
#include "tamberlow/traffic_storage/paths.hpp"
#include "tamberlow/traffic_storage/storage.hpp"
#include "tamberlow/traffic_storage/websocket.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace tamberlow;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMessageBytes = 1024;

enum class Route { Direct, Connect, Wss };

struct Run {
  const char* name;
  Route route;
  bool excluded = false;
  bool stalled = false;
  // The run whose messages per second this one is compared with.
  const char* baseline = nullptr;
};

// The frames the engine's "WebSocket frames not recorded" warnings count, from record `from` on.
std::uint64_t not_recorded(const common::log::MemorySink& log, std::size_t from) {
  const auto records = log.records();
  std::uint64_t frames = 0;
  for (std::size_t i = from; i < records.size(); ++i) {
    if (records[i].message != "WebSocket frames not recorded") continue;
    for (const auto& [name, value] : records[i].fields) {
      if (name == "frames") frames += std::stoull(value);
    }
  }
  return frames;
}

// Echoes every message, plain or over TLS.
class EchoServer {
 public:
  EchoServer(std::optional<asio::ssl::context>& tls) : tls_(tls), acceptor_(io_) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), kToken);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      if (tls_) {
        asio::co_spawn(socket.get_executor(), serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(socket.get_executor(), serve_plain(std::move(socket)), asio::detached);
      }
    }
  }
  template <typename Ws>
  static asio::awaitable<void> echo(Ws& ws) {
    auto [aec] = co_await ws.async_accept(kToken);
    if (aec) co_return;
    ws.binary(true);
    beast::flat_buffer buffer;
    for (;;) {
      auto [rec, n] = co_await ws.async_read(buffer, kToken);
      if (rec) co_return;
      auto [wec, w] = co_await ws.async_write(buffer.data(), kToken);
      if (wec) co_return;
      buffer.consume(buffer.size());
    }
  }
  asio::awaitable<void> serve_plain(tcp::socket socket) {
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    co_await echo(ws);
  }
  asio::awaitable<void> serve_tls(tcp::socket socket) {
    websocket::stream<asio::ssl::stream<beast::tcp_stream>> ws(std::move(socket), *tls_);
    auto [hec] =
        co_await beast::get_lowest_layer(ws).socket().async_wait(tcp::socket::wait_read, kToken);
    if (hec) co_return;
    auto [sec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, kToken);
    if (sec) co_return;
    co_await echo(ws);
  }

  std::optional<asio::ssl::context>& tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

struct Totals {
  std::atomic<std::uint64_t> echoed{0};
  std::atomic<bool> failed{false};
};

// One connection's load: the window of messages in flight, until the deadline.
template <typename Ws>
asio::awaitable<void> load(Ws& ws, std::size_t window, std::chrono::steady_clock::time_point end,
                           Totals& totals) {
  ws.binary(true);
  const std::string message(kMessageBytes, 'm');
  std::size_t in_flight = 0;
  beast::flat_buffer buffer;
  // One writer ahead of the reads, the window bounding how far.
  while (in_flight < window) {
    auto [wec, n] = co_await ws.async_write(asio::buffer(message), kToken);
    if (wec) {
      totals.failed = true;
      co_return;
    }
    ++in_flight;
  }
  while (in_flight > 0) {
    auto [rec, n] = co_await ws.async_read(buffer, kToken);
    if (rec) {
      totals.failed = true;
      co_return;
    }
    buffer.consume(buffer.size());
    --in_flight;
    totals.echoed.fetch_add(1, std::memory_order_relaxed);
    if (std::chrono::steady_clock::now() < end) {
      auto [wec, w] = co_await ws.async_write(asio::buffer(message), kToken);
      if (wec) {
        totals.failed = true;
        co_return;
      }
      ++in_flight;
    }
  }
  co_await ws.async_close(websocket::close_code::normal, kToken);
}

asio::awaitable<bool> connect_through(tcp::socket& socket, std::uint16_t proxy,
                                      const std::string& authority) {
  auto [cec] = co_await socket.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy), kToken);
  if (cec) co_return false;
  const std::string request =
      "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(request), kToken);
  std::string head;
  // Byte by byte, so nothing of the tunnel's own bytes is read here.
  while (head.find("\r\n\r\n") == std::string::npos) {
    char c = 0;
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(&c, 1), kToken);
    if (rec) co_return false;
    head.push_back(c);
  }
  co_return head.starts_with("HTTP/1.1 200");
}

asio::awaitable<void> client(Route route, std::uint16_t server, std::uint16_t proxy,
                             asio::ssl::context& trust, std::size_t window,
                             std::chrono::steady_clock::time_point end, Totals& totals) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  const std::string host = route == Route::Wss ? "localhost" : "127.0.0.1";
  const std::string authority = host + ":" + std::to_string(server);
  // No proxy port: straight to the server.
  if (route == Route::Direct || proxy == 0) {
    auto [cec] = co_await socket.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), server), kToken);
    if (cec) totals.failed = true;
  } else if (!co_await connect_through(socket, proxy, authority)) {
    totals.failed = true;
  }
  if (totals.failed) co_return;
  socket.set_option(tcp::no_delay(true));
  if (route == Route::Wss) {
    websocket::stream<asio::ssl::stream<beast::tcp_stream>> ws(beast::tcp_stream(std::move(socket)),
                                                               trust);
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str());
    ws.next_layer().set_verify_mode(asio::ssl::verify_peer);
    auto [sec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kToken);
    if (sec) {
      totals.failed = true;
      co_return;
    }
    auto [hec] = co_await ws.async_handshake(authority, "/bench", kToken);
    if (hec) {
      totals.failed = true;
      co_return;
    }
    co_await load(ws, window, end, totals);
  } else {
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    auto [hec] = co_await ws.async_handshake(authority, "/bench", kToken);
    if (hec) {
      totals.failed = true;
      co_return;
    }
    co_await load(ws, window, end, totals);
  }
}

using bench::cpu_seconds;

std::uint64_t peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// Holds every frame store until the run is over.
class Stall {
 public:
  void hold() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  std::size_t window = 16;
  std::vector<std::size_t> counts{1, 16};
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--seconds") seconds = std::stod(argv[i + 1]);
    if (arg == "--window") window = std::stoul(argv[i + 1]);
    if (arg == "--connections") counts = {std::stoul(argv[i + 1])};
    if (arg == "--only") only = argv[i + 1];
  }
  const auto root = std::filesystem::temp_directory_path() /
                    fmt::format("tamberlow-websocket-bench-{}", getpid());
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  auto ca = tls_interceptor::CertificateAuthority::load_or_create(root / "ca");
  auto server_ca = tls_interceptor::CertificateAuthority::load_or_create(root / "server-ca");
  if (!ca || !server_ca) return 1;
  auto leaf = server_ca->issue_certificate("localhost");
  if (!leaf) return 1;
  std::ofstream(root / "server-ca.pem") << server_ca->certificate_pem();

  std::optional<asio::ssl::context> server_tls;
  std::optional<asio::ssl::context> no_tls;
  server_tls.emplace(asio::ssl::context::tls_server);
  server_tls->use_certificate_chain(asio::buffer(leaf->certificate_pem));
  server_tls->use_private_key(asio::buffer(leaf->private_key_pem), asio::ssl::context::pem);
  EchoServer plain(no_tls);
  EchoServer secure(server_tls);
  asio::ssl::context trust(asio::ssl::context::tls_client);
  trust.add_certificate_authority(asio::buffer(ca->certificate_pem()));
  asio::ssl::context direct_trust(asio::ssl::context::tls_client);
  direct_trust.add_certificate_authority(asio::buffer(server_ca->certificate_pem()));

  asio::io_context control;
  auto guard = asio::make_work_guard(control);
  std::thread control_thread([&] { control.run(); });

  const Run runs[] = {
      {"direct", Route::Direct},
      {"CONNECT ws, capture on", Route::Connect, false, false, "direct"},
      {"CONNECT ws, host excluded", Route::Connect, true, false, "direct"},
      {"CONNECT ws, frame store stalled", Route::Connect, false, true, "direct"},
      {"direct wss", Route::Wss},
      {"wss intercepted, capture on", Route::Wss, false, false, "direct wss"},
      {"wss intercepted, host excluded", Route::Wss, true, false, "direct wss"},
  };
  auto log = std::make_shared<common::log::MemorySink>(common::log::Level::Warn);
  common::log::set_sink(log);
  fmt::print("{:<34} {:>5} {:>11} {:>7} {:>8} {:>10} {:>9} {:>13} {:>10} {:>11} {:>9}\n", "run",
             "conns", "messages/s", "MB/s", "direct", "relayed", "stored", "not recorded",
             "stored/s", "CPU µs/msg", "peak RSS");
  int run_index = 0;
  const auto chosen = [&](const Run& run) {
    if (only.empty() || std::string_view(run.name).find(only) != std::string_view::npos)
      return true;
    for (const Run& other : runs) {
      if (other.baseline && std::string_view(other.baseline) == run.name &&
          std::string_view(other.name).find(only) != std::string_view::npos) {
        return true;
      }
    }
    return false;
  };
  for (const std::size_t connections : counts) {
    std::vector<std::pair<std::string, double>> rates;
    for (const Run& run : runs) {
      if (!chosen(run)) continue;
      const bool direct_tls = std::string_view(run.name) == "direct wss";
      const bool through_proxy = run.route != Route::Direct && !direct_tls;
      const auto data = root / fmt::format("run-{}", run_index++);
      auto storage = traffic_storage::Storage::open(traffic_storage::DataPaths::make(data));
      if (!storage) return 1;
      auto stall = std::make_shared<Stall>();
      std::optional<proxy_core::ProxyEngine> engine;
      std::uint16_t proxy_port = 0;
      if (through_proxy) {
        proxy_core::EngineStartArgs args;
        args.settings = shared_types::AppSettings::defaults();
        args.settings.tls.intercept_https = true;
        if (run.excluded) args.settings.capture.excluded_hosts = {"127.0.0.1", "localhost"};
        args.storage = *storage;
        args.certificate_authority = *ca;
        args.trust_bundle = root / "server-ca.pem";
        args.listen_port = 0;
        if (run.stalled) args.websocket_frame_seam = [stall] { stall->hold(); };
        auto started = asio::co_spawn(
                           control,
                           [&]() -> asio::awaitable<std::optional<proxy_core::ProxyEngine>> {
                             auto e = co_await proxy_core::ProxyEngine::start(
                                 control.get_executor(), std::move(args));
                             if (!e) co_return std::nullopt;
                             co_return std::move(*e);
                           },
                           asio::use_future)
                           .get();
        if (!started) return 1;
        engine.emplace(std::move(*started));
        const auto address = engine->status().listen_address;
        proxy_port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
      }
      const std::uint16_t server =
          run.route == Route::Wss || direct_tls ? secure.port() : plain.port();
      Totals totals;
      asio::io_context clients;
      const std::size_t log_from = log->records().size();
      const double cpu_before = cpu_seconds();
      const auto begin = std::chrono::steady_clock::now();
      const auto end = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(seconds));
      const Route route = direct_tls ? Route::Wss : run.route;
      for (std::size_t i = 0; i < connections; ++i) {
        asio::co_spawn(clients,
                       client(route, server, proxy_port, direct_tls ? direct_trust : trust, window,
                              end, totals),
                       asio::detached);
      }
      clients.run();
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      const double cpu = cpu_seconds() - cpu_before;
      std::uint64_t stored = 0;
      if (engine) {
        stall->open();
        asio::co_spawn(control, engine->shutdown(), asio::use_future).get();
        if (auto sessions = traffic_storage::list_websocket_sessions(*storage, std::nullopt, 500)) {
          for (const auto& s : *sessions) stored += s.frame_count;
        }
      }
      const std::uint64_t echoed = totals.echoed.load();
      const double rate = static_cast<double>(echoed) / elapsed;
      rates.emplace_back(run.name, rate);
      std::string against = "-";
      for (const auto& [name, baseline] : rates) {
        if (run.baseline && name == run.baseline && baseline > 0) {
          against = fmt::format("{:.0f}%", 100.0 * rate / baseline);
        }
      }
      // Each echoed message is one frame each way, and each connection closes with one Close
      // each way.
      const std::uint64_t relayed = through_proxy ? 2 * echoed + 2 * connections : 0;
      const bool captured = through_proxy && !run.excluded;
      fmt::print(
          "{:<34} {:>5} {:>11.0f} {:>7.1f} {:>8} {:>10} {:>9} {:>13} {:>10} {:>11.1f} {:>6} "
          "MiB{}\n",
          run.name, connections, rate, static_cast<double>(echoed * kMessageBytes) / 1e6 / elapsed,
          against, through_proxy ? std::to_string(relayed) : "-",
          captured ? std::to_string(stored) : "-",
          captured ? std::to_string(not_recorded(*log, log_from)) : "-",
          captured ? fmt::format("{:.0f}", static_cast<double>(stored) / elapsed) : "-",
          echoed > 0 ? 1e6 * cpu / static_cast<double>(echoed) : 0.0, peak_rss_kib() / 1024,
          totals.failed ? "  (a connection failed)" : "");
    }
  }
  guard.reset();
  control.stop();
  control_thread.join();
  std::filesystem::remove_all(root);
  return 0;
}
