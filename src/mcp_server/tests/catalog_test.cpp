#include "tamberlow/mcp_server/catalog.hpp"
#include "tamberlow/common/json_sorted.hpp"

#include <gtest/gtest.h>

namespace tamberlow::mcp_server {
namespace {

std::vector<std::string> listed_names(const McpPolicy& policy) {
  std::vector<std::string> names;
  for (const auto& definition : tool_definitions(policy)) names.push_back(definition["name"]);
  return names;
}

TEST(ToolCatalog, ListsReadToolsAlwaysAndActionsOnlyWithTheirFlags) {
  struct Case {
    bool bodies;
    bool actions;
    std::vector<std::string> extra;
  };
  const std::vector<std::string> five{"replay_request", "create_mock_rule", "create_breakpoint",
                                      "configure_capture_devices", "restore_capture_devices"};
  const std::vector<std::string> six{
      "replay_request", "create_mock_rule",          "create_breakpoint",
      "export_har",     "configure_capture_devices", "restore_capture_devices"};
  const Case cases[] = {
      {false, false, {}}, {true, false, {}}, {false, true, five}, {true, true, six}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "bodies " << c.bodies << " actions " << c.actions);
    std::vector<std::string> expected;
    for (const auto& entry : tool_catalog().first(17)) expected.emplace_back(entry.name);
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(listed_names(McpPolicy::from_flags(c.bodies, c.actions)), expected);
  }
  // Actions need both the access level and the flag.
  EXPECT_EQ(listed_names(McpPolicy{true, false, AccessLevel::Actions}).size(), 17u);
  EXPECT_EQ(listed_names(McpPolicy{true, true, AccessLevel::Analysis}).size(), 17u);
}

TEST(ToolCatalog, LooksToolsUpByExactName) {
  EXPECT_EQ(find_tool("export_har"),
            (ToolCatalogEntry{"export_har", ToolClass::Action, true, true}));
  EXPECT_EQ(find_tool("explain_response")->tool_class, ToolClass::Analysis);
  EXPECT_FALSE(find_tool("Export_Har"));
  EXPECT_FALSE(find_tool("export_har "));
  // A name without a schema of its own gets the status entry.
  auto [description, schema] = tool_input_schema("analyze_request");
  EXPECT_EQ(description, "Tamberlow read-only status.");
  EXPECT_EQ(common::json::write_compact_sorted(schema), R"({"properties":{},"type":"object"})");
}

traffic_storage::ExchangeSummary summary(std::string scheme, std::uint16_t port,
                                         std::string query = "") {
  traffic_storage::ExchangeSummary s;
  s.scheme = std::move(scheme);
  s.host = "api.test";
  s.port = port;
  s.path = "/v1/items";
  s.query_string = std::move(query);
  s.state = "completed";
  return s;
}

TEST(SummaryUrl, LeavesOutOnlyTheExactDefaultPort) {
  const std::pair<traffic_storage::ExchangeSummary, std::string> cases[] = {
      {summary("http", 80), "http://api.test/v1/items"},
      {summary("https", 443, "a=1&b"), "https://api.test/v1/items?a=1&b"},
      {summary("HTTP", 80), "HTTP://api.test:80/v1/items"},
      {summary("https", 80), "https://api.test:80/v1/items"},
      {summary("http", 8080, ""), "http://api.test:8080/v1/items"},
  };
  for (const auto& [s, url] : cases) EXPECT_EQ(summary_url(s), url);
}

TEST(FailedRequestBriefs, KeepFailuresInOrderUpToTheCount) {
  auto with = [](std::optional<std::uint16_t> status, std::string state, std::string path) {
    auto s = summary("https", 443);
    s.status_code = status;
    s.state = std::move(state);
    s.path = std::move(path);
    return s;
  };
  std::vector<traffic_storage::ExchangeSummary> summaries{
      with(399, "completed", "/ok399"),          with(400, "completed", "/bad400"),
      with(std::nullopt, "completed", "/none"),  with(200, "failed", "/failed200"),
      with(std::nullopt, "pending", "/pending"), with(503, "completed", "/bad503"),
  };
  summaries[3].error = "upstream reset";
  summaries[3].duration_ms = 12;
  auto briefs = failed_request_briefs(summaries, 20);
  std::vector<std::string> urls;
  for (const auto& brief : briefs) urls.push_back(brief["url"]);
  EXPECT_EQ(urls,
            (std::vector<std::string>{"https://api.test/bad400", "https://api.test/failed200",
                                      "https://api.test/pending", "https://api.test/bad503"}));
  EXPECT_EQ(
      common::json::write_compact_sorted(briefs[1]),
      R"({"durationMs":12,"error":"upstream reset","id":"00000000-0000-0000-0000-000000000000",)"
      R"("method":"","state":"failed","statusCode":200,"url":"https://api.test/failed200"})");
  EXPECT_EQ(briefs[2]["statusCode"], nullptr);
  EXPECT_EQ(failed_request_briefs(summaries, 2).size(), 2u);
  EXPECT_TRUE(failed_request_briefs(summaries, 0).empty());
}

}  // namespace
}  // namespace tamberlow::mcp_server
