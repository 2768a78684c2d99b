#include "tamberlow/ai_debugger/settings.hpp"

#include "tamberlow/common/text.hpp"
#include "tamberlow/common/uri.hpp"

namespace tamberlow::ai_debugger {
namespace {

std::expected<void, DiagnosticError> refuse(std::string reason) {
  return std::unexpected(DiagnosticError::invalid_configuration(std::move(reason)));
}

// The host of an absolute or authority-form target, without user information and port.
std::optional<std::string_view> target_host(std::string_view url) {
  const auto parts = common::split_uri(url);
  if (!parts || !parts->authority || parts->authority->empty()) return std::nullopt;
  auto host_port = *parts->authority;
  if (const auto at = host_port.rfind('@'); at != std::string_view::npos) {
    host_port = host_port.substr(at + 1);
  }
  const auto authority = common::split_authority(host_port);
  if (!authority) return std::nullopt;
  return authority->host;
}

}  // namespace

AiProviderConfig default_ai_provider() {
  return AiProviderConfig{
      .kind = AiProviderKind::Ollama,
      .display_name = "Ollama (local)",
      .base_url = "http://127.0.0.1:11434",
      .model = "qwen2.5-coder",
      .credential_id = std::nullopt,
      .local_only = true,
  };
}

std::expected<void, DiagnosticError> AiProviderConfig::validate() const {
  if (common::trim_unicode_whitespace(display_name).empty()) {
    return refuse("provider display name must not be empty");
  }
  if (common::trim_unicode_whitespace(model).empty()) return refuse("model must not be empty");
  const auto parts = common::split_uri(common::trim_unicode_whitespace(base_url));
  if (!parts) return refuse("base URL is not a valid HTTP URL");
  if (!parts->scheme || !parts->authority || parts->authority->empty() ||
      (!common::ascii_iequals(*parts->scheme, "http") &&
       !common::ascii_iequals(*parts->scheme, "https"))) {
    return refuse("base URL must be absolute HTTP or HTTPS");
  }
  // The untrimmed text: a leading space is not a loopback host.
  if (local_only && !url_host_is_loopback(base_url)) {
    return refuse("local-only providers must use a loopback host");
  }
  return {};
}

bool url_host_is_loopback(std::string_view url) {
  const auto written = target_host(url);
  if (!written) return false;
  auto host = *written;
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  const std::string lower = common::ascii_lower(host);
  if (lower == "localhost" || lower == "::1") return true;
  const auto address = common::parse_ip_literal(lower);
  if (!address) return false;
  if (address->is_v4()) return address->to_v4().to_bytes()[0] == 127;
  return address->to_v6().is_loopback();
}

bool requires_api_key(const AiProviderConfig& provider) {
  switch (provider.kind) {
    case AiProviderKind::OpenAiCompatible:
      return !provider.local_only;
    case AiProviderKind::OpenRouter:
    case AiProviderKind::Gemini:
    case AiProviderKind::Anthropic:
      return true;
    case AiProviderKind::Ollama:
      break;
  }
  return false;
}

std::string api_key_account(std::string_view credential_id) {
  return "ai:" + std::string(credential_id);
}

}  // namespace tamberlow::ai_debugger
