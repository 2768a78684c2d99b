#pragma once

// The fake adb and xcrun on disk (tests/data, each copied into a private folder with its state),
// a private data folder and one test CA for the whole test binary.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tamberlow/capture_devices/manager.hpp"
#include "tamberlow/tls_interceptor/ca.hpp"

namespace tamberlow::capture_devices::testing {

inline std::filesystem::path fresh_folder(std::string_view name) {
  auto folder = std::filesystem::temp_directory_path() /
                (std::string(name) + "-" + std::to_string(::getpid()) + "-" +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline void write_script(const std::filesystem::path& path, std::string_view text) {
  write_text(path, text);
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// One emulator of the fake: a rooted-capable image with the Conscrypt folder and no proxy.
inline nlohmann::json emulator(std::string model = "sdk_gphone64_x86_64",
                               std::string version = "14") {
  return {{"model", std::move(model)}, {"version", std::move(version)}, {"http_proxy", nullptr}};
}

// A fake tool on disk: the script copied into a private folder as `tool`, its state in
// TOOL-state.json (devices under `devices_key`) and its argument log in TOOL-log.jsonl.
class FakeTool {
 public:
  FakeTool(std::string_view script, std::string tool, std::string devices_key)
      : folder_(fresh_folder("tamberlow-fake-" + tool)),
        tool_(std::move(tool)),
        devices_key_(std::move(devices_key)) {
    std::filesystem::copy_file(std::filesystem::path(TAMBERLOW_TEST_DATA_DIR) / script, path());
    std::filesystem::permissions(path(), std::filesystem::perms(0755));
    set_state({{devices_key_, nlohmann::json::object()}});
  }
  ~FakeTool() { std::filesystem::remove_all(folder_); }
  FakeTool(const FakeTool&) = delete;
  FakeTool& operator=(const FakeTool&) = delete;

  std::filesystem::path path() const { return folder_ / tool_; }
  const std::filesystem::path& folder() const { return folder_; }

  nlohmann::json state() const { return nlohmann::json::parse(read_text(state_file())); }
  void set_state(const nlohmann::json& state) { write_text(state_file(), state.dump()); }
  nlohmann::json device(const std::string& key) const { return state()[devices_key_][key]; }
  // Changes members of one device.
  void update(const std::string& key, const nlohmann::json& changes) {
    auto whole = state();
    whole[devices_key_][key].update(changes);
    set_state(whole);
  }

  // Every run's arguments, in order.
  std::vector<std::vector<std::string>> log() const {
    std::vector<std::vector<std::string>> runs;
    std::istringstream lines(read_text(folder_ / (tool_ + "-log.jsonl")));
    for (std::string line; std::getline(lines, line);) {
      runs.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    }
    return runs;
  }
  void clear_log() { std::filesystem::remove(folder_ / (tool_ + "-log.jsonl")); }

 private:
  std::filesystem::path state_file() const { return folder_ / (tool_ + "-state.json"); }

  std::filesystem::path folder_;
  std::string tool_;
  std::string devices_key_;
};

// adb and the emulators behind it (tests/data/fake_adb.py).
class FakeAdb : public FakeTool {
 public:
  FakeAdb() : FakeTool("fake_adb.py", "adb", "emulators") {}
};

// xcrun simctl and the booted simulators (tests/data/fake_xcrun.py).
class FakeXcrun : public FakeTool {
 public:
  FakeXcrun() : FakeTool("fake_xcrun.py", "xcrun", "simulators") {}
};

// One CA for the binary: creating a key is slow.
inline const tls_interceptor::CertificateAuthority& test_ca() {
  static const auto* ca = [] {
    auto folder = fresh_folder("tamberlow-devices-ca");
    auto made = tls_interceptor::CertificateAuthority::load_or_create(folder);
    if (!made) throw std::runtime_error("test CA: " + made.error().message());
    return new tls_interceptor::CertificateAuthority(std::move(*made));
  }();
  return *ca;
}

}  // namespace tamberlow::capture_devices::testing
