#pragma once

// The fake networksetup and route on disk (python3 scripts), over a private folder that holds
// their settings, their argument log and the faults to play. See tests/fake_tools.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberlow/platform/mac_system_proxy.hpp"

namespace tamberlow::platform::testing {

inline constexpr const char* kFakeMacToolsVariable = "TAMBERLOW_FAKE_MAC_TOOLS";

class FakeMacTools {
 public:
  // One service "Wi-Fi" on en0, the default route's interface, with both proxies off but a
  // server stored, and a disabled "Bluetooth PAN" listed before it on the same device.
  static nlohmann::json default_settings();
  // A service record with both proxies off and nothing stored.
  static nlohmann::json service(const std::string& name, const std::string& device);

  // Makes the folder and points the tools at it through the environment of this process (and
  // so of every tool it starts).
  explicit FakeMacTools(const nlohmann::json& settings = default_settings());
  ~FakeMacTools();
  FakeMacTools(const FakeMacTools&) = delete;
  FakeMacTools& operator=(const FakeMacTools&) = delete;

  // The folder of the fake's scripts (fixed at build time).
  static std::filesystem::path scripts();
  static MacTools tools();
  const std::filesystem::path& folder() const { return folder_; }

  // The settings file's exact bytes, and parsed.
  std::string settings_text() const;
  nlohmann::json settings() const;
  void set_settings(const nlohmann::json& settings);
  void set_faults(const nlohmann::json& faults);
  // Every run so far: the tool's name, then its arguments.
  std::vector<std::vector<std::string>> log() const;
  void clear_log();

 private:
  std::filesystem::path folder_;
};

}  // namespace tamberlow::platform::testing
