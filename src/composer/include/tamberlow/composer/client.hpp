#pragma once

// The request composer's HTTP client: the trust roots loaded once under the shared TLS policy, and
// one HTTP/1.1 and HTTP/2 client that sends composed requests straight to their destination.
// Nothing it sends or receives is recorded.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tamberlow/composer/error.hpp"
#include "tamberlow/composer/executor.hpp"
#include "tamberlow/composer/variables.hpp"
#include "tamberlow/http_client/client.hpp"
#include "tamberlow/proxy_core/error.hpp"
#include "tamberlow/proxy_core/tls_client_policy.hpp"
#include "tamberlow/traffic_model/composer.hpp"

namespace tamberlow::composer {

inline constexpr std::string_view kClientLog = "composer::client";
inline constexpr std::size_t kResponseBodyLimit = 10 * 1024 * 1024;

class ComposerClient {
 public:
  // Loads the platform's trusted roots and then `extra_roots`. Fails with the Tls kind: "no
  // trusted upstream certificate roots are available" when no root could be added, or the
  // invalid extra root's error. `options` are the HTTP client's (tests shorten the deadlines).
  static std::expected<std::shared_ptr<ComposerClient>, ComposerError> with_extra_roots(
      std::vector<proxy_core::DerCertificate> extra_roots, http_client::ClientOptions options = {});
  // A client over another transport, for tests of execute's own rules.
  static std::shared_ptr<ComposerClient> with_transport(std::shared_ptr<HttpTransport> transport);

  // Prepares the request (nothing is sent when that fails), sends it and reads the response into
  // the record: any status is a response, redirects are not followed, the body is kept up to
  // 10 MiB and decoded up to the same limit. Any number may run at once.
  boost::asio::awaitable<std::expected<ComposerResponse, ComposerError>> execute(
      traffic_model::ComposerRequest request, VariableMap variables) const;
  // Ends the requests in flight (they fail "the client was shut down", as every later one does)
  // and joins the client's thread, which resumes them on their callers' executors: called before
  // those executors' loops go.
  void stop() const;

 private:
  explicit ComposerClient(std::shared_ptr<HttpTransport> transport)
      : transport_(std::move(transport)) {}

  std::shared_ptr<HttpTransport> transport_;
};

}  // namespace tamberlow::composer
