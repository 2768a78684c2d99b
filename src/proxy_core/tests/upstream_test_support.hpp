#pragma once

// Test peers for the upstream client: a CA made in memory, and a small HTTP/1.1 origin (plain or
// TLS) on a loopback port of its own thread that counts what it sees.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tamberlow/proxy_core/upstream.hpp"
#include "test_support/ports.hpp"

namespace tamberlow::proxy_core::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

inline std::string sha256_hex(const EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_MD_CTX_copy_ex(copy.get(), ctx);
  EVP_DigestFinal_ex(copy.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// A running SHA-256.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void update(std::string_view bytes) {
    EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  std::string hex() const { return sha256_hex(ctx_.get()); }
  std::uint64_t size() const { return size_; }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  std::uint64_t size_ = 0;
};

// Deterministic filler: byte i is i mod 251.
// Waits until the nginx process `pid` holds its listening sockets: nginx writes its pid file only
// once it has bound them, and exits when a port was taken (after its own retries). A connect to
// the port would not tell: whoever took the port meanwhile answers it too. False when nginx
// exited or `limit` passed first; the caller then stops it and tries another port.
inline bool nginx_listening(pid_t pid, const std::filesystem::path& pid_file,
                            std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    pid_t written = 0;
    if (std::ifstream(pid_file) >> written && written == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline std::string pattern_chunk(std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((offset + i) % 251);
  return out;
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};

inline std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

inline std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

inline std::vector<std::uint8_t> to_der(X509* cert) {
  unsigned char* data = nullptr;
  const int size = i2d_X509(cert, &data);
  std::vector<std::uint8_t> out(data, data + size);
  OPENSSL_free(data);
  return out;
}

struct Leaf {
  std::string cert_pem;
  std::string key_pem;
};

// A root CA with P-256 keys, valid from an hour ago for two days.
class TestCa {
 public:
  // Self-signed, or signed by `issuer` as an intermediate.
  explicit TestCa(const std::string& name = "Tamberlow Test Root", const TestCa* issuer = nullptr) {
    key_.reset(EVP_EC_gen("P-256"));
    cert_.reset(X509_new());
    X509_set_version(cert_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), next_serial());
    set_name(X509_get_subject_name(cert_.get()), name);
    X509* signer = issuer ? issuer->cert_.get() : cert_.get();
    X509_set_issuer_name(cert_.get(), X509_get_subject_name(signer));
    set_validity(cert_.get());
    X509_set_pubkey(cert_.get(), key_.get());
    add_ext(cert_.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert_.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
    if (issuer) add_ext(cert_.get(), signer, NID_authority_key_identifier, "keyid");
    X509_sign(cert_.get(), issuer ? issuer->key_.get() : key_.get(), EVP_sha256());
  }

  std::vector<std::uint8_t> der() const { return to_der(cert_.get()); }
  std::string pem() const { return to_pem(cert_.get()); }

  // A server certificate; `san` is an OpenSSL list such as "DNS:a.test,IP:127.0.0.1", empty for
  // none.
  Leaf issue(const std::string& san, const std::string& common_name = "upstream leaf") const {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, CertFree> cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), next_serial());
    set_name(X509_get_subject_name(cert.get()), common_name);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get()));
    set_validity(cert.get());
    X509_set_pubkey(cert.get(), key.get());
    add_ext(cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), cert_.get(), NID_authority_key_identifier, "keyid");
    if (!san.empty()) add_ext(cert.get(), cert_.get(), NID_subject_alt_name, san);
    X509_sign(cert.get(), key_.get(), EVP_sha256());
    return Leaf{to_pem(cert.get()) + to_pem(cert_.get()), key_pem(key.get())};
  }

 private:
  static long next_serial() {
    static std::atomic<long> serial{1000};
    return ++serial;
  }
  static void set_name(X509_NAME* name, const std::string& cn) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }
  static void set_validity(X509* cert) {
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600);
  }
  static void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("bad extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::unique_ptr<X509, CertFree> cert_;
};

