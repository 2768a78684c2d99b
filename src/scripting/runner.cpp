#include "tamberlow/scripting/runner.hpp"

#include "tamberlow/scripting/pool.hpp"

namespace tamberlow::scripting {

namespace j = common::json;

std::string write_shared_state(const SharedState& shared) {
  return j::to_text(shared);
}

namespace {

void append_parsed(std::string& out, std::string_view name, std::string_view json) {
  out += "let ";
  out += name;
  out += " = JSON.parse(";
  j::Writer literal(out);
  literal.string(json);
  out += ");\n";
}

// The prelude, and in `code_at` where the script's code begins in it.
std::string prelude_text(const UserScript& script, std::string_view phase,
                         const ScriptRequest& request, const ScriptResponse* response,
                         const SharedState& shared, std::size_t& code_at) {
  std::string out =
      "\n"
      "const __logs = [];\n"
      "const console = {\n"
      "  log: (...args) => {\n"
      "    if (__logs.length < " +
      std::to_string(kConsoleLineLimit) +
      ") {\n"
      "      __logs.push(args.map((value) => String(value)).join(\" \"));\n"
      "    }\n"
      "  }\n"
      "};\n";
  append_parsed(out, "request", j::to_text(request));
  append_parsed(out, "response", response ? j::to_text(*response) : std::string("null"));
  append_parsed(out, "shared", write_shared_state(shared));
  code_at = out.size();
  out += script.code;
  out += '\n';
  out += phase == "request"
             ? "if (typeof onRequest === 'function') { onRequest(request, response); }\n"
             : "if (typeof onResponse === 'function') { onResponse(request, response); }\n";
  out += "JSON.stringify({ request, response, shared, logs: __logs });\n";
  return out;
}

}  // namespace

std::string build_prelude(const UserScript& script, std::string_view phase,
                          const ScriptRequest& request, const ScriptResponse* response,
                          const SharedState& shared) {
  std::size_t code_at = 0;
  return prelude_text(script, phase, request, response, shared, code_at);
}

std::expected<ScriptOutput, ScriptError> read_script_output(std::string_view text) {
  auto output = j::from_text<ScriptOutput>(text);
  if (!output) return std::unexpected(ScriptError::invalid_output(output.error().message()));
  return std::move(*output);
}

std::expected<ScriptOutput, ScriptError> run_user_script(
    ScriptEngine& engine, const UserScript& script, std::string_view phase,
    const ScriptRequest& request, const ScriptResponse* response, const SharedState& shared) {
  if (auto valid = script.validate(); !valid) return std::unexpected(valid.error());
  std::size_t code_at = 0;
  const std::string prelude = prelude_text(script, phase, request, response, shared, code_at);
  // Only the user's code can loop: the prelude's own statements have none, and its inputs sit in
  // string literals.
  auto completion =
      engine.evaluate(prelude, std::string_view(prelude).substr(code_at, script.code.size()));
  if (!completion) return std::unexpected(ScriptError::execution_failed(completion.error()));
  return read_script_output(*completion);
}

}  // namespace tamberlow::scripting
