#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberlow/common/json.hpp"
#include "tamberlow/scripting/error.hpp"
#include "tamberlow/scripting/script.hpp"

namespace tamberlow::scripting {

class ScriptEngine;

// Header name to value, ordered by the names' bytes; a name read twice keeps the later value.
using ScriptHeaders = std::map<std::string, std::string>;

// The scripts' shared state. nlohmann::json keeps object members ordered by name, which is the
// order the scripts see and the store writes.
using SharedState = nlohmann::json;

struct ScriptRequest {
  std::string method;
  std::string url;
  ScriptHeaders headers;
  std::optional<std::string> body;

  friend bool operator==(const ScriptRequest&, const ScriptRequest&) = default;
};

struct ScriptResponse {
  std::uint16_t status_code = 0;
  ScriptHeaders headers;
  std::optional<std::string> body;

  friend bool operator==(const ScriptResponse&, const ScriptResponse&) = default;
};

// What one run returns. An absent `shared` leaves the shared state as it was.
struct ScriptOutput {
  ScriptRequest request;
  std::optional<ScriptResponse> response;
  std::optional<SharedState> shared;
  std::optional<std::vector<std::string>> logs;

  friend bool operator==(const ScriptOutput&, const ScriptOutput&) = default;
};

}  // namespace tamberlow::scripting

namespace tamberlow::common::json {

// The shared state read with the strict grammar (a repeated member keeps its last value) and
// written with the common writer.
template <>
struct Codec<nlohmann::json> {
  static Status read(const Value& v, nlohmann::json& out, ReadContext&) {
    out = nlohmann::json(to_nlohmann(v));
    return {};
  }
  static void write(Writer& w, const nlohmann::json& value) {
    w.dynamic(nlohmann::ordered_json(value));
  }
};

}  // namespace tamberlow::common::json

namespace tamberlow::scripting {

inline constexpr auto json_record(common::json::Tag<ScriptRequest>) {
  namespace j = common::json;
  using R = ScriptRequest;
  return j::record<R>("ScriptRequest", j::required("method", &R::method),
                      j::required("url", &R::url), j::required("headers", &R::headers),
                      j::optional("body", &R::body));
}

inline constexpr auto json_record(common::json::Tag<ScriptResponse>) {
  namespace j = common::json;
  using R = ScriptResponse;
  return j::record<R>("ScriptResponse", j::required("statusCode", &R::status_code),
                      j::required("headers", &R::headers), j::optional("body", &R::body));
}

inline constexpr auto json_record(common::json::Tag<ScriptOutput>) {
  namespace j = common::json;
  using R = ScriptOutput;
  return j::record<R>("ScriptOutput", j::required("request", &R::request),
                      j::optional("response", &R::response), j::optional("shared", &R::shared),
                      j::optional("logs", &R::logs));
}

// Most console.log lines one run keeps; later calls are ignored.
inline constexpr std::size_t kConsoleLineLimit = 200;

// The generated program of one run: the inputs as variables, the bounded console, the code,
// the hook of `phase` ("request" calls onRequest, anything else onResponse) and the final
// JSON text. Each input is handed over through JSON.parse of a string literal (an object
// literal would turn a member named `__proto__` into the prototype). The common writer cannot
// fail, so neither can this.
std::string build_prelude(const UserScript& script, std::string_view phase,
                          const ScriptRequest& request, const ScriptResponse* response,
                          const SharedState& shared);

// Reads the completion text of a run.
std::expected<ScriptOutput, ScriptError> read_script_output(std::string_view text);

// Runs one script once on `engine` (a pool thread's engine; see ScriptPool). The script is run
// whether enabled or not. Nothing given is changed.
std::expected<ScriptOutput, ScriptError> run_user_script(
    ScriptEngine& engine, const UserScript& script, std::string_view phase,
    const ScriptRequest& request, const ScriptResponse* response, const SharedState& shared);

// The shared state as compact JSON, members in name order.
std::string write_shared_state(const SharedState& shared);

}  // namespace tamberlow::scripting