inline std::string digest_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  Digest digest;
  std::vector<char> piece(1 << 16);
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    digest.update({piece.data(), static_cast<std::size_t>(in.gcount())});
  }
  return std::to_string(digest.size()) + " " + digest.hex();
}

// Debian's nginx on a loopback port of its own, plain or TLS (TLS also offering h2 by ALPN), in a
// directory of its own that goes with it. Routes:
//   GET /hello     the file "hello"
//   POST /upload   keeps the body in a file and answers that file's path
class NginxOrigin {
 public:
  struct Options {
    std::optional<Leaf> tls;
  };
  // One access log line.
  struct Logged {
    // nginx's serial number of the connection that carried the request.
    std::uint64_t connection = 0;
    unsigned status = 0;
    std::uint64_t request_length = 0;
  };

  explicit NginxOrigin(Options options) : options_(std::move(options)) {
    char dir_template[] = "/tmp/tamberlow-nginx-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) throw std::runtime_error("nginx test directory");
    dir_ = dir_template;
    std::filesystem::create_directories(dir_ / "www");
    write(dir_ / "www" / "hello", "hello");
    if (options_.tls) {
      write(dir_ / "leaf.pem", options_.tls->cert_pem);
      write(dir_ / "leaf.key", options_.tls->key_pem);
    }
    // nginx cannot report a port it chose: take a free one and try again if it was lost.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt)
      start(test_support::free_listen_port());
    if (pid_ <= 0) throw std::runtime_error("nginx did not start: " + read(dir_ / "error.log"));
  }

  ~NginxOrigin() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::uint16_t port() const { return port_; }
  const char* scheme() const { return options_.tls ? "https" : "http"; }

