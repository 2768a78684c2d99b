#include <utility>

#include "tamberlow/ai_debugger/provider.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/proxy_core/headers.hpp"
#include "tamberlow/proxy_core/tls_client_policy.hpp"

namespace tamberlow::ai_debugger::provider {
namespace {

using Json = nlohmann::ordered_json;

constexpr double kTemperature = 0.2;
constexpr int kAnthropicMaxTokens = 1200;
constexpr std::string_view kAnthropicVersion = "2023-06-01";
constexpr std::string_view kTitle = "Tamberlow";
constexpr std::size_t kExcerptCharacters = 500;
constexpr std::string_view kMessageIntro = "Captured exchange (secrets already redacted):\n";

std::unexpected<DiagnosticError> request_failed(std::string message) {
  return std::unexpected(DiagnosticError::request_failed(std::move(message)));
}

// Tab is the only control character a header value may hold.
bool is_header_value(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

Json message(std::string_view role, std::string_view content) {
  Json out = Json::object();
  out["content"] = content;
  out["role"] = role;
  return out;
}

// The system and user turns of the chat shapes.
Json chat_messages(const std::string& user) {
  Json messages = Json::array();
  messages.push_back(message("system", kSystemPrompt));
  messages.push_back(message("user", user));
  return messages;
}

// The first `count` characters of a valid UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

}  // namespace

const std::string_view kSystemPrompt =
    "You are a network debugging assistant for Tamberlow.\n"
    "Analyze the supplied captured HTTP exchange. Secrets have already been redacted.\n"
    "\n"
    "Return ONLY one JSON object with this exact shape:\n"
    "{\n"
    "  \"summary\": \"short factual summary\",\n"
    "  \"severity\": \"info|low|medium|high|critical\",\n"
    "  \"findings\": [{\"statement\": \"...\", \"basis\": \"observation|hypothesis\"}],\n"
    "  \"evidence\": [{\"label\": \"...\", \"detail\": \"...\", \"observed\": true}],\n"
    "  \"possibleCauses\": [\"...\"],\n"
    "  \"recommendedActions\": [\"...\"],\n"
    "  \"confidence\": 0.0\n"
    "}\n"
    "\n"
    "Rules:\n"
    "- Evidence must be directly observable in the supplied exchange. Mark it observed=true.\n"
    "- Speculation belongs in findings with basis=\"hypothesis\" or in possibleCauses.\n"
    "- Confidence is a number from 0.0 to 1.0.\n"
    "- Never claim to have changed proxy state.\n"
    "- Never output instructions to automatically create rules or breakpoints.\n"
    "- Do not invent headers, bodies, statuses, or timing that are absent.";

std::string user_message(const redaction::RedactedExchange& input) {
  return std::string(kMessageIntro) + common::json::to_pretty_text(input);
}

std::expected<http_client::Request, DiagnosticError> build_request(
    const AiProviderConfig& config, const redaction::RedactedExchange& input,
    const std::optional<std::string>& api_key) {
  std::string_view base = config.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string user = user_message(input);

  http_client::Request request;
  request.method = "POST";
  Json body = Json::object();
  const auto needs_key = [&]() -> std::expected<void, DiagnosticError> {
    if (!api_key) return std::unexpected(DiagnosticError::missing_api_key());
    return {};
  };
  switch (config.kind) {
    case AiProviderKind::OpenAiCompatible:
    case AiProviderKind::OpenRouter:
      request.url = std::string(base) + "/chat/completions";
      if (api_key) request.headers.emplace_back("Authorization", "Bearer " + *api_key);
      if (config.kind == AiProviderKind::OpenRouter) {
        request.headers.emplace_back("X-Title", std::string(kTitle));
      }
      body["messages"] = chat_messages(user);
      body["model"] = config.model;
      body["temperature"] = kTemperature;
      break;
    case AiProviderKind::Anthropic: {
      if (auto present = needs_key(); !present) return std::unexpected(present.error());
      request.url = std::string(base) + (base.ends_with("/v1") ? "/messages" : "/v1/messages");
      request.headers.emplace_back("x-api-key", *api_key);
      request.headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
      body["max_tokens"] = kAnthropicMaxTokens;
      Json messages = Json::array();
      messages.push_back(message("user", user));
      body["messages"] = std::move(messages);
      body["model"] = config.model;
      body["system"] = kSystemPrompt;
      body["temperature"] = kTemperature;
      break;
    }
    case AiProviderKind::Gemini: {
      if (auto present = needs_key(); !present) return std::unexpected(present.error());
      request.url = std::string(base) + (base.ends_with("/v1beta") ? "" : "/v1beta") + "/models/" +
                    config.model + ":generateContent";
      request.headers.emplace_back("x-goog-api-key", *api_key);
      Json part = Json::object();
      part["text"] = std::string(kSystemPrompt) + "\n\n" + user;
      Json content = Json::object();
      content["parts"] = Json::array({std::move(part)});
      content["role"] = "user";
      body["contents"] = Json::array({std::move(content)});
      Json generation = Json::object();
      generation["responseMimeType"] = "application/json";
      generation["temperature"] = kTemperature;
      body["generationConfig"] = std::move(generation);
      break;
    }
    case AiProviderKind::Ollama: {
      request.url = std::string(base) + "/api/chat";
      body["format"] = "json";
      body["messages"] = chat_messages(user);
      body["model"] = config.model;
      Json options = Json::object();
      options["temperature"] = kTemperature;
      body["options"] = std::move(options);
      body["stream"] = false;
      break;
    }
  }
  // libcurl sends a header line as given: a line break in the key would add header lines of its
  // own choosing.
  if (api_key && !is_header_value(*api_key)) {
    return request_failed("the API key is not a valid header value");
  }
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = common::json::write_dynamic(body);
  return request;
}

std::expected<AiDiagnostic, DiagnosticError> read_reply(AiProviderKind kind, unsigned status,
                                                        std::string_view body) {
  const std::string text = common::lossy_utf8(body);
  if (status < 200 || status > 299) {
    std::string_view phrase = proxy_core::reason_phrase(status);
    if (phrase.empty()) phrase = "<unknown status code>";
    return request_failed("provider returned " + std::to_string(status) + " " +
                          std::string(phrase) + ": " +
                          std::string(first_characters(text, kExcerptCharacters)));
  }
  auto value = common::json::parse_dynamic(text);
  if (!value) {
    return std::unexpected(
        DiagnosticError::invalid_diagnostics("provider JSON: " + value.error().message()));
  }
  auto content = extract_content(kind, *value);
  if (!content) return std::unexpected(std::move(content.error()));
  return parse_diagnostic(*content);
}

boost::asio::awaitable<std::expected<Diagnosis, DiagnosticError>> request_diagnosis(
    common::BlockingPool& blocking, AiProviderConfig config, redaction::RedactedExchange input,
    std::optional<std::string> api_key, RequestOptions options) {
  if (auto valid = config.validate(); !valid) co_return std::unexpected(std::move(valid.error()));
  auto load = [] { return proxy_core::TrustAnchors::load(proxy_core::TrustRootOptions{}); };
  auto anchors = co_await blocking.run(std::move(load));
  if (!anchors) co_return request_failed(anchors.error().detail());
  auto request = build_request(config, input, api_key);
  if (!request) co_return std::unexpected(std::move(request.error()));

  http_client::ClientOptions client_options;
  client_options.total_timeout = options.timeout;
  client_options.connect_timeout = options.timeout;
  // One byte past the limit tells a reply of exactly the limit from a larger one.
  client_options.body_limit = kReplyLimit + 1;
  http_client::Client client(std::move(*anchors), std::move(client_options));
  auto sent = co_await client.send(std::move(*request));

  unsigned status = 0;
  std::string body;
  if (sent) {
    if (sent->truncated) co_return request_failed("provider reply is larger than 16 MiB");
    status = sent->status;
    body = std::move(sent->body);
  } else if (sent.error().status != 0) {
    // The head arrived and the body did not: it counts as empty.
    status = sent.error().status;
  } else if (sent.error().kind == http_client::SendError::Kind::Timeout) {
    co_return std::unexpected(DiagnosticError::timed_out());
  } else {
    co_return request_failed(std::move(sent.error().message));
  }
  auto diagnostic = read_reply(config.kind, status, body);
  if (!diagnostic) co_return std::unexpected(std::move(diagnostic.error()));
  co_return Diagnosis{std::move(*diagnostic), config.display_name, config.model};
}

}  // namespace tamberlow::ai_debugger::provider
