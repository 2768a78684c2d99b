#include <utility>

#include "tamberlow/ai_debugger/provider.hpp"
#include "tamberlow/common/text.hpp"

namespace tamberlow::ai_debugger::provider {
namespace {

using Json = nlohmann::ordered_json;

std::unexpected<DiagnosticError> invalid(std::string message) {
  return std::unexpected(DiagnosticError::invalid_diagnostics(std::move(message)));
}

// One step of a JSON Pointer path: a member of an object or an element of an array.
const Json* member(const Json* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto found = value->find(key);
  return found == value->end() ? nullptr : &*found;
}
const Json* first_element(const Json* value) {
  if (value == nullptr || !value->is_array() || value->empty()) return nullptr;
  return &value->front();
}

std::expected<std::string, DiagnosticError> single_string(const Json* value) {
  if (value == nullptr || !value->is_string()) return invalid("missing message content");
  return value->get<std::string>();
}

// The "text" strings of the blocks that qualify, joined with nothing between.
template <class Qualifies>
std::string joined_texts(const Json& blocks, Qualifies qualifies) {
  std::string out;
  for (const auto& block : blocks) {
    if (!block.is_object() || !qualifies(block)) continue;
    const auto text = block.find("text");
    if (text == block.end() || !text->is_string()) continue;
    out += text->get_ref<const std::string&>();
  }
  return out;
}

std::string_view strip_code_fence(std::string_view text) {
  if (!text.starts_with("```")) return text;
  const auto line_end = text.find('\n');
  if (line_end == std::string_view::npos) return {};
  text.remove_prefix(line_end + 1);
  if (text.size() > 2 && text.ends_with("```")) text.remove_suffix(3);
  return common::trim_unicode_whitespace(text);
}

void lower_string_member(Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found != object.end() && found->is_string()) {
    *found = common::ascii_lower(found->get_ref<const std::string&>());
  }
}

// Undoes the habits of models that the record's rules would refuse: words in any letter case,
// "observed" as a string. Anything else is left for the reader to refuse.
void normalize_diagnostic_value(Json& value) {
  if (!value.is_object()) return;
  lower_string_member(value, "severity");
  if (const auto findings = value.find("findings");
      findings != value.end() && findings->is_array()) {
    for (auto& finding : *findings) {
      if (finding.is_object()) lower_string_member(finding, "basis");
    }
  }
  if (const auto evidence = value.find("evidence");
      evidence != value.end() && evidence->is_array()) {
    for (auto& item : *evidence) {
      if (!item.is_object()) continue;
      const auto observed = item.find("observed");
      if (observed != item.end() && observed->is_string()) {
        *observed = common::ascii_iequals(observed->get_ref<const std::string&>(), "true");
      }
    }
  }
}

}  // namespace

std::expected<std::string, DiagnosticError> extract_content(AiProviderKind kind,
                                                            const Json& reply) {
  switch (kind) {
    case AiProviderKind::OpenAiCompatible:
    case AiProviderKind::OpenRouter:
      return single_string(
          member(member(first_element(member(&reply, "choices")), "message"), "content"));
    case AiProviderKind::Ollama:
      return single_string(member(member(&reply, "message"), "content"));
    case AiProviderKind::Gemini: {
      const Json* parts =
          member(member(first_element(member(&reply, "candidates")), "content"), "parts");
      if (parts == nullptr || !parts->is_array()) return invalid("missing candidate content");
      std::string text = joined_texts(*parts, [](const Json&) { return true; });
      if (text.empty()) return invalid("empty candidate content");
      return text;
    }
    case AiProviderKind::Anthropic:
      break;
  }
  const Json* content = member(&reply, "content");
  if (content == nullptr || !content->is_array()) return invalid("missing content");
  std::string text = joined_texts(*content, [](const Json& block) {
    const auto type = block.find("type");
    return type != block.end() && type->is_string() &&
           type->get_ref<const std::string&>() == "text";
  });
  if (text.empty()) return invalid("empty content");
  return text;
}

std::expected<AiDiagnostic, DiagnosticError> parse_diagnostic(std::string_view text) {
  const auto unfenced = strip_code_fence(common::trim_unicode_whitespace(text));
  auto value = common::json::parse_dynamic(unfenced);
  if (!value) return invalid("diagnostic JSON: " + value.error().message());
  normalize_diagnostic_value(*value);
  auto diagnostic = common::json::from_value<AiDiagnostic>(*value);
  if (!diagnostic) return invalid(diagnostic.error().message());
  if (auto valid = diagnostic->validate(); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*diagnostic);
}

}  // namespace tamberlow::ai_debugger::provider
