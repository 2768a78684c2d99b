#include "tamberlow/mcp_server/stdio.hpp"
#include "tamberlow/common/json_sorted.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <csignal>
#include <exception>
#include <variant>

#include "line_reader_internal.hpp"
#include "tamberlow/common/version.hpp"
#include "tamberlow/traffic_storage/paths.hpp"

namespace tamberlow::mcp_server::stdio {

namespace {

namespace asio = boost::asio;

constexpr std::size_t kReadBuffer = 8192;
constexpr std::string_view kDefaultProtocol = "2025-06-18";
constexpr std::string_view kActionsInstructions =
    "Tamberlow traffic access with approval-gated network actions. Action calls wait for explicit "
    "desktop approval. Body tools require --allow-bodies.";
constexpr std::string_view kReadOnlyInstructions =
    "Read-only access to Tamberlow captured traffic. Body tools require --allow-bodies. Network "
    "actions require --allow-actions and desktop approval.";

void report(std::FILE* err, std::string_view line) {
  std::fprintf(err, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(err);
}

// Lines of a file descriptor, read in blocks of 8 KiB; the last line may lack its "\n".
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line end, or none at end of input (or a failed read).
  std::optional<std::string> next() {
    for (;;) {
      if (auto line = lines_.next_line()) return line;
      char block[kReadBuffer];
      const ssize_t got = ::read(fd_, block, sizeof block);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return lines_.finish();
      lines_.append({block, static_cast<std::size_t>(got)});
    }
  }

 private:
  int fd_;
  LineBuffer lines_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

Json success_response(Json id, Json result) {
  return Json{{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

asio::awaitable<Json> initialize(const Json& params, SharedState state) {
  McpPolicy policy;
  {
    auto guard = co_await state->lock();
    if (params.is_object()) {
      const auto info = params.find("clientInfo");
      if (info != params.end() && info->is_object()) {
        const auto name = info->find("name");
        if (name != info->end() && name->is_string()) {
          guard->client_name = name->get<std::string>();
        }
      }
    }
    policy = guard->policy;
  }
  Json version = kDefaultProtocol;
  if (params.is_object()) {
    const auto requested = params.find("protocolVersion");
    if (requested != params.end() && requested->is_string()) version = *requested;
  }
  co_return Json{
      {"capabilities", Json{{"tools", Json{{"listChanged", false}}}}},
      {"instructions",
       policy.access_level == AccessLevel::Actions ? kActionsInstructions : kReadOnlyInstructions},
      {"protocolVersion", std::move(version)},
      {"serverInfo", Json{{"name", "tamberlow-mcp"}, {"version", common::version()}}},
  };
}

// The reply to one line, or none when the line asks for none.
asio::awaitable<std::optional<Json>> answer(std::string_view line, SharedState state) {
  LineMessage message = read_line_message(line);
  if (std::holds_alternative<std::monostate>(message)) co_return std::nullopt;
  if (auto* refusal = std::get_if<Json>(&message)) co_return std::move(*refusal);
  LineRequest& request = std::get<LineRequest>(message);
  Json& id = request.id;
  Json& params = request.params;
  const std::string& name = request.method;
  if (name == "notifications/initialized" || name == "notifications/cancelled") {
    co_return std::nullopt;
  }
  if (name == "initialize") {
    Json result = co_await initialize(params, state);
    co_return success_response(std::move(id), std::move(result));
  }
  if (name == "ping") co_return success_response(std::move(id), Json::object());
  if (name == "tools/list") {
    McpPolicy policy;
    {
      auto guard = co_await state->lock();
      policy = guard->policy;
    }
    co_return success_response(std::move(id), Json{{"tools", tool_definitions(policy)}});
  }
  if (name == "tools/call") {
    Json reply = co_await handle_tool_call(std::move(id), std::move(params), state);
    co_return reply;
  }
  co_return error_response(std::move(id), -32601, "method not found: " + name);
}

}  // namespace

Json error_response(Json id, std::int64_t code, std::string_view message) {
  return line_error_response(std::move(id), code, message);
}

asio::awaitable<int> serve_stdio(StdioOptions options) {
  std::FILE* err = options.streams.error;
  std::shared_ptr<common::Clock> clock =
      options.clock ? options.clock : std::make_shared<common::SystemClock>();
  traffic_storage::DataPaths paths = traffic_storage::DataPaths::make(options.data_root);
  const std::string database_path = paths.database_file().string();
  auto opened = traffic_storage::Storage::open(std::move(paths), {.clock = clock});
  if (!opened) {
    report(err, "Tamberlow MCP could not open the workspace: " + opened.error().to_string());
    co_return 1;
  }
  ServerState initial{
      .storage = std::move(*opened),
      .database_path = database_path,
      .data_root = options.data_root.string(),
      .client_name = std::nullopt,
      .approval_timeout = kApprovalTimeout,
      .policy = McpPolicy::from_flags(options.allow_bodies, options.allow_actions),
      .clock = clock,
      .discovery = options.discovery,
  };
  auto state = std::make_shared<common::AsyncLocked<ServerState>>(std::move(initial));

  LineReader reader(options.streams.input);
  for (;;) {
    std::optional<std::string> line = reader.next();
    if (!line) co_return 0;
    std::optional<Json> reply = co_await answer(*line, state);
    if (!reply) continue;
    std::string out = common::json::write_compact_sorted(*reply);
    out.push_back('\n');
    if (!write_all(options.streams.output, out)) {
      report(err, "Tamberlow MCP stdout closed");
      co_return 0;
    }
  }
}

int run_stdio(const StdioOptions& options) {
  // A closed standard output must show as a failed write, not end the process by signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception& error) {
    report(options.streams.error, std::string("Tamberlow MCP runtime failed: ") + error.what());
    return 1;
  }
  int code = 1;
  asio::co_spawn(*runtime, serve_stdio(options), [&](std::exception_ptr failure, int result) {
    if (!failure) {
      code = result;
      return;
    }
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      report(options.streams.error, std::string("Tamberlow MCP runtime failed: ") + error.what());
    }
    code = 1;
  });
  runtime->run();
  return code;
}

int run_stdio(const std::filesystem::path& data_root, bool allow_bodies, bool allow_actions) {
  return run_stdio(StdioOptions{
      .data_root = data_root, .allow_bodies = allow_bodies, .allow_actions = allow_actions});
}

}  // namespace tamberlow::mcp_server::stdio
