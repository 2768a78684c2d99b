// The Android HTTP relay in front of the engine, against the engine alone: curl downloads a
// large file from a local nginx through each path (best of --runs): straight from nginx, through
// the engine as a plain proxy, through a CONNECT tunnel of the engine (the engine's side of a
// relayed connection) and through the relay. Then --idle connections are opened straight to the
// engine, each a CONNECT tunnel carrying one answered request, and --idle more through the relay,
// each after the same request, all held open; the process's resident memory and the allocator's
// bytes in use are read before, between and after. The relays' own cost is what the relayed
// connections add beyond the engine's tunnels. A warm-up round of both kinds, closed again, goes
// first unless --warm-up 0. Engine and relays run in this process, on loopback only; keep --idle
// under the engine's connection limit, or it closes idle connections to make room.
//
//   android_relay_bench [--mib 1024] [--runs 3] [--idle 100] [--warm-up 1]

#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "tamberlow/android_bridge/bridge.hpp"
#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/tls_interceptor/ca.hpp"
#include "tamberlow/traffic_storage/paths.hpp"
#include "tamberlow/traffic_storage/storage.hpp"
#include "test_support/engine.hpp"
#include "test_support/ports.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tamberlow;

long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The bytes the allocator has handed out and not taken back, across its arenas: unlike the
// resident size it does not hide what a later phase allocates in memory an earlier one freed.
long heap_kib() {
  const auto info = ::mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// nginx on a loopback port serving `big` (a sparse file of `mib` MiB) from a folder of its own.
struct Nginx {
  fs::path dir;
  std::uint16_t port = test_support::free_listen_port();
  pid_t pid = -1;

  explicit Nginx(std::uint64_t mib) {
    char dir_template[] = "/tmp/tamberlow-relay-bench-XXXXXX";
    dir = ::mkdtemp(dir_template);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(dir / "www");
    fs::create_directories(dir / "tmp");
    { std::ofstream(dir / "www" / "big"); }
    fs::resize_file(dir / "www" / "big", mib * 1024 * 1024);
    { std::ofstream(dir / "www" / "small") << "ok"; }
    const auto d = dir.string();
    std::ofstream(dir / "nginx.conf") << fmt::format(
        "worker_processes 2; daemon off; pid {0}/nginx.pid; error_log {0}/error.log warn;\n"
        "events {{ worker_connections 4096; }}\n"
        "http {{ access_log off; keepalive_timeout 300s; client_body_temp_path {0}/tmp;\n"
        "  proxy_temp_path {0}/tmp; fastcgi_temp_path {0}/tmp; uwsgi_temp_path {0}/tmp;\n"
        "  scgi_temp_path {0}/tmp; server {{ listen 127.0.0.1:{1}; root {0}/www; }} }}\n",
        d, port);
    pid = ::fork();
    if (pid == 0) {
      ::execlp("nginx", "nginx", "-p", d.c_str(), "-c", "nginx.conf", nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      asio::io_context io;
      asio::ip::tcp::socket probe(io);
      boost::system::error_code ec;
      probe.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("nginx did not start");
  }
  ~Nginx() {
    ::kill(pid, SIGQUIT);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
  }
};

// curl's average download speed in bytes per second, or a negative value when it failed.
double download(const std::string& options, const std::string& url) {
  const std::string line =
      "curl -sS --noproxy '' -o /dev/null -w '%{speed_download} %{size_download}' " + options +
      " '" + url + "'";
  std::FILE* out = ::popen(line.c_str(), "r");
  if (out == nullptr) return -1;
  double speed = -1, size = 0;
  if (std::fscanf(out, "%lf %lf", &speed, &size) != 2) speed = -1;
  return ::pclose(out) == 0 ? speed : -1;
}

asio::awaitable<std::expected<android_bridge::AndroidRelayPorts, std::string>> start_bridge(
    std::shared_ptr<android_bridge::AndroidBridge> bridge, platform::ProxyEndpoint endpoint) {
  co_return co_await bridge->start(std::move(endpoint));
}
asio::awaitable<bool> stop_bridge(std::shared_ptr<android_bridge::AndroidBridge> bridge) {
  co_await bridge->stop();
  co_return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  int runs = 3;
  int idle = 100;
  bool warm_up = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--mib") mib = std::stoull(argv[i + 1]);
    if (name == "--runs") runs = std::stoi(argv[i + 1]);
    if (name == "--idle") idle = std::stoi(argv[i + 1]);
    if (name == "--warm-up") warm_up = std::stoi(argv[i + 1]) != 0;
  }
  Nginx nginx(mib);
  const auto root = fs::temp_directory_path() / fmt::format("tamberlow-relay-bench-{}", ::getpid());
  auto storage = traffic_storage::Storage::open(traffic_storage::DataPaths::make(root));
  if (!storage) {
    std::cerr << storage.error().to_string() << "\n";
    return 1;
  }
  auto ca = tls_interceptor::CertificateAuthority::load_or_create(root / "ca");
  if (!ca) return 1;

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency() / 2); ++i)
    threads.emplace_back([&io] { io.run(); });

  std::optional<proxy_core::ProxyEngine> engine;
  proxy_core::EngineStartArgs args;
  args.settings = shared_types::AppSettings::defaults();
  args.storage = *storage;
  args.exchange_events = std::make_shared<proxy_core::ExchangeBroadcast>();
  args.certificate_authority = *ca;
  args.listen_port = 0;
  auto port = test_support::start_into(engine, io.get_executor(), std::move(args));
  if (!port) {
    std::cerr << port.error().to_string() << "\n";
    return 1;
  }
  auto bridge = std::make_shared<android_bridge::AndroidBridge>(io.get_executor());
  auto ports =
      asio::co_spawn(io, start_bridge(bridge, {"127.0.0.1", *port}), asio::use_future).get();
  if (!ports) {
    std::cerr << ports.error() << "\n";
    return 1;
  }

  const std::string target = fmt::format("http://127.0.0.1:{}/big", nginx.port);
  const std::string via_engine = fmt::format("-x http://127.0.0.1:{}", *port);
  const std::string via_tunnel = fmt::format("-p -x http://127.0.0.1:{}", *port);
  const std::string via_relay =
      fmt::format("--connect-to 127.0.0.1:{}:127.0.0.1:{}", nginx.port, ports->http_port);
  double best_direct = -1, best_tunnel = -1, best_relay = -1, best_origin = -1;
  for (int run = 0; run < runs; ++run) {
    best_origin = std::max(best_origin, download("", target));
    best_direct = std::max(best_direct, download(via_engine, target));
    best_tunnel = std::max(best_tunnel, download(via_tunnel, target));
    best_relay = std::max(best_relay, download(via_relay, target));
  }
  const auto mbps = [](double bytes_per_second) { return bytes_per_second / 1e6; };
  std::cout << fmt::format(
      "{{\"mib\":{},\"runs\":{},\"origin_mb_s\":{:.0f},\"engine_mb_s\":{:.0f},"
      "\"engine_tunnel_mb_s\":{:.0f},\"relay_mb_s\":{:.0f},\"relay_vs_engine\":{:.2f},"
      "\"relay_vs_engine_tunnel\":{:.2f}}}\n",
      mib, runs, mbps(best_origin), mbps(best_direct), mbps(best_tunnel), mbps(best_relay),
      best_direct > 0 ? best_relay / best_direct : 0.0,
      best_tunnel > 0 ? best_relay / best_tunnel : 0.0);

  // Idle connections: one answered request each, then held open; first straight through CONNECT
  // tunnels of the engine, then as many through the relay while the first stay open.
  const std::string request = fmt::format(
      "GET /small HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: bench\r\n\r\n", nginx.port);
  const std::string connect =
      fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", nginx.port);
  asio::io_context client_io;
  std::vector<asio::ip::tcp::socket> held;
  int answered = 0;
  auto open_idle = [&](std::uint16_t to, bool tunnel) {
    for (int i = 0; i < idle; ++i) {
      asio::ip::tcp::socket socket(client_io);
      boost::system::error_code ec;
      socket.connect({asio::ip::make_address("127.0.0.1"), to}, ec);
      if (ec) continue;
      asio::streambuf reply;
      if (tunnel) {
        asio::write(socket, asio::buffer(connect), ec);
        if (!ec) asio::read_until(socket, reply, "\r\n\r\n", ec);
        reply.consume(reply.size());
      }
      if (!ec) asio::write(socket, asio::buffer(request), ec);
      if (!ec) asio::read_until(socket, reply, "\r\n\r\nok", ec);
      if (!ec) ++answered;
      held.push_back(std::move(socket));
    }
  };
  struct Memory {
    long rss = 0, heap = 0;
  };
  const auto settled = [] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return Memory{rss_kib(), heap_kib()};
  };
  // A first round of both kinds, closed again, so that what grows once (the store's caches, the
  // allocator's arenas) is not charged to the first kind measured.
  // Resident figures are only meaningful without it (--warm-up 0): later phases then reuse memory.
  if (warm_up) {
    open_idle(*port, true);
    open_idle(ports->http_port, false);
    held.clear();
    answered = 0;
  }
  const Memory before = settled();
  open_idle(*port, true);
  const Memory between = settled();
  open_idle(ports->http_port, false);
  const Memory after = settled();
  const auto in_mib = [](long kib) { return double(kib) / 1024.0; };
  const auto own_kib = [&](long Memory::*field) {
    return idle > 0
               ? double((after.*field - between.*field) - (between.*field - before.*field)) / idle
               : 0.0;
  };
  std::cout << fmt::format(
      "{{\"idle_per_kind\":{},\"answered\":{},\"rss_before_mib\":{:.1f},"
      "\"rss_engine_tunnels_add_mib\":{:.2f},\"rss_relayed_add_mib\":{:.2f},"
      "\"heap_engine_tunnels_add_mib\":{:.2f},\"heap_relayed_add_mib\":{:.2f},"
      "\"relays_own_rss_mib\":{:.2f},\"relays_own_heap_mib\":{:.2f},"
      "\"relay_own_heap_per_connection_kib\":{:.1f}}}\n",
      idle, answered, in_mib(before.rss), in_mib(between.rss - before.rss),
      in_mib(after.rss - between.rss), in_mib(between.heap - before.heap),
      in_mib(after.heap - between.heap), own_kib(&Memory::rss) * idle / 1024.0,
      own_kib(&Memory::heap) * idle / 1024.0, own_kib(&Memory::heap));
  held.clear();

  asio::co_spawn(io, stop_bridge(bridge), asio::use_future).get();
  test_support::stop_engine(engine, io.get_executor());
  work.reset();
  io.stop();
  for (auto& thread : threads) thread.join();
  fs::remove_all(root);
  return 0;
}
