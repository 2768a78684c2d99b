#include "tamberlow/ai_debugger/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tamberlow::ai_debugger {
namespace {

AiProviderConfig provider(std::string base_url, bool local_only) {
  return AiProviderConfig{
      .kind = AiProviderKind::OpenAiCompatible,
      .display_name = "Local",
      .base_url = std::move(base_url),
      .model = "m",
      .credential_id = std::nullopt,
      .local_only = local_only,
  };
}

struct ValidateCase {
  std::string_view name;
  AiProviderConfig config;
  // Empty when the record passes.
  std::string_view reason;
};

TEST(AiProviderConfigValidate, ChecksInOrderWithTheFirstReason) {
  const auto named = [](std::string display, std::string model) {
    auto config = provider("http://127.0.0.1:11434", true);
    config.display_name = std::move(display);
    config.model = std::move(model);
    return config;
  };
  constexpr std::string_view kLoopback = "local-only providers must use a loopback host";
  constexpr std::string_view kAbsolute = "base URL must be absolute HTTP or HTTPS";
  const ValidateCase cases[] = {
      {"blank display name before a blank model", named(" \t\u3000", " "),
       "provider display name must not be empty"},
      {"blank model", named("Local", "\n "), "model must not be empty"},
      {"surrounding spaces are kept and accepted", named("  Local ", " m "), ""},
      {"empty base URL", provider("", false), "base URL is not a valid HTTP URL"},
      {"space inside", provider("http://exa mple.com", false), "base URL is not a valid HTTP URL"},
      {"address and port without a scheme", provider("127.0.0.1:11434", false), kAbsolute},
      {"ftp", provider("ftp://example.com/", false), kAbsolute},
      {"no host", provider("http:///v1", false), kAbsolute},
      {"origin form", provider("/v1", false), kAbsolute},
      {"scheme in upper case", provider("HTTPS://api.example.com/v1", false), ""},
      {"localhost in any case", provider("http://LocalHost:11434", true), ""},
      {"127.0.0.1", provider("http://127.0.0.1:11434/api", true), ""},
      {"127.255.255.255", provider("http://127.255.255.255", true), ""},
      {"[::1]", provider("http://[::1]:8080", true), ""},
      {"user information is not the host", provider("http://evil.com@localhost/", true), ""},
      {"0.0.0.0", provider("http://0.0.0.0:11434", true), kLoopback},
      {"private address", provider("http://10.0.0.1", true), kLoopback},
      {"IPv4 mapped into IPv6", provider("http://[::ffff:127.0.0.1]", true), kLoopback},
      {"another host name", provider("http://localhost.example.com", true), kLoopback},
      {"leading space passes the URL checks but not the loopback test",
       provider(" http://127.0.0.1:11434", true), kLoopback},
      {"not local-only: any host", provider("https://api.example.com", false), ""},
      {"not local-only: loopback too", provider("http://localhost", false), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.config.validate();
    if (c.reason.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().to_string();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), DiagnosticError::invalid_configuration(std::string(c.reason)));
      EXPECT_EQ(result.error().to_string(),
                "invalid AI provider configuration: " + std::string(c.reason));
    }
  }
}

TEST(UrlHostIsLoopback, HostOnlyByItsWrittenForm) {
  const std::pair<std::string_view, bool> cases[] = {
      {"http://localhost", true},
      {"http://LOCALHOST:1", true},
      {"http://127.1.2.3/x", true},
      {"http://[0:0:0:0:0:0:0:1]:9", true},
      {"localhost:11434", true},
      {"http://128.0.0.1", false},
      {"http://127.0.0.1.example", false},
      {"http://[::2]", false},
      {"http://[fe80::1%25eth0]", false},
      {"http://", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [url, loopback] : cases) {
    EXPECT_EQ(url_host_is_loopback(url), loopback) << url;
  }
}

TEST(AiProviderConfigJson, ReadsTheFiveWordsAndWritesNullForNoCredential) {
  const auto read = common::json::from_text<AiProviderConfig>(
      R"({"kind":"anthropic","displayName":"A","baseUrl":"https://x","model":"m","localOnly":false,"extra":1})");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->kind, AiProviderKind::Anthropic);
  EXPECT_EQ(read->credential_id, std::nullopt);
  EXPECT_EQ(
      common::json::to_text(*read),
      R"({"kind":"anthropic","displayName":"A","baseUrl":"https://x","model":"m","credentialId":null,"localOnly":false})");

  const auto unknown = common::json::from_text<AiProviderConfig>(
      R"({"kind":"Ollama","displayName":"A","baseUrl":"x","model":"m","localOnly":true})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().reason(),
            "unknown variant `Ollama`, expected one of `openAiCompatible`, `openRouter`, "
            "`gemini`, `anthropic`, `ollama`");

  // The first missing key in the record's order; credentialId is optional.
  const auto missing =
      common::json::from_text<AiProviderConfig>(R"({"kind":"ollama","model":"m"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().reason(), "missing field `displayName`");
}

TEST(RequiresApiKey, ByKindAndLocalOnly) {
  const std::tuple<AiProviderKind, bool, bool> cases[] = {
      {AiProviderKind::OpenAiCompatible, false, true},
      {AiProviderKind::OpenAiCompatible, true, false},
      {AiProviderKind::OpenRouter, true, true},
      {AiProviderKind::Gemini, true, true},
      {AiProviderKind::Anthropic, false, true},
      {AiProviderKind::Ollama, false, false},
  };
  for (const auto& [kind, local_only, required] : cases) {
    auto config = provider("http://localhost", local_only);
    config.kind = kind;
    EXPECT_EQ(requires_api_key(config), required)
        << static_cast<int>(kind) << " local-only " << local_only;
  }
}

}  // namespace
}  // namespace tamberlow::ai_debugger
