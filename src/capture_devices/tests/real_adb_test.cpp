#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "tamberlow/capture_devices/manager.hpp"

namespace tamberlow::capture_devices {
namespace {

constexpr const char* kRealAdb = "/usr/bin/adb";

// A loopback port nobody listens on, for a private adb server.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The real adb with no emulator attached, talking to a server of its own on a free port.
TEST(RealAdb, NoEmulatorMeansNothingToInspectOrSetUp) {
  if (!std::filesystem::exists(kRealAdb)) GTEST_SKIP() << "adb is not installed";
  ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(free_port()).c_str(), 1);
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
