#include "tamberlow/ipc/command_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <mutex>

#include "tamberlow/common/json.hpp"

namespace tamberlow::ipc {
namespace {

using K = ArgumentKind;

std::string json_quoted(std::string_view text) {
  return common::json::to_text(text);
}

bool is_optional(ArgumentKind kind) {
  return kind == K::OptionalText || kind == K::OptionalCount || kind == K::OptionalSize;
}

// The expected name in a reading error; empty for a JSON value, which takes anything.
std::string expected_name(const ArgumentInfo& arg) {
  switch (arg.kind) {
    case K::Text:
    case K::OptionalText:
    case K::ProgressChannel:
      return "a string";
    case K::OptionalCount:
      return "u32";
    case K::OptionalSize:
      return "usize";
    case K::Boolean:
      return "a boolean";
    case K::Record:
      return "struct " + arg.record;
    case K::JsonValue:
      break;
  }
  return {};
}

std::string valid_value(const ArgumentInfo& arg) {
  switch (arg.kind) {
    case K::Text:
    case K::OptionalText:
      return R"("x")";
    case K::OptionalCount:
    case K::OptionalSize:
      return "1";
    case K::Boolean:
      return "true";
    case K::Record: {
      auto it = record_samples().find(arg.record);
      if (it != record_samples().end()) return it->second;
      ADD_FAILURE() << "no sample of record " << arg.record;
      return "{}";
    }
    case K::JsonValue:
      return "{}";
    case K::ProgressChannel:
      return R"("progress-1")";
  }
  return "null";
}

struct Probe {
  std::string json;
  std::string found;  // as a reading error describes it
  bool type_error;    // else a value error
};

// The values each kind refuses, with how the error names them.
std::vector<Probe> refused_values(const ArgumentInfo& arg) {
  const std::vector<Probe> all_types = {
      {"true", "boolean `true`", true},
      {"1", "integer `1`", true},
      {"1.5", "floating point `1.5`", true},
      {R"("x")", R"(string "x")", true},
      {"[]", "sequence", true},
      {"{}", "map", true},
      {"null", "unit value", true},
  };
  std::vector<Probe> out;
  if (arg.kind == K::JsonValue) return out;
  for (const Probe& probe : all_types) {
    const bool own_type =
        (probe.json == R"("x")" &&
         (arg.kind == K::Text || arg.kind == K::OptionalText || arg.kind == K::ProgressChannel)) ||
        (probe.json == "true" && arg.kind == K::Boolean) ||
        (probe.json == "1" && (arg.kind == K::OptionalCount || arg.kind == K::OptionalSize)) ||
        ((probe.json == "[]" || probe.json == "{}") && arg.kind == K::Record) ||
        (probe.json == "null" && is_optional(arg.kind));
    if (!own_type) out.push_back(probe);
  }
  if (arg.kind == K::OptionalCount || arg.kind == K::OptionalSize)
    out.push_back({"-1", "integer `-1`", false});
  if (arg.kind == K::OptionalCount) out.push_back({"4294967296", "integer `4294967296`", false});
  return out;
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view error) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(error);
}

std::string payload(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ',';
    out += json_quoted(key) + ":" + value;
  }
  return out + "}";
}

