#pragma once

// Capture devices (simulators and emulators) as start-up and exit see them: the restores put back
// what capture changed and report each problem as a warning text, never as a failure. Nothing of
// this build changes a device yet, so the restores find nothing recorded.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tamberlow/common/async_mutex.hpp"
#include "tamberlow/traffic_storage/paths.hpp"

namespace tamberlow::platform {

inline constexpr std::string_view kDeviceStateFile = "capture-devices-state.json";

// Shared by the application state, start-up and exit; virtual so that tests can script warnings.
class DeviceManager {
 public:
  // Cannot fail and touches nothing on disk.
  static std::shared_ptr<DeviceManager> create(const traffic_storage::DataPaths& paths);
  virtual ~DeviceManager();

  // Blocking: runs the device tools in place. One warning per device not restored.
  virtual std::vector<std::string> restore_ios_simulators();
  virtual std::vector<std::string> restore_android_emulators();

  const std::filesystem::path& state_file() const { return state_file_; }

 protected:
  explicit DeviceManager(std::filesystem::path state_file) : state_file_(std::move(state_file)) {}

 private:
  std::filesystem::path state_file_;
};

// The Android transparent relays; none run until capture starts one.
class AndroidBridge {
 public:
  virtual ~AndroidBridge();
  // Takes the running relays out under the bridge's lock and stops them; nothing when none run.
  virtual boost::asio::awaitable<void> stop();

 protected:
  common::AsyncMutex relays_lock_;
};

}  // namespace tamberlow::platform
