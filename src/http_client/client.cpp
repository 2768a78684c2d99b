#include "tamberlow/http_client/client.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "tamberlow/common/one_shot.hpp"
#include "tamberlow/proxy_core/target.hpp"
#include "tamberlow/proxy_core/tls_context_policy.hpp"
#include "tamberlow/proxy_core/uri.hpp"

namespace tamberlow::http_client {
namespace {

using Clock = std::chrono::steady_clock;
using Result = std::expected<Response, SendError>;

constexpr std::string_view kShutDown = "the client was shut down";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_tls_code(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// The class of a libcurl code, so that a TLS failure says "tls" whatever OpenSSL's own words
// are ("wrong version number" names neither TLS nor a certificate).
std::string_view code_class(CURLcode code) {
  if (is_tls_code(code)) return "tls";
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "resolve";
    case CURLE_COULDNT_CONNECT:
      return "connect";
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout";
    case CURLE_SEND_ERROR:
      return "send";
    case CURLE_RECV_ERROR:
      return "receive";
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_TOO_MANY_REDIRECTS:
      return "protocol";
    default:
      return "client";
  }
}

proxy_core::HttpVersion version_of(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return proxy_core::HttpVersion::Http10;
    case CURL_HTTP_VERSION_2_0:
      return proxy_core::HttpVersion::Http2;
    case CURL_HTTP_VERSION_3:
      return proxy_core::HttpVersion::Http3;
    default:
      return proxy_core::HttpVersion::Http11;
  }
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

struct Client::Impl {
  struct Transfer {
    Impl* impl = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    Request request;
    BodySink sink;
    bool sink_stopped = false;
    // The head being read answers with a redirect that libcurl follows.
    bool head_has_location = false;
    // Without brackets; an IP literal is checked against IP SANs.
    std::string host;
    std::optional<boost::asio::ip::address> host_ip;
    Response response;
    bool head_done = false;
    bool capped = false;
    int blocked = 0;
    int opened = 0;
    std::string blocked_message;
    std::string tls_setup_error;
    Clock::time_point deadline;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::shared_ptr<common::OneShot<Result>> done = std::make_shared<common::OneShot<Result>>();

    ~Transfer() {
      if (easy != nullptr) curl_easy_cleanup(easy);
      curl_slist_free_all(header_list);
      curl_slist_free_all(resolve_list);
    }
  };

  proxy_core::TrustAnchors trust;
  ClientOptions options;
  CURLM* multi = nullptr;
  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> incoming;
  bool stopping = false;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;
  std::thread thread;
  std::once_flag stopped;

  Impl(proxy_core::TrustAnchors trust_anchors, ClientOptions client_options)
      : trust(std::move(trust_anchors)), options(std::move(client_options)) {
    global_init();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    thread = std::thread([this] { run(); });
  }

  ~Impl() {
    stop();
    curl_multi_cleanup(multi);
  }

