#pragma once

#include <string>
#include <utility>

namespace tamberlow::scripting {

// The error of every scripting operation: a kind and the text it carries.
class ScriptError {
 public:
  enum class Kind { InvalidScript, ExecutionFailed, InvalidOutput };

  ScriptError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static ScriptError invalid_script(std::string text) {
    return {Kind::InvalidScript, std::move(text)};
  }
  static ScriptError execution_failed(std::string text) {
    return {Kind::ExecutionFailed, std::move(text)};
  }
  static ScriptError invalid_output(std::string text) {
    return {Kind::InvalidOutput, std::move(text)};
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "invalid script: {}", "script execution failed: {}" or "script returned invalid data: {}".
  std::string message() const;

  friend bool operator==(const ScriptError&, const ScriptError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace tamberlow::scripting
