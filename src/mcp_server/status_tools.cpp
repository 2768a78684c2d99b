#include <filesystem>
#include <fstream>
#include <sstream>

#include "tamberlow/common/encoding.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/mcp_server/mobile.hpp"
#include "tamberlow/traffic_storage/settings_row.hpp"
#include "tools_internal.hpp"

namespace tamberlow::mcp_server {

std::optional<std::string> mobile::parse_certificate_fingerprint(std::string_view pem) {
  std::string body;
  while (!pem.empty()) {
    const auto end = pem.find('\n');
    std::string_view line = pem.substr(0, end);
    pem = end == std::string_view::npos ? std::string_view{} : pem.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = common::trim_unicode_whitespace(line);
    if (trimmed.starts_with("-----")) continue;
    body += trimmed;
  }
  if (body.empty()) return std::nullopt;
  auto decoded = common::base64_decode(body);
  if (!decoded) return std::nullopt;
  return common::sha256_hex(*decoded);
}

namespace stdio {

namespace asio = boost::asio;

asio::awaitable<ToolOutcome> get_proxy_status(const ToolContext& context) {
  co_return Json{
      {"databasePath", context.database_path},
      {"note",
       "The MCP process is separate from the desktop UI; capture status is visible in Tamberlow."},
      {"readOnly", true},
      {"server", "tamberlow-mcp"},
  };
}

asio::awaitable<ToolOutcome> get_certificate_authority(const ToolContext& context) {
  const std::filesystem::path file =
      std::filesystem::path(context.data_root) / "certificates" / "tamberlow-ca.crt.pem";
  const std::string shown = common::lossy_utf8(file.string());
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  const std::string pem = text.str();
  if (!in || in.bad() || !common::is_valid_utf8(pem)) {
    co_return Json{{"available", false},
                   {"certificatePath", shown},
                   {"note",
                    "The local certificate authority has not been created yet. Open Tamberlow or "
                    "start capture to initialize it."}};
  }
  auto fingerprint = mobile::parse_certificate_fingerprint(pem);
  co_return Json{{"available", true},
                 {"certificatePath", shown},
                 {"certificatePem", pem},
                 {"fingerprintSha256", fingerprint ? Json(*fingerprint) : Json(nullptr)},
                 {"note",
                  "Public CA certificate only. The CA private key stays in the local workspace "
                  "and is never exposed to MCP clients."}};
}

asio::awaitable<ToolOutcome> list_mobile_devices(const ToolContext& context) {
  auto settings = traffic_storage::load_settings(context.storage);
  if (!settings) co_return std::unexpected(settings.error().to_string());
  const auto& proxy = settings->proxy;
  const auto& integrations = settings->integrations;
  Json summary{
      {"autoConfigureAndroidEmulators", integrations.auto_configure_android_emulators},
      {"autoConfigureIosSimulators", integrations.auto_configure_ios_simulators},
      {"listenHost", proxy.listen_host},
      {"listenPort", proxy.listen_port},
      {"proxyEndpoint", proxy.listen_host + ":" + std::to_string(proxy.listen_port)},
  };
  // The server answers one request at a time, so discovery may hold its thread; every tool run
  // in it is bounded.
  try {
    co_return mobile::discover_devices(context.data_root, std::move(summary), context.discovery);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("mobile device discovery task failed: ") + e.what());
  }
}

}  // namespace stdio
}  // namespace tamberlow::mcp_server
