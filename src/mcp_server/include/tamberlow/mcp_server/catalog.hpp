#pragma once

// The fixed catalog of MCP tools: each tool's class, whether it hands out captured payloads and
// whether the desktop application runs it after approval; the definitions that "tools/list"
// publishes for a policy; and the URL and brief forms of an exchange summary.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamberlow/common/json.hpp"
#include "tamberlow/traffic_storage/summary.hpp"

namespace tamberlow::mcp_server {

// Values whose objects list their members in ascending byte order of the keys, as every JSON
// object of the protocol does.
using Json = nlohmann::json;

enum class ToolClass : std::uint8_t { Read = 0, Analysis = 1, Action = 2 };

struct ToolCatalogEntry {
  std::string_view name;
  ToolClass tool_class = ToolClass::Read;
  // The tool returns captured body or frame payload data.
  bool requires_bodies = false;
  // The desktop application executes it once the user approves.
  bool requires_approval = false;

  friend bool operator==(const ToolCatalogEntry&, const ToolCatalogEntry&) = default;
};

enum class AccessLevel : std::uint8_t { ReadOnly = 0, Analysis = 1, Actions = 2 };

// The permissions of one server process, fixed by its command line.
struct McpPolicy {
  bool allow_bodies = false;
  bool allow_actions = false;
  AccessLevel access_level = AccessLevel::ReadOnly;

  // Actions with --allow-actions, ReadOnly without; Analysis never comes from a command line.
  static McpPolicy from_flags(bool allow_bodies, bool allow_actions);

  friend bool operator==(const McpPolicy&, const McpPolicy&) = default;
};

// The 27 rows in their fixed order.
std::span<const ToolCatalogEntry> tool_catalog();

// The row of that exact (case-sensitive) name.
std::optional<ToolCatalogEntry> find_tool(std::string_view name);

// The description and input schema of a tool; a name without an entry of its own gets the
// read-only status description and an empty object schema.
std::pair<std::string, Json> tool_input_schema(std::string_view name);

// {"description", "inputSchema", "name"} of one row.
Json tool_definition(const ToolCatalogEntry& entry);

// The definitions the policy lists, in catalog order: every read tool, never an analysis tool,
// and the actions only with both Actions access and allow_actions (export_har with bodies too).
Json tool_definitions(const McpPolicy& policy);

// "{scheme}://{host}{:port}{path}{?query}", the port left out only for exactly "http" on 80 and
// exactly "https" on 443.
std::string summary_url(const traffic_storage::ExchangeSummary& summary);

// {"durationMs", "error", "id", "method", "state", "statusCode", "url"}; absent values null.
Json request_brief(const traffic_storage::ExchangeSummary& summary);

// The briefs {"durationMs", "error", "id", "method", "state", "statusCode", "url"} of the first
// `count` summaries that did not succeed (state other than "completed", or a status of 400 and
// above), in input order.
Json failed_request_briefs(std::span<const traffic_storage::ExchangeSummary> summaries,
                           std::size_t count);

}  // namespace tamberlow::mcp_server
