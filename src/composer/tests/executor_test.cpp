#include "tamberlow/composer/executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <string>
#include <vector>

#include "tamberlow/common/encoding.hpp"
#include "tamberlow/composer/client.hpp"
#include "test_support/bodies.hpp"

namespace tamberlow::composer {
namespace {

using http_client::Response;
using http_client::SendError;
using traffic_model::ComposerRequest;
using traffic_model::HeaderEntry;

// Answers every send from a script and keeps what it was asked to send.
class ScriptedTransport final : public HttpTransport {
 public:
  explicit ScriptedTransport(std::expected<Response, SendError> answer)
      : answer_(std::move(answer)) {}

  boost::asio::awaitable<std::expected<Response, SendError>> send(
      http_client::Request request) override {
    sent.push_back(std::move(request));
    co_return answer_;
  }

  std::vector<http_client::Request> sent;

 private:
  std::expected<Response, SendError> answer_;
};

Response response(unsigned status, std::vector<std::pair<std::string, std::string>> headers,
                  std::string body, bool truncated = false) {
  return Response{status, proxy_core::HttpVersion::Http11, std::move(headers), std::move(body),
                  truncated};
}

class ExecuteTest : public ::testing::Test {
 protected:
  std::expected<ComposerResponse, ComposerError> execute(std::expected<Response, SendError> answer,
                                                         ComposerRequest request = get(),
                                                         VariableMap variables = {}) {
    transport_ = std::make_shared<ScriptedTransport>(std::move(answer));
    const auto client = ComposerClient::with_transport(transport_);
    auto task = [client, request = std::move(request), variables = std::move(variables)]() {
      return client->execute(request, variables);
    };
    return boost::asio::co_spawn(pool_, task(), boost::asio::use_future).get();
  }

  static ComposerRequest get() {
    ComposerRequest request;
    request.method = "GET";
    request.url = "http://h.test/p?q=1";
    return request;
  }

  std::shared_ptr<ScriptedTransport> transport_;
  boost::asio::thread_pool pool_{2};
};

TEST_F(ExecuteTest, TheRecordFollowsTheResponse) {
  struct Case {
    const char* what;
    Response answer;
    unsigned status;
    std::string status_text;
    std::vector<HeaderEntry> headers;
    std::optional<std::string> content_type;
    std::string body;
    std::optional<std::string> body_text;
    bool truncated;
  };
  const std::string big(kResponseBodyLimit + 4096, 'z');
  const Case cases[] = {
      {"a redirect is returned as it came",
       response(302, {{"Location", "/elsewhere"}, {"content-length", "0"}}, ""),
       302,
       "Found",
       {{"location", "/elsewhere"}, {"content-length", "0"}},
       std::nullopt,
       "",
       "",
       false},
      {"a code without a phrase",
       response(299, {}, "x"),
       299,
       "",
       {},
       std::nullopt,
       "x",
       "x",
       false},
      {"headers grouped by first arrival, values made valid",
       response(200, {{"B", "1"}, {"a", "caf\xE9"}, {"b", "2"}, {"Content-Type", "text/html"}},
                "<p>"),
       200,
       "OK",
       {{"b", "1"}, {"b", "2"}, {"a", "caf\xEF\xBF\xBD"}, {"content-type", "text/html"}},
       "text/html",
       "<p>",
       "<p>",
       false},
      {"a content type that is not visible ASCII is null and the body may be text",
       response(200, {{"content-type", "text/\xC3\xA9"}}, "ok"),
       200,
       "OK",
       {{"content-type", "text/\xC3\xA9"}},
       std::nullopt,
       "ok",
       "ok",
       false},
      {"a binary type has no text",
       response(200, {{"content-type", "image/png"}}, "PNG"),
       200,
       "OK",
       {{"content-type", "image/png"}},
       "image/png",
       "PNG",
       std::nullopt,
       false},
      {"JSON with parameters is text",
       response(200, {{"content-type", "application/problem+json; charset=utf-8"}}, "{}"),
       200,
       "OK",
       {{"content-type", "application/problem+json; charset=utf-8"}},
       "application/problem+json; charset=utf-8",
       "{}",
       "{}",
       false},
      {"invalid UTF-8 is no text",
       response(200, {}, "\xFF"),
       200,
       "OK",
       {},
       std::nullopt,
       "\xFF",
       std::nullopt,
       false},
      {"an empty body",
       response(204, {{"content-type", "text/plain"}}, ""),
       204,
       "No Content",
       {{"content-type", "text/plain"}},
       "text/plain",
       "",
       "",
       false},
      {"an unknown coding is kept raw",
       response(200, {{"content-encoding", "snappy"}}, "raw"),
       200,
       "OK",
       {{"content-encoding", "snappy"}},
       std::nullopt,
       "raw",
       "raw",
       false},
      {"gzip is decoded",
       response(200, {{"content-encoding", "gzip"}}, test_support::gzip("decoded")),
       200,
       "OK",
       {{"content-encoding", "gzip"}},
       std::nullopt,
       "decoded",
       "decoded",
       false},
      {"a body that decodes past the limit is cut",
       response(200, {{"content-encoding", "gzip"}}, test_support::gzip(big)),
       200,
       "OK",
       {{"content-encoding", "gzip"}},
       std::nullopt,
       big.substr(0, kResponseBodyLimit),
       big.substr(0, kResponseBodyLimit),
       true},
      {"a cut body stays cut",
       response(200, {}, "abc", true),
       200,
       "OK",
       {},
       std::nullopt,
       "abc",
       "abc",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto record = execute(c.answer);
    ASSERT_TRUE(record.has_value()) << record.error().debug_string();
    EXPECT_EQ(record->status, c.status);
    EXPECT_EQ(record->status_text, c.status_text);
    EXPECT_EQ(record->http_version, "HTTP/1.1");
    EXPECT_EQ(record->headers, c.headers);
    EXPECT_EQ(record->content_type, c.content_type);
    EXPECT_EQ(record->body_bytes, c.body.size());
    EXPECT_TRUE(record->body_base64 == common::base64_encode(c.body));
    EXPECT_TRUE(record->body_text == c.body_text);
    EXPECT_EQ(record->truncated, c.truncated);
    EXPECT_EQ(record->final_url, "http://h.test/p?q=1");
  }
}

TEST_F(ExecuteTest, SendsThePreparedRequestAndWritesTheRecordInOrder) {
  ComposerRequest request = get();
  request.method = "POST";
  request.url = "http://{{host}}/x";
  request.query = {{"a", "1 2"}};
  request.body = "{{host}}";
  const auto record = execute(response(200, {{"x", "1"}}, "hi"), request, {{"host", "h.test"}});
  ASSERT_TRUE(record.has_value()) << record.error().debug_string();
  ASSERT_EQ(transport_->sent.size(), 1u);
  const auto& sent = transport_->sent[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "http://h.test/x?a=1+2");
  EXPECT_EQ(sent.body, "h.test");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"content-type", "text/plain; charset=utf-8"},
      {"accept-encoding", "identity"},
      {"user-agent", "Tamberlow/0.6.0"}};
  EXPECT_EQ(sent.headers, headers);

