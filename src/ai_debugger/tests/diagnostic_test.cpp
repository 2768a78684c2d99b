#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <variant>

#include "tamberlow/ai_debugger/diagnostic.hpp"
#include "tamberlow/ai_debugger/provider.hpp"

namespace tamberlow::ai_debugger {
namespace {

using provider::extract_content;
using provider::parse_diagnostic;
using Kind = AiProviderKind;

constexpr std::string_view kInvalidPrefix = "AI provider returned invalid diagnostics: ";

// The model's text as expected, or the full message of the failure.
struct Outcome {
  bool ok;
  std::string text;
};
Outcome text(std::string value) {
  return {true, std::move(value)};
}
Outcome failure(std::string_view detail) {
  return {false, std::string(kInvalidPrefix) + std::string(detail)};
}

struct ExtractCase {
  std::string_view name;
  Kind kind;
  std::string_view reply;
  Outcome expected;
};

TEST(ExtractContent, TakesTheTextWhereTheKindPutsIt) {
  constexpr std::string_view kChat = R"({"choices":[{"message":{"content":"hi"}}]})";
  const ExtractCase cases[] = {
      {"chat completions", Kind::OpenAiCompatible, kChat, text("hi")},
      {"router", Kind::OpenRouter, kChat, text("hi")},
      {"chat content null", Kind::OpenRouter, R"({"choices":[{"message":{"content":null}}]})",
       failure("missing message content")},
      {"chat content absent", Kind::OpenAiCompatible, R"({"choices":[{"message":{}}]})",
       failure("missing message content")},
      {"chat content as parts", Kind::OpenAiCompatible,
       R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]}}]})",
       failure("missing message content")},
      {"no choices", Kind::OpenAiCompatible, R"({"choices":[]})",
       failure("missing message content")},
      {"empty chat content is not an error here", Kind::OpenAiCompatible,
       R"({"choices":[{"message":{"content":""}}]})", text("")},
      {"ollama looks only at /message/content", Kind::Ollama, kChat,
       failure("missing message content")},
      {"ollama", Kind::Ollama, R"({"message":{"role":"assistant","content":"{}"}})", text("{}")},
      {"ollama reply not an object", Kind::Ollama, R"("x")", failure("missing message content")},
      {"gemini parts without text are skipped", Kind::Gemini,
       R"({"candidates":[{"content":{"parts":[{"text":"a"},{"inlineData":{}},{"text":"b"}]}},{"content":{"parts":[{"text":"z"}]}}]})",
       text("ab")},
      {"gemini empty parts", Kind::Gemini, R"({"candidates":[{"content":{"parts":[]}}]})",
       failure("empty candidate content")},
      {"gemini no candidates", Kind::Gemini, R"({"promptFeedback":{}})",
       failure("missing candidate content")},
      {"gemini parts not an array", Kind::Gemini,
       R"({"candidates":[{"content":{"parts":{"text":"a"}}}]})",
       failure("missing candidate content")},
      {"anthropic text blocks only", Kind::Anthropic,
       R"({"content":[{"type":"tool_use","text":"no"},{"type":"Text","text":"no"},{"type":"text","text":"yes"},{"type":"text","text":"!"}]})",
       text("yes!")},
      {"anthropic content a string", Kind::Anthropic, R"({"content":"x"})",
       failure("missing content")},
      {"anthropic reply not an object", Kind::Anthropic, R"([{"type":"text","text":"x"}])",
       failure("missing content")},
      {"anthropic tool use only", Kind::Anthropic,
       R"({"content":[{"type":"tool_use","id":"t","input":{}}]})", failure("empty content")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = common::json::parse_dynamic(c.reply);
    ASSERT_TRUE(reply.has_value());
    const auto result = extract_content(c.kind, *reply);
    if (c.expected.ok) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(*result, c.expected.text);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), DiagnosticErrorKind::InvalidDiagnostics);
      EXPECT_EQ(result.error().to_string(), c.expected.text);
    }
  }
}

constexpr std::string_view kValid =
    R"({"summary":"s","severity":"high","findings":[],"evidence":[],"possibleCauses":[],"recommendedActions":[],"confidence":0.5})";