  // Once: a second caller waits until the first has joined the thread.
  void stop() {
    std::call_once(stopped, [this] {
      {
        std::lock_guard lock(mutex);
        stopping = true;
      }
      curl_multi_wakeup(multi);
      thread.join();
    });
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // A new head: an interim 1xx head, or a redirect followed, before it is dropped.
      t->response.headers.clear();
      t->head_has_location = false;
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      const bool followed =
          t->request.max_redirects > 0 && t->head_has_location &&
          (code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
      if (!t->head_done && code >= 200 && !followed) {
        t->head_done = true;
        t->response.status = static_cast<unsigned>(code);
        if (!t->impl->options.total_timeout && !t->impl->options.stall_limit) {
          t->deadline = Clock::now() + t->impl->options.body_timeout;
        }
      }
    } else if (!t->head_done) {
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        if (colon == 8 && strncasecmp(line.data(), "location", 8) == 0) {
          t->head_has_location = true;
        }
        t->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                         std::string(trim_ows(line.substr(colon + 1))));
      }
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // The body of a redirect that is followed is not the response's.
    if (!t->head_done) return n;
    if (t->sink) {
      if (t->sink(t->response, std::string_view(data, n))) return n;
      t->sink_stopped = true;
      return 0;
    }
    const size_t limit = t->impl->options.body_limit;
    auto& body = t->response.body;
    const size_t take = std::min(n, limit - body.size());
    body.append(data, take);
    if (body.size() < limit) return n;
    // The cap: a short count stops the transfer, even when the body would have ended here.
    t->capped = true;
    t->response.truncated = true;
    return take == n ? 0 : take;
  }

  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    boost::asio::ip::address ip;
    uint16_t port = 0;
    if (address->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
      ip = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
      port = ntohs(in->sin_port);
    } else if (address->family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr),
                bytes.begin());
      ip = boost::asio::ip::address_v6(bytes, in6->sin6_scope_id);
      port = ntohs(in6->sin6_port);
    } else {
      return CURL_SOCKET_BAD;
    }
    // The guard sees the address actually connected to, so a name pointing at a metadata or
    // link-local address is refused before any packet leaves.
    const proxy_core::DestinationPolicy guard{.listen_port = 0};
    if (auto allowed = guard.validate_resolved(ip, port); !allowed) {
      ++t->blocked;
      t->blocked_message = allowed.error().to_string();
      return CURL_SOCKET_BAD;
    }
    ++t->opened;
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  static CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    if (auto applied = proxy_core::apply_client_tls_policy(ctx, t->impl->trust); !applied) {
      t->tls_setup_error = applied.error().detail();
      return CURLE_SSL_CERTPROBLEM;
    }
    // Names are checked against SANs only (the policy's flag); libcurl's own check would fall
    // back to the subject's common name.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    const int set = t->host_ip
                        ? X509_VERIFY_PARAM_set1_ip_asc(param, t->host.c_str())
                        : X509_VERIFY_PARAM_set1_host(param, t->host.c_str(), t->host.size());
    if (set != 1) {
      t->tls_setup_error = "tls: bad server name " + t->host;
      return CURLE_SSL_CERTPROBLEM;
    }
    return CURLE_OK;
  }

  std::expected<std::unique_ptr<Transfer>, SendError> prepare(Request request) {
    auto t = std::make_unique<Transfer>();
    t->impl = this;
    t->request = std::move(request);
    const auto parts = proxy_core::split_uri(t->request.url);
    const auto authority = parts && parts->authority
                               ? proxy_core::split_authority(*parts->authority)
                               : std::optional<proxy_core::AuthorityParts>();
    if (!authority || authority->host.empty()) {
      return std::unexpected(SendError{SendError::Kind::Failed, "protocol: the URL has no host"});
    }
    std::string_view host = authority->host;
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    t->host = std::string(host);
    t->host_ip = proxy_core::parse_ip_literal(t->host);

    CURL* easy = curl_easy_init();
    t->easy = easy;
    const auto& r = t->request;
    bool has_accept = false;
    bool has_expect = false;
    for (const auto& [name, value] : r.headers) {
      has_accept = has_accept || (name.size() == 6 && strncasecmp(name.c_str(), "accept", 6) == 0);
      has_expect = has_expect || (name.size() == 6 && strncasecmp(name.c_str(), "expect", 6) == 0);
      // libcurl drops "name:" with nothing after it; "name;" sends the header empty.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    // libcurl adds "Accept: */*" and, on larger bodies, "Expect: 100-continue" unless told not to.
    if (!has_accept) t->header_list = curl_slist_append(t->header_list, "Accept:");
    if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");
    for (const auto& entry : options.resolve_overrides) {
      t->resolve_list = curl_slist_append(t->resolve_list, entry.c_str());
    }

    curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (r.method == "HEAD") curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    if (!r.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);
    if (t->resolve_list != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, t->resolve_list);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, r.max_redirects > 0 ? 1L : 0L);
    if (r.max_redirects > 0) {
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, r.max_redirects);
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, r.https_only ? "https" : "http,https");
    }
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, r.https_only ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                         static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    if (options.stall_limit) {
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(options.stall_limit->count()));
    }
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options.max_idle_age.count()));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Impl::on_ssl_context);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, t.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer);
    return t;
  }

  static std::string describe(CURLcode code, const Transfer& t) {
    std::string text(code_class(code));
    text += ": ";
    text += curl_easy_strerror(code);
    const std::string_view detail =
        t.tls_setup_error.empty() ? std::string_view(t.error_buffer) : t.tls_setup_error;
    if (!detail.empty()) {
      text += ": ";
      text += detail;
    }
    return text;
  }

  void finish(CURL* easy, std::optional<CURLcode> code) {
    auto node = active.extract(easy);
    if (node.empty()) return;
    auto t = std::move(node.mapped());
    curl_multi_remove_handle(multi, easy);
    Result result;
    const unsigned status_after_head = t->head_done ? t->response.status : 0;
    if (!code) {
      result = std::unexpected(SendError{SendError::Kind::Timeout, {}, status_after_head});
    } else if (*code == CURLE_OK || (*code == CURLE_WRITE_ERROR && t->capped)) {
      long version = 0;
      curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
      t->response.version = version_of(version);
      if (!t->head_done) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        t->response.status = static_cast<unsigned>(status);
      }
      result = std::move(t->response);
    } else if (t->sink_stopped) {
      result = std::unexpected(SendError{SendError::Kind::BodyFailed,
                                         "the receiver stopped the transfer", status_after_head});
    } else if (t->blocked > 0 && t->opened == 0) {
      result = std::unexpected(SendError{SendError::Kind::Blocked, t->blocked_message});
    } else {
      result = std::unexpected(
          SendError{t->head_done ? SendError::Kind::BodyFailed : SendError::Kind::Failed,
                    describe(*code, *t), status_after_head});
    }
    t->done->send(std::move(result));
  }

  void run() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> added;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        added.swap(incoming);
      }
      for (auto& t : added) {
        CURL* easy = t->easy;
        active.emplace(easy, std::move(t));
        curl_multi_add_handle(multi, easy);
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
      }
      const auto now = Clock::now();
      auto nearest = now + std::chrono::seconds(1);
      std::vector<CURL*> expired;
      for (const auto& [easy, t] : active) {
        if (t->deadline <= now) {
          expired.push_back(easy);
        } else {
          nearest = std::min(nearest, t->deadline);
        }
      }
      for (CURL* easy : expired) finish(easy, std::nullopt);
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(nearest - Clock::now()).count() + 1;
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(wait, 0)), nullptr);
    }
    std::deque<std::unique_ptr<Transfer>> never_started;
    {
      std::lock_guard lock(mutex);
      never_started.swap(incoming);
    }
    for (auto& t : never_started) {
      t->done->send(std::unexpected(SendError{SendError::Kind::Failed, std::string(kShutDown)}));
    }
    while (!active.empty()) {
      auto node = active.extract(active.begin());
      curl_multi_remove_handle(multi, node.key());
      node.mapped()->done->send(
          std::unexpected(SendError{SendError::Kind::Failed, std::string(kShutDown)}));
    }
  }
};