  auto value = composer_response_to_value(*record);
  value["durationMs"] = 0;
  EXPECT_EQ(value.dump(),
            R"({"status":200,"statusText":"OK","httpVersion":"HTTP/1.1",)"
            R"("headers":[{"name":"x","value":"1"}],"contentType":null,"bodyBase64":"aGk=",)"
            R"("bodyText":"hi","bodyBytes":2,"truncated":false,"durationMs":0,)"
            R"("finalUrl":"http://h.test/x?a=1+2"})");
}

TEST_F(ExecuteTest, ErrorsByKindAndNothingSentWhenPreparationFails) {
  struct Case {
    const char* what;
    SendError error;
    ComposerError expected;
  };
  const Case cases[] = {
      {"a deadline", {SendError::Kind::Timeout, {}}, ComposerError::timeout()},
      {"the guard",
       {SendError::Kind::Blocked, "destination blocked by policy: x"},
       ComposerError::blocked_target("destination blocked by policy: x")},
      {"TLS by its class",
       {SendError::Kind::Failed, "tls: SSL connect error: wrong version number"},
       ComposerError::tls("tls: SSL connect error: wrong version number")},
      {"a certificate in any case",
       {SendError::Kind::Failed, "x: bad CERTIFICATE"},
       ComposerError::tls("x: bad CERTIFICATE")},
      {"a handshake",
       {SendError::Kind::Failed, "receive: Handshake cut"},
       ComposerError::tls("receive: Handshake cut")},
      {"anything else",
       {SendError::Kind::Failed, "connect: Couldn't connect to server"},
       ComposerError::upstream("connect: Couldn't connect to server")},
      {"a body error is upstream even when it names TLS",
       {SendError::Kind::BodyFailed, "tls: stream truncated"},
       ComposerError::upstream("tls: stream truncated")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto record = execute(std::unexpected(c.error));
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error(), c.expected) << record.error().debug_string();
  }

  ComposerRequest blocked = get();
  blocked.url = "http://169.254.169.254/";
  const auto refused = execute(response(200, {}, ""), blocked);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ComposerErrorKind::BlockedTarget);
  EXPECT_TRUE(transport_->sent.empty());
}

}  // namespace
}  // namespace tamberlow::composer