// kValid with members' values replaced (or the members added).
std::string with_members(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  auto json = *common::json::parse_dynamic(kValid);
  for (const auto& [key, value] : members) {
    json[std::string(key)] = *common::json::parse_dynamic(value);
  }
  return common::json::write_dynamic(json);
}
std::string with_member(std::string_view key, std::string_view value) {
  return with_members({{key, value}});
}
std::string without_member(std::string_view key) {
  auto json = *common::json::parse_dynamic(kValid);
  json.erase(std::string(key));
  return common::json::write_dynamic(json);
}

struct ParseCase {
  std::string_view name;
  std::string input;
  // The record's JSON as the writer gives it, or the failure's full message.
  Outcome expected;
};

Outcome record(std::string_view json) {
  return {true, std::string(json)};
}
Outcome error_message(std::string message) {
  return {false, std::move(message)};
}

TEST(ParseDiagnostic, AllowsTheFixedHabitsAndNothingMore) {
  const std::string written =
      R"({"summary":"s","severity":"high","findings":[],"evidence":[],"possibleCauses":[],"recommendedActions":[],"confidence":0.5})";
  const auto written_with = [&](std::string_view from, std::string_view to) {
    std::string out = written;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  const std::string fenced = "```json\n" + std::string(kValid) + "\n```";
  const ParseCase cases[] = {
      {"plain", std::string(kValid), record(written)},
      {"surrounding white space", " \n\t" + std::string(kValid) + "\u2003\n", record(written)},
      {"fence with a language tag", fenced, record(written)},
      {"fence with white space around", "  \n" + fenced + "\n ", record(written)},
      {"fence on one line", "```json " + std::string(kValid) + " ```",
       failure("diagnostic JSON: EOF while parsing a value at line 1 column 0")},
      {"prose before the fence", "Result:\n" + fenced,
       failure("diagnostic JSON: expected value at line 1 column 1")},
      {"empty text", "", failure("diagnostic JSON: EOF while parsing a value at line 1 column 0")},
      {"prose before the object", "Here is the analysis: " + std::string(kValid),
       failure("diagnostic JSON: expected value at line 1 column 1")},
      {"a sentence after the object", R"({"summary":1} and more)",
       failure("diagnostic JSON: trailing characters at line 1 column 15")},
      {"severity and basis in any case",
       with_members({{"severity", R"("HIGH")"},
                     {"findings", R"([{"statement":"t","basis":"Observation"}])"}}),
       record(written_with(R"("findings":[])",
                           R"("findings":[{"statement":"t","basis":"observation"}])"))},
      {"severity with a leading space", with_member("severity", R"(" high")"),
       failure("unknown variant ` high`, expected one of `info`, `low`, `medium`, `high`, "
               "`critical`")},
      {"unknown severity", with_member("severity", R"("warning")"),
       failure("unknown variant `warning`, expected one of `info`, `low`, `medium`, `high`, "
               "`critical`")},
      {"unknown basis", with_member("findings", R"([{"statement":"t","basis":"guess"}])"),
       failure("unknown variant `guess`, expected `observation` or `hypothesis`")},
      {"observed as strings",
       with_member(
           "evidence",
           R"([{"label":"a","detail":"d","observed":"TRUE"},{"label":"b","detail":"","observed":"yes"},{"label":"c","detail":"","observed":"true "}])"),
       record(written_with(
           R"("evidence":[])",
           R"("evidence":[{"label":"a","detail":"d","observed":true},{"label":"b","detail":"","observed":false},{"label":"c","detail":"","observed":false}])"))},
      {"observed as a number",
       with_member("evidence", R"([{"label":"a","detail":"d","observed":1}])"),
       failure("invalid type: integer `1`, expected a boolean")},
      {"confidence 1 is 1.0", with_member("confidence", "1"), record(written_with("0.5", "1.0"))},
      {"confidence 0", with_member("confidence", "0"), record(written_with("0.5", "0.0"))},
      {"confidence -0", with_member("confidence", "-0.0"), record(written_with("0.5", "-0.0"))},
      {"confidence 1.01", with_member("confidence", "1.01"),
       error_message("confidence must be between 0.0 and 1.0")},
      {"confidence -0.1", with_member("confidence", "-0.1"),
       error_message("confidence must be between 0.0 and 1.0")},
      {"confidence as a string", with_member("confidence", R"("0.9")"),
       failure("invalid type: string \"0.9\", expected f64")},
      {"possibleCauses missing", without_member("possibleCauses"),
       failure("missing field `possibleCauses`")},
      {"possibleCauses null", with_member("possibleCauses", "null"),
       failure("invalid type: unit value, expected a sequence")},
      {"blank summary before the confidence",
       with_members({{"summary", R"(" \n ")"}, {"confidence", "7"}}),
       error_message("diagnostic summary must not be empty")},
      {"summary keeps its spaces", with_member("summary", R"("  s ")"),
       record(written_with(R"("summary":"s")", R"("summary":"  s ")"))},
      {"extra members are dropped", with_member("notes", R"({"a":[1]})"), record(written)},
      {"the last duplicate key wins",
       R"({"summary":"first","summary":"s","severity":"high","findings":[],"evidence":[],"possibleCauses":[],"recommendedActions":[],"confidence":0.5})",
       record(written)},
      {"the array form with exact words",
       R"(["s","high",[["t","hypothesis"]],[["l","d",true]],["c"],["a"],0.85])",
       record(
           R"({"summary":"s","severity":"high","findings":[{"statement":"t","basis":"hypothesis"}],"evidence":[{"label":"l","detail":"d","observed":true}],"possibleCauses":["c"],"recommendedActions":["a"],"confidence":0.85})")},
      {"the array form escapes normalising", R"(["s","HIGH",[],[],[],[],0.5])",
       failure("unknown variant `HIGH`, expected one of `info`, `low`, `medium`, `high`, "
               "`critical`")},
      {"a word as a one-member object", with_member("severity", R"({"critical":null})"),
       record(written_with(R"("high")", R"("critical")"))},
      {"a one-member word escapes normalising", with_member("severity", R"({"Critical":null})"),
       failure("unknown variant `Critical`, expected one of `info`, `low`, `medium`, `high`, "
               "`critical`")},
      {"the array form of the wrong length", R"(["s","high",[],[],[],[]])",
       failure("invalid length 6, expected struct AiDiagnostic with 7 elements")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parse_diagnostic(c.input);
    if (c.expected.ok) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(serialize_ai_diagnostic(*result), c.expected.text);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), c.expected.text);
    }
  }
}

