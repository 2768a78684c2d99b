#include "tamberlow/platform/devices.hpp"

namespace tamberlow::platform {

std::shared_ptr<DeviceManager> DeviceManager::create(const traffic_storage::DataPaths& paths) {
  return std::shared_ptr<DeviceManager>(new DeviceManager(paths.root / kDeviceStateFile));
}

DeviceManager::~DeviceManager() = default;

std::vector<std::string> DeviceManager::restore_ios_simulators() {
  return {};
}

std::vector<std::string> DeviceManager::restore_android_emulators() {
  return {};
}

AndroidBridge::~AndroidBridge() = default;

boost::asio::awaitable<void> AndroidBridge::stop() {
  common::AsyncMutex::Lock held = co_await relays_lock_.acquire();
}

}  // namespace tamberlow::platform