  // nginx logs a request once it has ended on its side, which over HTTP/2 may come after the
  // client has read the whole response: wait a little for `at_least` lines.
  std::vector<Logged> access_log(std::size_t at_least = 0) const {
    std::vector<Logged> lines;
    for (int attempt = 0; attempt < 200; ++attempt) {
      lines.clear();
      std::ifstream in(dir_ / "access.log");
      Logged line;
      while (in >> line.connection >> line.status >> line.request_length) lines.push_back(line);
      if (lines.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }

 private:
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::string config(std::uint16_t port) const {
    const std::string d = dir_.string();
    std::string listen = "listen 127.0.0.1:" + std::to_string(port);
    std::string tls;
    if (options_.tls) {
      listen += " ssl http2";
      tls = "ssl_certificate " + d + "/leaf.pem; ssl_certificate_key " + d + "/leaf.key;";
    }
    return "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n"
           "daemon off; master_process off; worker_processes 1;\n"
           "pid " +
           d + "/nginx.pid; error_log " + d +
           "/error.log info;\n"
           "events { worker_connections 256; }\n"
           "http {\n"
           "  log_format counts '$connection $status $request_length';\n"
           "  access_log " +
           d +
           "/access.log counts;\n"
           "  client_body_temp_path " +
           d + "/body; proxy_temp_path " + d +
           "/proxy;\n"
           "  fastcgi_temp_path " +
           d + "/fastcgi; uwsgi_temp_path " + d +
           "/uwsgi;\n"
           "  scgi_temp_path " +
           d +
           "/scgi;\n"
           "  server {\n"
           "    " +
           listen + "; " + tls +
           "\n"
           "    root " +
           d +
           "/www;\n"
           "    location = /upload {\n"
           "      client_max_body_size 0; client_body_in_file_only on;\n"
           "      echo_read_request_body; echo -n $request_body_file;\n"
           "    }\n"
           "  }\n"
           "}\n";
  }

  void start(std::uint16_t port) {
    write(dir_ / "nginx.conf", config(port));
    const std::string d = dir_.string();
    const std::string conf = d + "/nginx.conf";
    const std::string log = d + "/error.log";
    std::vector<std::string> args = {"nginx", "-p", d, "-c", conf, "-e", log};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "nginx", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot run nginx");
    if (nginx_listening(pid, dir_ / "nginx.pid")) {
      pid_ = pid;
      port_ = port;
      return;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  Options options_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// `openssl s_server -www` on a loopback port it reports, limited to the TLS version `protocol`
// ("-tls1_1", "-tls1_2", "-tls1_3"); it answers any request with a status page.
class OpensslServer {
 public:
  OpensslServer(const Leaf& leaf, const std::string& protocol) {
    char dir_template[] = "/tmp/tamberlow-s-server-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) throw std::runtime_error("s_server test directory");
    dir_ = dir_template;
    std::ofstream(dir_ / "leaf.pem", std::ios::binary) << leaf.cert_pem;
    std::ofstream(dir_ / "leaf.key", std::ios::binary) << leaf.key_pem;
    const std::string output = (dir_ / "out.txt").string();
    // Line buffering makes the ACCEPT line reach the file when it is printed.
    std::vector<std::string> args = {
        "stdbuf", "-oL", "openssl", "s_server", "-accept", "127.0.0.1:0", protocol,
        // Security level 0 lets the old versions be offered at all.
        "-cipher", "DEFAULT:@SECLEVEL=0", "-cert", (dir_ / "leaf.pem").string(), "-key",
        (dir_ / "leaf.key").string(), "-www"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawnp(&pid_, "stdbuf", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot run openssl s_server");
    // It prints "ACCEPT 127.0.0.1:<port>" once it listens, after a line of its own.
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.empty() && std::chrono::steady_clock::now() < until) {
      std::ifstream in(output);
      for (std::string read; std::getline(in, read);) {
        if (read.starts_with("ACCEPT") && !in.eof()) line = read;  // a whole line
      }
      if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto colon = line.rfind(':');
    if (colon == std::string::npos) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
      throw std::runtime_error("openssl s_server did not start");
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
  }

  ~OpensslServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::uint16_t port() const { return port_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// An HTTP/1.1 origin on its own thread. Routes:
//   GET|HEAD /hello      "hello"
//   POST /digest         answers "<size> <sha256>" of the body, read as it streams
//   GET /bytes/<n>       n pattern bytes, streamed with a content-length
//   GET /hold            answers only once `hold_until` requests are waiting at once
class TestOrigin {
 public:
  struct Options {
    std::optional<Leaf> tls;
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    std::size_t hold_until = 0;
    // A request that does not parse is answered 400, as real servers do, unless this is set.
    bool close_on_bad_request = false;
    // A slow reader: for `slow_for` after each request head, the body is read at no more than
    // `read_rate` bytes per second. `receive_buffer` (bytes, 0 for the system's) keeps the
    // kernel from taking the body in for it.
    std::chrono::milliseconds slow_for{0};
    std::uint64_t read_rate = 0;
    int receive_buffer = 0;
  };

  explicit TestOrigin(Options options)
      : options_(std::move(options)),
        acceptor_(io_, {asio::ip::make_address(options_.address), options_.port}),
        tls_context_(asio::ssl::context::tls_server) {
    if (options_.tls) {
      tls_context_.use_certificate_chain(asio::buffer(options_.tls->cert_pem));
      tls_context_.use_private_key(asio::buffer(options_.tls->key_pem), asio::ssl::context::pem);
      SSL_CTX_set_alpn_select_cb(tls_context_.native_handle(), &TestOrigin::on_alpn, this);
    }
    if (options_.receive_buffer > 0) {
      acceptor_.set_option(asio::socket_base::receive_buffer_size(options_.receive_buffer));
    }
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~TestOrigin() {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      io_.stop();
    });
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t connections() const { return connections_.load(); }
  // Connections that carried a request. A stranger on a busy machine (another test's connect to
  // a port it believed free) is accepted too, but sends none.
  std::size_t serving_connections() const { return serving_connections_.load(); }
  std::optional<std::chrono::steady_clock::time_point> first_accept() const {
    std::lock_guard lock(mutex_);
    return first_accept_;
  }
  std::size_t requests() const { return requests_.load(); }
  // The ALPN lists offered to the TLS server (in wire form); it selects none.
  std::vector<std::string> alpn_offers() const {
    std::lock_guard lock(mutex_);
    return alpn_offers_;
  }
  std::vector<std::string> sni_seen() const {
    std::lock_guard lock(mutex_);
    return sni_seen_;
  }
  std::string base() const {
    const auto host = options_.address.find(':') != std::string::npos ? "[" + options_.address + "]"
                                                                      : options_.address;
    return std::string(options_.tls ? "https" : "http") + "://" + host + ":" +
           std::to_string(port());
  }

 private:
  static int on_alpn(SSL*, const unsigned char**, unsigned char*, const unsigned char* in,
                     unsigned inlen, void* arg) {
    auto* self = static_cast<TestOrigin*>(arg);
    std::lock_guard lock(self->mutex_);
    self->alpn_offers_.emplace_back(reinterpret_cast<const char*>(in), inlen);
    return SSL_TLSEXT_ERR_NOACK;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lock(mutex_);
        if (!first_accept_) first_accept_ = std::chrono::steady_clock::now();
      }
      ++connections_;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    if (options_.tls) {
      asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls_context_);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                  asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (const char* name =
              SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) {
        std::lock_guard lock(mutex_);
        sni_seen_.emplace_back(name);
      }
      co_await serve_on(stream);
    } else {
      co_await serve_on(socket);
    }
  }

  template <class Stream>
  asio::awaitable<void> serve_on(Stream& stream) {
    beast::flat_buffer buffer;
    std::size_t requests_on_connection = 0;
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      parser.body_limit(boost::none);
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser,
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && !options_.close_on_bad_request) {
        static constexpr std::string_view kBadRequest =
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(kBadRequest),
                                   asio::as_tuple(asio::use_awaitable));
      }
      if (ec) co_return;
      if (requests_on_connection++ == 0) ++serving_connections_;
      ++requests_;
      Digest digest;
      std::vector<char> chunk(64 * 1024);
      asio::steady_timer pause(co_await asio::this_coro::executor);
      const auto body_start = std::chrono::steady_clock::now();
      while (!parser.is_done()) {
        if (std::chrono::steady_clock::now() < body_start + options_.slow_for) {
          pause.expires_at(body_start + std::chrono::microseconds(digest.size() * 1'000'000 /
                                                                  options_.read_rate));
          co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        // Room for a whole chunk: left at the size of the head, each read takes a few hundred
        // bytes.
        buffer.reserve(chunk.size());
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        auto [rec, rn] = co_await http::async_read_some(stream, buffer, parser,
                                                        asio::as_tuple(asio::use_awaitable));
        if (rec == http::error::need_buffer) rec = {};
        if (rec) co_return;
        digest.update({chunk.data(), chunk.size() - parser.get().body().size});
      }
      const auto& request = parser.get();
      const std::string target(request.target());
      if (target == "/hold") {
        {
          std::lock_guard lock(mutex_);
          ++held_;
        }
        asio::steady_timer poll(co_await asio::this_coro::executor);
        for (;;) {
          {
            std::lock_guard guard(mutex_);
            if (held_ >= options_.hold_until) break;
          }
          poll.expires_after(std::chrono::milliseconds(5));
          co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
        }
      }
      if (target.starts_with("/bytes/")) {
        const std::uint64_t size = std::stoull(target.substr(7));
        http::response<http::buffer_body> response{http::status::ok, 11};
        response.content_length(size);
        response.keep_alive(request.keep_alive());
        http::response_serializer<http::buffer_body> serializer{response};
        response.body().data = nullptr;
        response.body().more = true;
        auto [hec, hn] = co_await http::async_write_header(stream, serializer,
                                                           asio::as_tuple(asio::use_awaitable));
        if (hec) co_return;
        std::uint64_t sent = 0;
        while (sent < size) {
          const auto piece = pattern_chunk(sent, std::min<std::uint64_t>(size - sent, 64 * 1024));
          response.body().data = const_cast<char*>(piece.data());
          response.body().size = piece.size();
          response.body().more = true;
          auto [wec, wn] =
              co_await http::async_write(stream, serializer, asio::as_tuple(asio::use_awaitable));
          if (wec && wec != http::error::need_buffer) co_return;
          sent += piece.size();
        }
        response.body().data = nullptr;
        response.body().more = false;
        auto [fec, fn] =
            co_await http::async_write(stream, serializer, asio::as_tuple(asio::use_awaitable));
        if (fec) co_return;
      } else {
        http::response<http::string_body> response{http::status::ok, 11};
        if (target == "/digest") {
          response.body() = std::to_string(digest.size()) + " " + digest.hex();
        } else if (target == "/hello" || target == "/hold") {
          response.body() = target == "/hello" ? "hello" : "held";
        } else {
          response.result(http::status::not_found);
        }
        response.set(http::field::content_type, "text/plain");
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        if (request.method() == http::verb::head) {
          http::response_serializer<http::string_body> serializer{response};
          auto [wec, wn] = co_await http::async_write_header(stream, serializer,
                                                             asio::as_tuple(asio::use_awaitable));
          if (wec) co_return;
        } else {
          auto [wec, wn] =
              co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
          if (wec) co_return;
        }
      }
      if (!request.keep_alive()) co_return;
    }
  }

  Options options_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ssl::context tls_context_;
  std::thread thread_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> serving_connections_{0};
  std::atomic<std::size_t> requests_{0};
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::optional<std::chrono::steady_clock::time_point> first_accept_;
  std::vector<std::string> alpn_offers_;
  std::vector<std::string> sni_seen_;
};

// A listener whose accept queue is full and never drained: connects to it hang on loopback.
class Blackhole {
 public:
  explicit Blackhole(const std::string& address) {
    const bool v6 = address.find(':') != std::string::npos;
    listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    fill(address, 0, storage, length);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(listener_, 0) != 0) {
      throw std::runtime_error("blackhole listener");
    }
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&storage), &length);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    // Fill the queue until a connect no longer completes.
    for (int i = 0; i < 16; ++i) {
      int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      sockaddr_storage target{};
      fill(address, port_, target, length);
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), length);
      pollfd waiting{fd, POLLOUT, 0};
      if (::poll(&waiting, 1, 200) == 0) break;
    }
  }
  ~Blackhole() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  static void fill(const std::string& address, std::uint16_t port, sockaddr_storage& storage,
                   socklen_t& length) {
    if (address.find(':') != std::string::npos) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
      length = sizeof(sockaddr_in6);
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
      in4->sin_family = AF_INET;
      in4->sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &in4->sin_addr);
      length = sizeof(sockaddr_in);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// A plain GET of `uri`.
inline UpstreamRequest get(std::string uri) {
  UpstreamRequest request;
  request.uri = std::move(uri);
  return request;
}

// Writes `size` pattern bytes into a streamed request body, then ends it.
inline Awaitable<void> feed_pattern(std::shared_ptr<RequestBodyChannel> channel,
                                    std::uint64_t size) {
  for (std::uint64_t sent = 0; sent < size;) {
    auto piece = pattern_chunk(sent, std::min<std::uint64_t>(size - sent, 64 * 1024));
    sent += piece.size();
    if (!co_await channel->write(std::move(piece))) co_return;
  }
  co_await channel->finish();
}

}  // namespace tamberlow::proxy_core::testing
