#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "tamberlow/tls_interceptor/ca.hpp"
#include "tamberlow/tls_interceptor/server_config.hpp"

namespace {

using tamberlow::tls_interceptor::CertificateAuthority;
using tamberlow::tls_interceptor::TlsServerConfig;

// One CA in a temporary folder for the whole run.
struct BenchCa {
  BenchCa() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tamberlow-ca-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    auto loaded = CertificateAuthority::load_or_create(folder);
    if (!loaded) throw std::runtime_error(loaded.error().message());
    ca.emplace(*loaded);
    auto made = ca->server_config();
    if (!made) throw std::runtime_error(made.error().message());
    config = *made;
  }
  ~BenchCa() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::filesystem::path folder;
  std::optional<CertificateAuthority> ca;
  std::shared_ptr<const TlsServerConfig> config;
};

BenchCa& bench_ca() {
  static BenchCa instance;
  return instance;
}

void BM_LeafMintColdCache(benchmark::State& state) {
  auto& ca = *bench_ca().ca;
  // Shared by every run and repetition, so no host is ever asked for twice.
  static size_t n = 0;
  for (auto _ : state) {
    // A host never asked for before: always a miss, so a key generation and a signature.
    auto key = ca.certified_key_for("cold" + std::to_string(n++) + ".bench.test");
    if (!key) state.SkipWithError(key.error().message().c_str());
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LeafMintColdCache)->Unit(benchmark::kMicrosecond);

// Drives both ends of one handshake over a non-blocking socketpair until both are done.
bool run_handshake(SSL_CTX* client_ctx, SSL_CTX* server_ctx) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return false;
  SSL* client = SSL_new(client_ctx);
  SSL* server = SSL_new(server_ctx);
  SSL_set_fd(client, fds[0]);
  SSL_set_fd(server, fds[1]);
  SSL_set_tlsext_host_name(client, "example.com");
  (void)tamberlow::tls_interceptor::set_fallback_host(server, "example.com");
  static const unsigned char kAlpn[] = "\x02h2\x08http/1.1";
  SSL_set_alpn_protos(client, kAlpn, sizeof kAlpn - 1);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);

  bool client_done = false;
  bool server_done = false;
  bool failed = false;
  for (int round = 0; round < 64 && !(client_done && server_done) && !failed; ++round) {
    for (auto [ssl, done] : {std::pair{client, &client_done}, std::pair{server, &server_done}}) {
      if (*done) continue;
      int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        *done = true;
      } else {
        int error = SSL_get_error(ssl, rc);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) failed = true;
      }
    }
  }
  SSL_free(client);
  SSL_free(server);
  ::close(fds[0]);
  ::close(fds[1]);
  return client_done && server_done && !failed;
}

void BM_HandshakeWarmCache(benchmark::State& state) {
  auto& bench = bench_ca();
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  int version = static_cast<int>(state.range(0));
  SSL_CTX_set_min_proto_version(client_ctx, version);
  SSL_CTX_set_max_proto_version(client_ctx, version);
  // No session resumption: every iteration is a full handshake.
  SSL_CTX_set_session_cache_mode(client_ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX* server_ctx = bench.config->native_handle();
  if (!bench.ca->certified_key_for("example.com")) state.SkipWithError("leaf not minted");
  for (auto _ : state) {
    if (!run_handshake(client_ctx, server_ctx)) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  SSL_CTX_free(client_ctx);
}
BENCHMARK(BM_HandshakeWarmCache)
    ->Arg(TLS1_3_VERSION)
    ->Arg(TLS1_2_VERSION)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