void check_command(TestInvoker& invoker, const CommandInfo& info, const TableRow& row) {
  SCOPED_TRACE(info.name);
  EXPECT_EQ(info.mode, row.mode);
  EXPECT_EQ(info.arguments, row.arguments);
  if (info.arguments != row.arguments) return;

  std::vector<std::pair<std::string, std::string>> before;
  for (std::size_t i = 0; i < row.arguments.size(); ++i) {
    const ArgumentInfo& arg = row.arguments[i];
    SCOPED_TRACE(arg.key);
    if (!is_optional(arg.kind)) {
      expect_failure_string(
          invoker.call(info.name, payload(before)),
          invalid_args(info.name, arg.key,
                       "command " + info.name + " missing required key " + arg.key));
    }
    for (const Probe& probe : refused_values(arg)) {
      SCOPED_TRACE(probe.json);
      auto members = before;
      members.emplace_back(arg.key, probe.json);
      const std::string error =
          std::string(probe.type_error ? "invalid type: " : "invalid value: ") + probe.found +
          ", expected " + expected_name(arg);
      expect_failure_string(invoker.call(info.name, payload(members)),
                            invalid_args(info.name, arg.key, error));
    }
    if (i + 1 < row.arguments.size()) before.emplace_back(arg.key, valid_value(arg));
  }
  if (!row.arguments.empty()) {
    const std::string& key = row.arguments.front().key;
    expect_failure_string(invoker.call_bytes(info.name, {1, 2, 3}),
                          invalid_args(info.name, key,
                                       "command " + info.name + " expected a value for key " + key +
                                           " but the IPC call used a bytes payload"));
  }
}

}  // namespace

void PrintTo(Mode mode, std::ostream* out) {
  *out << (mode == Mode::Sync ? "sync" : "async");
}

void PrintTo(const ArgumentInfo& arg, std::ostream* out) {
  *out << arg.key << ": " << argument_kind_name(arg.kind);
  if (!arg.record.empty()) *out << ' ' << arg.record;
}

