#include "tamberlow/platform/testing/desktop_settings.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include "tamberlow/platform/process.hpp"

namespace tamberlow::platform::testing {
namespace {

const char* const kGsettings = "/usr/bin/gsettings";

std::string run_gsettings(const std::vector<std::string>& arguments) {
  auto done = run_process(kGsettings, arguments);
  if (!done || !done->exited_successfully())
    throw std::runtime_error("gsettings failed: " +
                             (done ? done->stderr_bytes : done.error().message()));
  return done->stdout_bytes;
}

}  // namespace

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->value) {
      ::setenv(it->name, it->value->c_str(), 1);
    } else {
      ::unsetenv(it->name);
    }
  }
}

void ScopedEnv::save(const char* name) {
  const char* old = ::getenv(name);
  saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
}

void ScopedEnv::set(const char* name, const std::string& value) {
  save(name);
  ::setenv(name, value.c_str(), 1);
}

void ScopedEnv::unset(const char* name) {
  save(name);
  ::unsetenv(name);
}

KeyfileDesktopSettings::KeyfileDesktopSettings() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "desktop-settings-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  env_.set("GSETTINGS_BACKEND", "keyfile");
  env_.set("XDG_CONFIG_HOME", (folder_ / "config").string());
  env_.set(kFakeGsettingsVariable, folder_.string());
}

KeyfileDesktopSettings::~KeyfileDesktopSettings() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

bool KeyfileDesktopSettings::available() {
  auto done = run_process(kGsettings, {"list-keys", kGnomeProxyService});
  return done && done->exited_successfully();
}

GnomeTools KeyfileDesktopSettings::wrapper_tools() {
  return {.gsettings =
              (std::filesystem::path(TAMBERLOW_FAKE_MAC_TOOLS_DIR) / "gsettings").string()};
}

std::string KeyfileDesktopSettings::dump() const {
  return run_gsettings({"list-recursively", kGnomeProxyService});
}

std::string KeyfileDesktopSettings::get(const std::string& schema, const std::string& key) const {
  return run_gsettings({"get", schema, key});
}

void KeyfileDesktopSettings::set(const std::string& schema, const std::string& key,
                                 const std::string& value) const {
  run_gsettings({"set", schema, key, value});
}

void KeyfileDesktopSettings::set_faults(const nlohmann::json& faults) const {
  std::ofstream out(folder_ / "faults", std::ios::trunc);
  if (faults.contains("killParentAt"))
    out << faults["killParentAt"].get<int>() << ' ' << faults.value("killWhen", "before") << '\n';
}

}  // namespace tamberlow::platform::testing
