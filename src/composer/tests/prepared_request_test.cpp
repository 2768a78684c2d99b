#include "tamberlow/composer/prepared_request.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tamberlow::composer {
namespace {

using traffic_model::ComposerAuth;
using traffic_model::ComposerRequest;
using Headers = std::vector<HeaderMap::Entry>;

struct Sent {
  std::string method;
  std::string uri;
  Headers headers;
  std::string body;
};

// The three headers every request gets unless it sets them.
Headers with_defaults(Headers first) {
  first.push_back({"content-type", "text/plain; charset=utf-8"});
  first.push_back({"accept-encoding", "identity"});
  first.push_back({"user-agent", "Tamberlow/0.6.0"});
  return first;
}

// The defaults, then what credentials add.
Headers defaults_then(const Headers& last) {
  Headers headers = with_defaults({});
  headers.insert(headers.end(), last.begin(), last.end());
  return headers;
}

ComposerRequest get(std::string url) {
  ComposerRequest request;
  request.method = "GET";
  request.url = std::move(url);
  return request;
}

ComposerRequest with(ComposerRequest request, const std::function<void(ComposerRequest&)>& edit) {
  edit(request);
  return request;
}

ComposerError invalid_request(const std::string& message) {
  return ComposerError::invalid_request(message);
}
ComposerError invalid_url(const std::string& message) {
  return ComposerError::invalid_url(message);
}

TEST(PreparedRequestBuild, StepsAndTheirErrors) {
  const VariableMap variables = {{"host", "h.test"}, {"none", ""}, {"n", "X-Name"}};
  struct Case {
    const char* what;
    ComposerRequest request;
    std::variant<Sent, ComposerError> expected;
  };
  const auto blocked = [](const std::string& guard) {
    return ComposerError::blocked_target(guard);
  };
  const Case cases[] = {
      {"a method is trimmed", with(get("http://h.test/"), [](auto& r) { r.method = " POST\t"; }),
       Sent{"POST", "http://h.test/", with_defaults({}), ""}},
      {"an unknown token is kept as written",
       with(get("http://h.test/"), [](auto& r) { r.method = "post"; }),
       Sent{"post", "http://h.test/", with_defaults({}), ""}},
      {"a method with a space", with(get("http://h.test/"), [](auto& r) { r.method = "GE T"; }),
       invalid_request("invalid method: invalid HTTP method")},
      {"an empty method", with(get("http://h.test/"), [](auto& r) { r.method = "  "; }),
       invalid_request("invalid method: invalid HTTP method")},
      {"the query is appended with ?",
       with(get("http://{{host}}/p"),
            [](auto& r) {
              r.query = {{"a", "1 2"}, {"{{none}}", "dropped"}, {"b", "x&y"}};
            }),
       Sent{"GET", "http://h.test/p?a=1+2&b=x%26y", with_defaults({}), ""}},
      {"after a ? already there with &",
       with(get("http://h.test/p?"),
            [](auto& r) {
              r.query = {{"a", "1 2"}, {"b", "x&y"}};
            }),
       Sent{"GET", "http://h.test/p?&a=1+2&b=x%26y", with_defaults({}), ""}},
      {"no pair left adds no ?",
       with(get("http://h.test/p"),
            [](auto& r) {
              r.query = {{"", "x"}, {"{{none}}", "y"}};
            }),
       Sent{"GET", "http://h.test/p", with_defaults({}), ""}},
      {"a bare host and path", get("example.com/path"), invalid_url("URL must be absolute")},
      {"an origin-form path", get("/path"), invalid_url("URL must be absolute")},
      {"host and port only", get("localhost:8080"), invalid_url("URL must be absolute")},
      {"ftp", get("ftp://h.test/f"), invalid_url("URL scheme must be http or https")},
      {"no host", get("http:///p"), invalid_url("URL is missing a host")},
      {"user info", get("https://user:pw@h.test/"),
       invalid_url("URL userinfo is not allowed; use the Auth tab")},
      {"a URI that does not parse", get("http://h.test/a b"),
       invalid_url("http://h.test/a b: invalid uri character")},
      {"a metadata host name", get("http://metadata.google.internal/computeMetadata/v1/"),
       blocked("destination blocked by policy: cloud metadata hostname is blocked")},
      {"the metadata address", get("http://169.254.169.254/latest"),
       blocked("destination blocked by policy: address 169.254.169.254 is link-local, "
               "multicast, unspecified, or metadata-only")},
      {"a link-local IPv6 literal", get("https://[fe80::1]:8443/"),
       blocked("destination blocked by policy: address fe80::1 is link-local, multicast, "
               "unspecified, or metadata-only")},
      {"port 0 on a name", get("http://h.test:0/"),
       blocked("invalid CONNECT target: destination port must not be zero")},
      {"port 0 on loopback is the listener port the guard is given", get("http://127.0.0.1:0/"),
       blocked("destination blocked by policy: refusing a proxy connection to its own listener")},
      {"loopback on another port passes", get("http://127.0.0.1:8080/x"),
       Sent{"GET", "http://127.0.0.1:8080/x", with_defaults({}), ""}},
      {"a URL error comes before a header error",
       with(get("ftp://h.test/"),
            [](auto& r) {
              r.headers = {{"bad name", "v"}};
            }),
       invalid_url("URL scheme must be http or https")},
      {"a guard refusal comes before an auth error",
       with(get("http://169.254.169.254/"),
            [](auto& r) {
              r.auth = ComposerAuth{ComposerAuth::ApiKey{"Host", "v"}};
            }),
       blocked("destination blocked by policy: address 169.254.169.254 is link-local, "
               "multicast, unspecified, or metadata-only")},
      {"client-managed names are dropped, keep-alive and repeats are sent",
       with(get("http://h.test/"),
            [](auto& r) {
              r.headers = {{"Host", "evil"},
                           {" content-length ", "5"},
                           {"Transfer-Encoding", "x"},
                           {"Keep-Alive", "timeout=5"},
                           {"X-A", "1"},
                           {"{{n}}", "{{host}}"},
                           {"x-a", ""}};
            }),
       Sent{"GET", "http://h.test/",
            with_defaults(
                {{"keep-alive", "timeout=5"}, {"x-a", "1"}, {"x-name", "h.test"}, {"x-a", ""}}),
            ""}},
      {"a non-ASCII value",
       with(get("http://h.test/"),
            [](auto& r) {
              r.headers = {{" X-Name", "caf\xC3\xA9"}};
            }),
       invalid_request("invalid value for header 'x-name': failed to parse header value")},
      {"a name that is no token",
       with(get("http://h.test/"),
            [](auto& r) {
              r.headers = {{"Bad Name", "v"}};
            }),
       invalid_request("invalid header name 'Bad Name': invalid HTTP header name")},
      {"a missing variable in a header",
       with(get("http://h.test/"),
            [](auto& r) {
              r.headers = {{"X", "{{nope}}"}};
            }),
       ComposerError::variable_not_found("nope")},
      {"a body and a blank bodyType get the default type",
       with(get("http://h.test/"),
            [](auto& r) {
              r.body = "{{host}}";
              r.body_type = "  ";
            }),
       Sent{"GET", "http://h.test/", with_defaults({}), "h.test"}},
      {"bodyType is the content type",
       with(get("http://h.test/"), [](auto& r) { r.body_type = "application/json"; }),
       Sent{"GET",
            "http://h.test/",
            {{"content-type", "application/json"},
             {"accept-encoding", "identity"},
             {"user-agent", "Tamberlow/0.6.0"}},
            ""}},
      {"a Content-Type header wins over bodyType",
       with(get("http://h.test/"),
            [](auto& r) {
              r.headers = {{"Content-Type", "text/csv"}};
              r.body_type = "application/json";
            }),
       Sent{"GET",
            "http://h.test/",
            {{"content-type", "text/csv"},
             {"accept-encoding", "identity"},
             {"user-agent", "Tamberlow/0.6.0"}},
            ""}},
      {"bodyType is substituted even under a Content-Type header",
       with(get("http://h.test/"),
            [](auto& r) {
              r.headers = {{"Content-Type", "text/csv"}};
              r.body_type = "{{nope}}";
            }),
       ComposerError::variable_not_found("nope")},
      {"a bodyType that is no header value",
       with(get("http://h.test/"), [](auto& r) { r.body_type = "text/\x01"; }),
       invalid_request("invalid content type: failed to parse header value")},
      {"user Accept-Encoding and User-Agent are kept",
       with(get("http://h.test/"),
            [](auto& r) {
              r.headers = {{"User-Agent", "probe"}, {"Accept-Encoding", "gzip"}};
            }),
       Sent{"GET",
            "http://h.test/",
            {{"user-agent", "probe"},
             {"accept-encoding", "gzip"},
             {"content-type", "text/plain; charset=utf-8"}},
            ""}},
      {"bearer replaces a user Authorization",
       with(get("http://h.test/"),
            [](auto& r) {
              r.headers = {{"Authorization", "Basic old"}, {"authorization", "two"}};
              r.auth = ComposerAuth{ComposerAuth::Bearer{"t-{{host}}"}};
            }),
       Sent{"GET", "http://h.test/", defaults_then({{"authorization", "Bearer t-h.test"}}), ""}},
      {"a bearer token that is no header value",
       with(get("http://h.test/"),
            [](auto& r) { r.auth = ComposerAuth{ComposerAuth::Bearer{"a\nb"}}; }),
       invalid_request("invalid bearer token: failed to parse header value")},
      {"a basic user name with a colon is encoded unchanged",
       with(get("http://h.test/"),
            [](auto& r) {
              r.auth = ComposerAuth{ComposerAuth::Basic{"a:b", "c"}};
            }),
       Sent{"GET", "http://h.test/", defaults_then({{"authorization", "Basic YTpiOmM="}}), ""}},
      {"none adds nothing",
       with(get("http://h.test/"), [](auto& r) { r.auth = ComposerAuth{ComposerAuth::None{}}; }),
       Sent{"GET", "http://h.test/", with_defaults({}), ""}},
      {"an apiKey named Host",
       with(get("http://h.test/"),
            [](auto& r) {
              r.auth = ComposerAuth{ComposerAuth::ApiKey{" Host", "v"}};
            }),
       invalid_request("API key header ' Host' is managed by the client")},
      {"an apiKey header in mixed case replaces the default User-Agent",
       with(get("http://h.test/"),
            [](auto& r) {
              r.auth = ComposerAuth{ComposerAuth::ApiKey{"User-AGENT ", "k"}};
            }),
       Sent{"GET",
            "http://h.test/",
            {{"content-type", "text/plain; charset=utf-8"},
             {"accept-encoding", "identity"},
             {"user-agent", "k"}},
            ""}},
      {"an apiKey name that is no token",
       with(get("http://h.test/"),
            [](auto& r) {
              r.auth = ComposerAuth{ComposerAuth::ApiKey{"a b", "k"}};
            }),
       invalid_request("invalid API key header: invalid HTTP header name")},
      {"an apiKey value that is no header value",
       with(get("http://h.test/"),
            [](auto& r) {
              r.auth = ComposerAuth{ComposerAuth::ApiKey{"X-Key", "\x7F"}};
            }),
       invalid_request("invalid API key value: failed to parse header value")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto built = PreparedRequest::build(c.request, variables);
    if (const auto* error = std::get_if<ComposerError>(&c.expected)) {
      ASSERT_FALSE(built.has_value()) << built->uri;
      EXPECT_EQ(built.error(), *error) << built.error().debug_string();
      continue;
    }
    const auto& sent = std::get<Sent>(c.expected);
    ASSERT_TRUE(built.has_value()) << built.error().debug_string();
    EXPECT_EQ(built->method, sent.method);
    EXPECT_EQ(built->uri, sent.uri);
    EXPECT_EQ(built->headers.entries(), sent.headers);
    EXPECT_EQ(built->body, sent.body);
  }
}

TEST(PreparedRequestBuild, TheBodyLimitAppliesAfterSubstitution) {
  for (const size_t size : {kRequestBodyLimit, kRequestBodyLimit + 1}) {
    ComposerRequest request = get("http://h.test/");
    request.body = "{{big}}";
    // The template is short; only the substituted body counts.
    const VariableMap variables = {{"big", std::string(size, 'b')}};
    const auto built = PreparedRequest::build(request, variables);
    if (size == kRequestBodyLimit) {
      ASSERT_TRUE(built.has_value());
      EXPECT_EQ(built->body.size(), kRequestBodyLimit);
    } else {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error(), ComposerError::invalid_request("request body is limited to 10 MiB"));
    }
  }
}

}  // namespace
}  // namespace tamberlow::composer
