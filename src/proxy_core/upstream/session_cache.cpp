#include "upstream/session_cache.hpp"

namespace tamberlow::proxy_core::upstream_detail {

namespace {

// What a connection's SSL object knows of where its sessions go. It may outlive the connection
// that made it (an HTTP/2 connection takes the TLS stream over), so it holds the cache weakly.
struct Filing {
  std::weak_ptr<TlsSessionCache> cache;
  std::string destination;
};

void free_filing(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<Filing*>(pointer);
}

int filing_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_filing);
  return index;
}

}  // namespace

TlsSessionCache::~TlsSessionCache() {
  for (auto& [destination, list] : sessions_) {
    for (SSL_SESSION* session : list) SSL_SESSION_free(session);
  }
}

void TlsSessionCache::install(SSL_CTX* context) {
  // The library's own client cache is never consulted: sessions are offered here, per destination.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, &TlsSessionCache::on_new_session);
}

void TlsSessionCache::prepare(SSL* ssl, const std::string& destination) {
  SSL_SESSION* offered = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (auto it = sessions_.find(destination); it != sessions_.end()) {
      while (!it->second.empty() && !offered) {
        SSL_SESSION* candidate = it->second.back();
        it->second.pop_back();
        if (SSL_SESSION_is_resumable(candidate) == 1) {
          offered = candidate;
        } else {
          SSL_SESSION_free(candidate);
        }
      }
      if (it->second.empty()) sessions_.erase(it);
    }
  }
  if (offered) {
    SSL_set_session(ssl, offered);
    SSL_SESSION_free(offered);
  }
  auto* old = static_cast<Filing*>(SSL_get_ex_data(ssl, filing_index()));
  delete old;
  SSL_set_ex_data(ssl, filing_index(), new Filing{weak_from_this(), destination});
}

std::size_t TlsSessionCache::kept(const std::string& destination) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(destination);
  return it == sessions_.end() ? 0 : it->second.size();
}

int TlsSessionCache::on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* filing = static_cast<Filing*>(SSL_get_ex_data(ssl, filing_index()));
  if (filing == nullptr) return 0;
  auto cache = filing->cache.lock();
  if (!cache) return 0;
  // A copy: the library marks the connection's own session unresumable when the connection is
  // freed without a TLS close, which is how pooled connections end.
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) cache->keep(filing->destination, copy);
  // The library keeps and frees the one passed in.
  return 0;
}

void TlsSessionCache::keep(const std::string& destination, SSL_SESSION* session) {
  std::deque<SSL_SESSION*> dropped;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(destination);
    if (it == sessions_.end()) {
      // Bounded by destinations too; which one loses its sessions does not matter.
      if (sessions_.size() >= kMaxDestinations) {
        dropped = std::move(sessions_.begin()->second);
        sessions_.erase(sessions_.begin());
      }
      it = sessions_.emplace(destination, std::deque<SSL_SESSION*>{}).first;
    }
    it->second.push_back(session);
    if (it->second.size() > kSessionsPerDestination) {
      dropped.push_back(it->second.front());
      it->second.pop_front();
    }
  }
  for (SSL_SESSION* old : dropped) SSL_SESSION_free(old);
}

}  // namespace tamberlow::proxy_core::upstream_detail