const std::vector<TableRow>& command_table() {
  static const std::vector<TableRow> table = {
      {"clear_traffic", Mode::Async, {}},
      {"get_cleanup_status", Mode::Async, {}},
      {"get_exchange", Mode::Async, {{"exchangeId", K::Text, ""}}},
      {"search_exchange_suggestions",
       Mode::Async,
       {{"prefix", K::Text, ""},
        {"sessionId", K::OptionalText, ""},
        {"limit", K::OptionalCount, ""}}},
      {"delete_saved_filter", Mode::Async, {{"filterId", K::Text, ""}}},
      {"save_saved_filter", Mode::Async, {{"input", K::Record, "SavedFilterInput"}}},
      {"list_saved_filters", Mode::Async, {}},
      {"list_exchanges", Mode::Async, {{"query", K::Record, "ExchangeQuery"}}},
      {"resolve_mcp_approval",
       Mode::Async,
       {{"approvalId", K::Text, ""}, {"approved", K::Boolean, ""}}},
      {"list_mcp_audit",
       Mode::Async,
       {{"limit", K::OptionalCount, ""}, {"offset", K::OptionalCount, ""}}},
      {"list_mcp_approvals", Mode::Async, {}},
      {"list_ai_analyses", Mode::Async, {{"exchangeId", K::Text, ""}}},
      {"get_storage_stats", Mode::Async, {}},
      {"analyze_ai_exchange",
       Mode::Async,
       {{"exchangeId", K::Text, ""}, {"consentExternal", K::Boolean, ""}}},
      {"preview_ai_redaction", Mode::Async, {{"exchangeId", K::Text, ""}}},
      {"save_ai_settings", Mode::Async, {{"input", K::Record, "SaveAiSettingsInput"}}},
      {"get_ai_settings", Mode::Async, {}},
      {"get_mcp_config", Mode::Sync, {}},
      {"restore_capture_devices", Mode::Async, {}},
      {"configure_capture_devices", Mode::Async, {}},
      {"get_capture_devices", Mode::Async, {}},
      {"disable_system_proxy", Mode::Async, {}},
      {"enable_system_proxy", Mode::Async, {}},
      {"get_system_proxy_status", Mode::Async, {}},
      {"stop_capture", Mode::Async, {}},
      {"start_capture", Mode::Async, {}},
      {"install_app_update", Mode::Async, {{"onEvent", K::ProgressChannel, ""}}},
      {"check_app_update", Mode::Async, {}},
      {"open_applications_folder", Mode::Sync, {}},
      {"get_update_location", Mode::Sync, {}},
      {"get_runtime_health", Mode::Async, {}},
      {"get_proxy_status", Mode::Async, {}},
      {"get_bootstrap", Mode::Async, {}},
      {"end_session", Mode::Async, {{"sessionId", K::Text, ""}}},
      {"create_session", Mode::Async, {{"name", K::Text, ""}}},
      {"list_sessions", Mode::Async, {}},
      {"reset_settings", Mode::Async, {}},
      {"save_settings", Mode::Async, {{"settings", K::Record, "AppSettings"}}},
      {"rotate_ca_certificate", Mode::Async, {}},
      {"remove_ca_certificate", Mode::Async, {}},
      {"install_ca_certificate", Mode::Async, {}},
      {"set_interceptor_rule_enabled",
       Mode::Async,
       {{"interceptorRuleId", K::Text, ""}, {"enabled", K::Boolean, ""}}},
      {"delete_interceptor_rule", Mode::Async, {{"interceptorRuleId", K::Text, ""}}},
      {"save_interceptor_rule", Mode::Async, {{"rule", K::Record, "InterceptorRule"}}},
      {"set_interceptor_enabled", Mode::Async, {{"enabled", K::Boolean, ""}}},
      {"get_interceptor_state", Mode::Async, {}},
      {"resolve_breakpoint",
       Mode::Async,
       {{"breakpointId", K::Text, ""}, {"decision", K::Record, "BreakpointDecision"}}},
      {"list_paused_breakpoints", Mode::Async, {}},
      {"set_breakpoint_enabled",
       Mode::Async,
       {{"breakpointId", K::Text, ""}, {"enabled", K::Boolean, ""}}},
      {"delete_breakpoint_rule", Mode::Async, {{"breakpointId", K::Text, ""}}},
      {"save_breakpoint_rule", Mode::Async, {{"rule", K::Record, "BreakpointRule"}}},
      {"list_breakpoint_rules", Mode::Async, {}},
      {"test_script",
       Mode::Async,
       {{"script", K::Record, "UserScript"},
        {"request", K::Record, "ScriptRequest"},
        {"response", K::Record, "ScriptResponse"},
        {"shared", K::JsonValue, ""}}},
      {"clear_script_console", Mode::Sync, {}},
      {"list_script_console", Mode::Sync, {{"limit", K::OptionalSize, ""}}},
      {"reset_script_shared_state", Mode::Async, {}},
      {"get_script_shared_state", Mode::Async, {}},
      {"set_script_enabled", Mode::Async, {{"scriptId", K::Text, ""}, {"enabled", K::Boolean, ""}}},
      {"delete_script", Mode::Async, {{"scriptId", K::Text, ""}}},
      {"save_script", Mode::Async, {{"script", K::Record, "UserScript"}}},
      {"list_scripts", Mode::Async, {}},
      {"set_rule_enabled", Mode::Async, {{"ruleId", K::Text, ""}, {"enabled", K::Boolean, ""}}},
      {"delete_rule", Mode::Async, {{"ruleId", K::Text, ""}}},
      {"save_rule", Mode::Async, {{"rule", K::Record, "ProxyRule"}}},
      {"list_rules", Mode::Async, {}},
      {"read_exchange_body", Mode::Async, {{"bodyId", K::Text, ""}}},
      {"delete_exchange", Mode::Async, {{"exchangeId", K::Text, ""}}},
      {"run_retention_cleanup", Mode::Async, {}},
      {"get_certificate_authority", Mode::Async, {}},
      {"export_exchange_body", Mode::Async, {{"exchangeId", K::Text, ""}, {"kind", K::Text, ""}}},
      {"import_har", Mode::Async, {{"payload", K::Text, ""}}},
      {"export_session_har", Mode::Async, {{"sessionId", K::Text, ""}}},
      {"export_exchange_har", Mode::Async, {{"exchangeId", K::Text, ""}}},
      {"parse_curl_command", Mode::Sync, {{"command", K::Text, ""}}},
      {"exchange_to_curl", Mode::Async, {{"exchangeId", K::Text, ""}}},
      {"get_replay_request", Mode::Async, {{"exchangeId", K::Text, ""}}},
      {"import_composer_workspace", Mode::Async, {{"payload", K::Text, ""}}},
      {"export_composer_workspace", Mode::Async, {}},
      {"execute_composer_request",
       Mode::Async,
       {{"request", K::Record, "ComposerRequest"}, {"environmentId", K::OptionalText, ""}}},
      {"delete_composer_environment", Mode::Async, {{"environmentId", K::Text, ""}}},
      {"save_composer_environment",
       Mode::Async,
       {{"environment", K::Record, "SaveComposerEnvironmentInput"}}},
      {"list_composer_environments", Mode::Async, {}},
      {"delete_saved_request", Mode::Async, {{"requestId", K::Text, ""}}},
      {"save_saved_request", Mode::Async, {{"request", K::Record, "SavedRequest"}}},
      {"get_saved_request", Mode::Async, {{"requestId", K::Text, ""}}},
      {"list_saved_requests", Mode::Async, {{"collectionId", K::OptionalText, ""}}},
      {"delete_composer_collection", Mode::Async, {{"collectionId", K::Text, ""}}},
      {"save_composer_collection", Mode::Async, {{"collection", K::Record, "Collection"}}},
      {"list_composer_collections", Mode::Async, {}},
      {"read_websocket_frame_payload", Mode::Async, {{"frameId", K::Text, ""}}},
      {"list_websocket_frames",
       Mode::Async,
       {{"websocketSessionId", K::Text, ""},
        {"limit", K::OptionalCount, ""},
        {"offset", K::OptionalCount, ""}}},
      {"get_websocket_session", Mode::Async, {{"websocketSessionId", K::Text, ""}}},
      {"list_websocket_sessions",
       Mode::Async,
       {{"sessionId", K::OptionalText, ""},
        {"limit", K::OptionalCount, ""},
        {"offset", K::OptionalCount, ""}}},
      {"resolve_interceptor",
       Mode::Async,
       {{"interceptorId", K::Text, ""}, {"decision", K::Record, "ResolveInterceptorDecision"}}},
  };
  return table;
}

