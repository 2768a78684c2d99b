#pragma once

// The real gsettings over a private settings store: the keyfile backend in a temporary
// configuration folder, which needs no session bus and persists across processes. The folder
// also holds the files of the counting gsettings wrapper (see tests/fake_tools/gsettings).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberlow/platform/gnome_system_proxy.hpp"

namespace tamberlow::platform::testing {

inline constexpr const char* kFakeGsettingsVariable = "TAMBERLOW_FAKE_GSETTINGS";

// Environment variables of this process (and so of every tool it starts) changed for a scope;
// each comes back as it was, last change first.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const char* name, const std::string& value);
  void unset(const char* name);

 private:
  void save(const char* name);

  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved_;
};

class KeyfileDesktopSettings {
 public:
  // Makes the folder and points this process's environment at it: GSETTINGS_BACKEND=keyfile,
  // XDG_CONFIG_HOME and the wrapper's folder, for the object's life.
  KeyfileDesktopSettings();
  ~KeyfileDesktopSettings();
  KeyfileDesktopSettings(const KeyfileDesktopSettings&) = delete;
  KeyfileDesktopSettings& operator=(const KeyfileDesktopSettings&) = delete;

  // Whether /usr/bin/gsettings and the proxy schema are installed.
  static bool available();
  // The counting wrapper around the real gsettings.
  static GnomeTools wrapper_tools();

  const std::filesystem::path& folder() const { return folder_; }
  // Every key of the proxy schema and its children with its value, one line each.
  std::string dump() const;
  std::string get(const std::string& schema, const std::string& key) const;
  // Runs the real gsettings; throws when it fails.
  void set(const std::string& schema, const std::string& key, const std::string& value) const;

  // {"killParentAt": N, "killWhen": "before" | "after"}, as the fake macOS tools take them; an
  // empty object kills nothing.
  void set_faults(const nlohmann::json& faults) const;

 private:
  std::filesystem::path folder_;
  ScopedEnv env_;
};

}  // namespace tamberlow::platform::testing
