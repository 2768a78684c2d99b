#include "tamberlow/platform/testing/fake_mac_tools.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tamberlow::platform::testing {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_all(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

nlohmann::json FakeMacTools::service(const std::string& name, const std::string& device) {
  const nlohmann::json off = {
      {"enabled", false}, {"server", ""}, {"port", 0}, {"authenticated", false}};
  return {{"name", name},          {"device", device},
          {"disabled", false},     {"web", off},
          {"secure", off},         {"bypass", nlohmann::json::array()},
          {"autoProxyUrl", ""},    {"autoProxyEnabled", false},
          {"autoDiscovery", false}};
}

nlohmann::json FakeMacTools::default_settings() {
  auto bluetooth = service("Bluetooth PAN", "en0");
  bluetooth["disabled"] = true;
  auto wifi = service("Wi-Fi", "en0");
  wifi["web"] = {
      {"enabled", false}, {"server", "proxy.corp.test"}, {"port", 3128}, {"authenticated", false}};
  wifi["secure"] = {
      {"enabled", false}, {"server", "proxy.corp.test"}, {"port", 3129}, {"authenticated", false}};
  wifi["bypass"] = {"*.local", "169.254/16"};
  return {{"interface", "en0"}, {"services", {bluetooth, wifi, service("Ethernet", "en5")}}};
}

FakeMacTools::FakeMacTools(const nlohmann::json& settings) {
  std::string pattern = (std::filesystem::temp_directory_path() / "fake-mac-tools-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  set_settings(settings);
  ::setenv(kFakeMacToolsVariable, folder_.c_str(), 1);
}

FakeMacTools::~FakeMacTools() {
  ::unsetenv(kFakeMacToolsVariable);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::filesystem::path FakeMacTools::scripts() {
  return TAMBERLOW_FAKE_MAC_TOOLS_DIR;
}

MacTools FakeMacTools::tools() {
  return {.networksetup = (scripts() / "networksetup").string(),
          .route = (scripts() / "route").string()};
}

std::string FakeMacTools::settings_text() const {
  return read_all(folder_ / "settings.json");
}

nlohmann::json FakeMacTools::settings() const {
  return nlohmann::json::parse(settings_text());
}

void FakeMacTools::set_settings(const nlohmann::json& settings) {
  // The fake's own form (sorted keys, two spaces), so an unchanged file stays byte-identical.
  write_all(folder_ / "settings.json", settings.dump(2));
}

void FakeMacTools::set_faults(const nlohmann::json& faults) {
  write_all(folder_ / "faults.json", faults.dump());
}

std::vector<std::vector<std::string>> FakeMacTools::log() const {
  std::vector<std::vector<std::string>> runs;
  std::istringstream lines(read_all(folder_ / "log"));
  for (std::string line; std::getline(lines, line);)
    runs.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
  return runs;
}

void FakeMacTools::clear_log() {
  std::filesystem::remove(folder_ / "log");
}

}  // namespace tamberlow::platform::testing