TEST(ParseDiagnostic, ValidationFailuresAreTheirOwnKinds) {
  const auto empty = parse_diagnostic(with_member("summary", R"("\t")"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), DiagnosticError::empty_summary());
  const auto out_of_range = parse_diagnostic(with_member("confidence", "2"));
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error(), DiagnosticError::invalid_confidence());
}

TEST(AiDiagnosticValidate, RefusesNonFiniteConfidence) {
  AiDiagnostic diagnostic;
  diagnostic.summary = "s";
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(), -1e-300, 1.0000000000000002}) {
    diagnostic.confidence = bad;
    EXPECT_EQ(diagnostic.validate(), std::unexpected(DiagnosticError::invalid_confidence())) << bad;
  }
  diagnostic.confidence = 1.0;
  EXPECT_TRUE(diagnostic.validate().has_value());
}

TEST(SerializeAiDiagnostic, WritesTheStoredForm) {
  const AiDiagnostic diagnostic{
      .summary = "s",
      .severity = DiagnosticSeverity::High,
      .findings = {},
      .evidence = {},
      .possible_causes = {},
      .recommended_actions = {},
      .confidence = 1.0,
  };
  EXPECT_EQ(
      serialize_ai_diagnostic(diagnostic),
      R"({"summary":"s","severity":"high","findings":[],"evidence":[],"possibleCauses":[],"recommendedActions":[],"confidence":1.0})");
  EXPECT_EQ(as_str(DiagnosticSeverity::Critical), "critical");
}

