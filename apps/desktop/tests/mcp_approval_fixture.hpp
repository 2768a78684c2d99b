#pragma once

// MCP commands on a real state whose store an MCP process would share: approval rows are planted
// as that process writes them, then resolved through the router.

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>

#include "clocked_command_fixture.hpp"
#include "tamberlow/common/time.hpp"

namespace tamberlow::desktop::testing {

class McpApprovalTest : public ClockedCommandTest {
 protected:
  // A row as the MCP process queues it, created `age` before now and expiring 120 s after that.
  std::string queue(std::string_view tool, std::string_view arguments, int n = 1,
                    std::chrono::seconds age = std::chrono::seconds(0),
                    std::string_view status = "pending") {
    const std::string id = id_text(n);
    const auto created = manual_->now() - age;
    sqlite(fmt::format(
        "INSERT INTO mcp_approval_requests (id, created_at, expires_at, client_name, tool_name, "
        "arguments_json, status) VALUES ('{}', '{}', '{}', 'agent', '{}', '{}', '{}');",
        id, common::format_stored_time(created),
        common::format_stored_time(created + std::chrono::seconds(120)), tool, arguments, status));
    return id;
  }

  ipc::Answer resolve(const std::string& id, bool approved) {
    return call("resolve_mcp_approval", Json{{"approvalId", id}, {"approved", approved}});
  }

  std::string row(const std::string& id) {
    return sqlite(
        "SELECT status, ifnull(approved, '-'), ifnull(result_json, '-'), "
        "ifnull(error, '-'), resolved_at IS NOT NULL FROM mcp_approval_requests "
        "WHERE id = '" +
        id + "';");
  }

  std::string audit() {
    return sqlite(
        "SELECT tool_name, client_name, outcome, approved, ifnull(error, '-') FROM "
        "mcp_audit_log ORDER BY id;");
  }
};

}  // namespace tamberlow::desktop::testing
