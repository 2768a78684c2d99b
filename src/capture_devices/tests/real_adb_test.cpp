#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "tamberlow/capture_devices/manager.hpp"
#include "test_support/ports.hpp"

namespace tamberlow::capture_devices {
namespace {

constexpr const char* kRealAdb = "/usr/bin/adb";

// The real adb with no emulator attached, talking to a server of its own on a free port.
TEST(RealAdb, NoEmulatorMeansNothingToInspectOrSetUp) {
  if (!std::filesystem::exists(kRealAdb)) GTEST_SKIP() << "adb is not installed";
  ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(test_support::free_listen_port()).c_str(), 1);
  const auto folder = testing::fresh_folder("tamberlow-real-adb");
  auto runner = std::make_shared<DeviceToolRunner>();
  DeviceManager manager(folder / kDeviceStateFile, {.adb = kRealAdb}, runner);

  const auto status = manager.inspect("AA");
  EXPECT_TRUE(status.android_supported);
  EXPECT_THAT(status.android_emulators, ::testing::IsEmpty());
  EXPECT_THAT(status.warnings, ::testing::IsEmpty());

  const auto result = manager.configure_android_emulators(
      {"127.0.0.1", 8080}, LocalCa::of(testing::test_ca()), AndroidRelayPorts{41000, 41001});
  EXPECT_THAT(result.android_configured, ::testing::IsEmpty());
  EXPECT_THAT(result.warnings, ::testing::IsEmpty());
  EXPECT_THAT(manager.restore_android_emulators(), ::testing::IsEmpty());

  (void)runner->run(kRealAdb, {"kill-server"});
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tamberlow::capture_devices