TEST(StoredDiagnostic, IsStricterThanTheModelReader) {
  const std::pair<std::string, std::string_view> cases[] = {
      {with_member("severity", R"("HIGH")"),
       "unknown variant `HIGH`, expected one of `info`, `low`, `medium`, `high`, `critical` at "
       "line 1 column 32"},
      {with_member("evidence", R"([{"label":"a","detail":"d","observed":"true"}])"),
       "invalid type: string \"true\", expected a boolean at line 1 column 102"},
      {R"({"summary":"s","summary":"t"})", "duplicate field `summary` at line 1 column 25"},
      {without_member("confidence"), "missing field `confidence` at line 1 column 105"},
  };
  for (const auto& [text, message] : cases) {
    const auto read = read_stored_diagnostic(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message(), message);
  }
  // No record rule is checked on reading back.
  const auto unchecked = read_stored_diagnostic(with_member("confidence", "7"));
  ASSERT_TRUE(unchecked.has_value());
  EXPECT_EQ(unchecked->confidence, 7.0);
}

// Texts with escapes, controls, non-ASCII and invalid-free UTF-8 from a small alphabet.
std::string random_text(std::mt19937_64& random) {
  static constexpr std::string_view kPieces[] = {"a", " ", "\"", "\\", "\n", "\x01",   "\x7f",
                                                 "é", "€", "😀",  "{",  "}",  "\u2028", "/"};
  std::string out;
  const auto length = random() % 12;
  for (std::size_t i = 0; i < length; ++i) out += kPieces[random() % std::size(kPieces)];
  return out;
}

std::vector<std::string> random_texts(std::mt19937_64& random) {
  std::vector<std::string> out(random() % 4);
  for (auto& item : out) item = random_text(random);
  return out;
}

double random_confidence(std::mt19937_64& random) {
  switch (random() % 4) {
    case 0:
      return 0.0;
    case 1:
      return 1.0;
    case 2:
      return static_cast<double>(random() % 1000) / 1000.0;
    default:
      return std::uniform_real_distribution<double>(0.0, 1.0)(random);
  }
}

TEST(StoredDiagnostic, WritingThenReadingGivesAnEqualRecord) {
  std::mt19937_64 random(20260131);
  for (int round = 0; round < 2000; ++round) {
    AiDiagnostic diagnostic;
    diagnostic.summary = "s" + random_text(random);
    diagnostic.severity = static_cast<DiagnosticSeverity>(random() % 5);
    for (auto i = random() % 4; i > 0; --i) {
      diagnostic.findings.push_back({random_text(random), static_cast<FindingBasis>(random() % 2)});
    }
    for (auto i = random() % 4; i > 0; --i) {
      diagnostic.evidence.push_back({random_text(random), random_text(random), random() % 2 == 0});
    }
    diagnostic.possible_causes = random_texts(random);
    diagnostic.recommended_actions = random_texts(random);
    diagnostic.confidence = random_confidence(random);

    const std::string written = serialize_ai_diagnostic(diagnostic);
    const auto read = read_stored_diagnostic(written);
    ASSERT_TRUE(read.has_value()) << written << ": " << read.error().message();
    ASSERT_EQ(*read, diagnostic) << written;
    // The model's reader takes the same text to the same record.
    const auto parsed = parse_diagnostic(written);
    ASSERT_TRUE(parsed.has_value()) << written;
    ASSERT_EQ(*parsed, diagnostic) << written;
  }
}

TEST(DiagnosticErrorText, EveryKindDisplaysItsMessage) {
  const std::pair<DiagnosticError, std::string_view> cases[] = {
      {DiagnosticError::empty_summary(), "diagnostic summary must not be empty"},
      {DiagnosticError::invalid_confidence(), "confidence must be between 0.0 and 1.0"},
      {DiagnosticError::consent_required(), "external analysis requires explicit user consent"},
      {DiagnosticError::invalid_configuration("model must not be empty"),
       "invalid AI provider configuration: model must not be empty"},
      {DiagnosticError::request_failed("HTTP 500"), "AI provider request failed: HTTP 500"},
      {DiagnosticError::timed_out(), "AI provider request timed out"},
      {DiagnosticError::missing_api_key(), "AI provider requires an API key"},
      {DiagnosticError::invalid_diagnostics("missing content"),
       "AI provider returned invalid diagnostics: missing content"},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(error.to_string(), message);
}

}  // namespace
}  // namespace tamberlow::ai_debugger
