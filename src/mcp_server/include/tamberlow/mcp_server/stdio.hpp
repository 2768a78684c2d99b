#pragma once

// The MCP server over standard input and output: one JSON-RPC 2.0 message a line, one request
// at a time, replies in request order. Tool calls pass the permission gates of the process's
// policy; read tools answer from the data root's store, and action tools wait for the desktop
// application's decision in mcp_approval_requests.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tamberlow/common/async_mutex.hpp"
#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/mcp_server/catalog.hpp"
#include "tamberlow/mcp_server/mobile.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::mcp_server::stdio {

inline constexpr std::chrono::seconds kApprovalTimeout{120};
inline constexpr std::chrono::milliseconds kApprovalPoll{100};

struct ServerState {
  traffic_storage::Storage storage;
  // Display form of database/tamberlow.db under the data root.
  std::string database_path;
  // As given on the command line.
  std::string data_root;
  // From the latest "initialize" that carried one.
  std::optional<std::string> client_name;
  std::chrono::nanoseconds approval_timeout = kApprovalTimeout;
  McpPolicy policy;
  // Polls of the approval wait sleep on it; its steady timeline sets the deadlines.
  std::shared_ptr<common::Clock> clock;
  mobile::DiscoveryOptions discovery;
};

using SharedState = std::shared_ptr<common::AsyncLocked<ServerState>>;

// Where the loop reads and writes; the process's own streams unless a test says otherwise.
struct StdioStreams {
  int input = 0;
  int output = 1;
  std::FILE* error = stderr;
};

struct StdioOptions {
  std::filesystem::path data_root;
  bool allow_bodies = false;
  bool allow_actions = false;
  StdioStreams streams;
  // The system clock when empty.
  std::shared_ptr<common::Clock> clock;
  mobile::DiscoveryOptions discovery;
};

// The process's mode: builds the single-thread runtime, serves until input ends or output
// closes and returns the exit code (0, or 1 when the runtime or the workspace cannot be built).
int run_stdio(const std::filesystem::path& data_root, bool allow_bodies, bool allow_actions);
int run_stdio(const StdioOptions& options);

// The loop itself, run on the runtime of run_stdio. It blocks its thread on the streams and
// the store: nothing else runs there.
boost::asio::awaitable<int> serve_stdio(StdioOptions options);

// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}.
Json error_response(Json id, std::int64_t code, std::string_view message);

// A tools/call reply whose result carries `message` as text with "isError" true.
Json tool_result_error(Json id, std::string_view message);
// A tools/call reply whose result carries the value as pretty JSON text, "isError" false.
Json tool_result_value(Json id, const Json& value);

// A read tool's answer: a value, or its pretty sorted text already written, which the long
// listings give so that thousands of rows are never built as a value.
struct WrittenReply {
  std::string text;
};
using ToolReply = std::variant<Json, WrittenReply>;

// Answers one "tools/call": never fails; every problem is a tool result marked as an error.
boost::asio::awaitable<Json> handle_tool_call(Json id, Json params, SharedState state);

// The read tools' executor: the read-only gate, then the arm of the tool's exact name. A reply,
// or the error text the agent sees.
boost::asio::awaitable<std::expected<ToolReply, std::string>> execute_tool(
    ToolCatalogEntry entry, std::string name, Json arguments, traffic_storage::Storage storage,
    std::string database_path, std::string data_root, mobile::DiscoveryOptions discovery = {});

// Argument readers of the tool arms. An argument is present only when `arguments` is an object
// with a member of that name.
//
// A string whose text, trimmed of Unicode white space, is not empty: that trimmed text.
std::optional<std::string> argument_string(const Json& arguments, std::string_view name);
// A JSON integer without sign, fraction or exponent within the width; anything else is none.
std::optional<std::uint32_t> argument_u32(const Json& arguments, std::string_view name);
std::optional<std::uint64_t> argument_u64(const Json& arguments, std::string_view name);
// Absent or null is none; a string must parse as a UUID ("{name} must be a valid UUID"), any
// other type is "{name} must be a UUID string".
std::expected<std::optional<common::Uuid>, std::string> optional_uuid(const Json& arguments,
                                                                      std::string_view name);
// As optional_uuid; absent or null is "{name} is required".
std::expected<common::Uuid, std::string> required_uuid(const Json& arguments,
                                                       std::string_view name);

}  // namespace tamberlow::mcp_server::stdio
