#pragma once

// The fake adb on disk (tests/data/fake_adb.py, copied into a private folder with its state),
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

class FakeAdb {
 public:
  explicit FakeAdb(nlohmann::json emulators = nlohmann::json::object())
      : folder_(fresh_folder("tamberlow-fake-adb")) {
    std::filesystem::copy_file(std::filesystem::path(TAMBERLOW_TEST_DATA_DIR) / "fake_adb.py",
                               path());
    std::filesystem::permissions(path(), std::filesystem::perms(0755));
    set_state({{"emulators", std::move(emulators)}});
  }
  ~FakeAdb() { std::filesystem::remove_all(folder_); }
  FakeAdb(const FakeAdb&) = delete;
  FakeAdb& operator=(const FakeAdb&) = delete;

  std::filesystem::path path() const { return folder_ / "adb"; }
  const std::filesystem::path& folder() const { return folder_; }

  nlohmann::json state() const {
    return nlohmann::json::parse(read_text(folder_ / "adb-state.json"));
  }
  void set_state(const nlohmann::json& state) {
    write_text(folder_ / "adb-state.json", state.dump());
  }
  nlohmann::json device(const std::string& serial) const { return state()["emulators"][serial]; }
  // Changes members of one emulator.
  void update(const std::string& serial, const nlohmann::json& changes) {
    auto whole = state();
    whole["emulators"][serial].update(changes);
    set_state(whole);
  }

  // Every run's arguments, in order.
  std::vector<std::vector<std::string>> log() const {
    std::vector<std::vector<std::string>> runs;
    std::istringstream lines(read_text(folder_ / "adb-log.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      runs.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    }
    return runs;
  }
  void clear_log() { std::filesystem::remove(folder_ / "adb-log.jsonl"); }

 private:
  std::filesystem::path folder_;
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