const TableRow* find_table_row(std::string_view name) {
  for (const TableRow& row : command_table()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

const std::map<std::string, std::string, std::less<>>& record_samples() {
  static const std::map<std::string, std::string, std::less<>> samples = {
      {"UserScript", R"({"id":"0190a5b4-0000-7000-8000-000000000001","name":"x","description":"",)"
                     R"("enabled":true,"priority":0,"phase":"request","code":"",)"
                     R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"})"},
      {"ScriptRequest", R"({"method":"GET","url":"http://127.0.0.1/","headers":{},"body":null})"},
      {"ScriptResponse", R"({"statusCode":200,"headers":{},"body":null})"},
      {"ComposerRequest",
       R"({"method":"GET","url":"http://127.0.0.1/","headers":[],"query":[],"body":null,)"
       R"("bodyType":null,"auth":null})"},
  };
  return samples;
}

void check_argument_table(TestInvoker& invoker, CommandRegistry registry) {
  auto entered = std::make_shared<std::map<std::string, int, std::less<>>>();
  auto mutex = std::make_shared<std::mutex>();
  invoker.install(std::move(registry), [entered, mutex](std::string_view name) {
    std::lock_guard lock(*mutex);
    ++(*entered)[std::string(name)];
  });

  for (const CommandInfo* info : invoker.router().commands()) {
    const TableRow* row = find_table_row(info->name);
    if (row == nullptr) {
      ADD_FAILURE() << "registered command " << info->name << " is not in the command table";
      continue;
    }
    check_command(invoker, *info, *row);
  }
  std::vector<std::string_view> missing;
  for (const TableRow& row : command_table()) {
    if (invoker.router().find(row.name) == nullptr) missing.push_back(row.name);
  }
  if (!missing.empty()) {
    std::cout << missing.size() << " commands of the table are not registered yet:";
    for (std::string_view name : missing) std::cout << ' ' << name;
    std::cout << '\n';
  }
  std::lock_guard lock(*mutex);
  for (const auto& [name, count] : *entered)
    ADD_FAILURE() << "handler of " << name << " entered " << count << " times";
}

}  // namespace tamberlow::ipc