Client::Client(proxy_core::TrustAnchors trust, ClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(trust), std::move(options))) {}

Client::~Client() = default;

void Client::stop() {
  impl_->stop();
}

const proxy_core::TrustAnchors& Client::trust() const {
  return impl_->trust;
}

boost::asio::awaitable<std::expected<Response, SendError>> Client::send(Request request) {
  return send(std::move(request), BodySink{});
}

boost::asio::awaitable<std::expected<Response, SendError>> Client::send(Request request,
                                                                        BodySink sink) {
  auto prepared = impl_->prepare(std::move(request));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto transfer = std::move(*prepared);
  transfer->sink = std::move(sink);
  const auto done = transfer->done;
  // The head's deadline, or the whole transfer's, runs from just before the hand-over; with a
  // stall limit libcurl ends a transfer that stops moving instead.
  transfer->deadline =
      impl_->options.stall_limit
          ? Clock::time_point::max()
          : Clock::now() + impl_->options.total_timeout.value_or(impl_->options.head_timeout);
  {
    // The wake-up is sent under the lock: once the transfer is queued it can be served and
    // answered, and the client destroyed, before this coroutine runs on; the destructor takes
    // the lock first, so it waits for the wake-up instead of freeing the multi handle under it.
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) {
      co_return std::unexpected(SendError{SendError::Kind::Failed, std::string(kShutDown)});
    }
    impl_->incoming.push_back(std::move(transfer));
    curl_multi_wakeup(impl_->multi);
  }
  auto result = co_await done->receive();
  if (!result)
    co_return std::unexpected(SendError{SendError::Kind::Failed, std::string(kShutDown)});
  co_return std::move(*result);
}

}  // namespace tamberlow::http_client
