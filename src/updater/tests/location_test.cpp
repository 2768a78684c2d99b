#include "tamberlow/updater/location.hpp"

#include <gtest/gtest.h>

#include "test_support/command.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tamberlow::updater {
namespace {

TEST(UpdateLocation, FlagsAndAdviceByPathAndMount) {
  const std::string translocated =
      "macOS is running Tamberlow from a temporary read-only location. Move Tamberlow to "
      "Applications, then open it from Applications so signed updates can install.";
  const std::string read_only =
      "Tamberlow is running from a read-only location. Move it to Applications and open it from "
      "there so signed updates can install.";
  const std::string disk_image =
      "Tamberlow is running from the installer disk image \u201cTamberlow Installer\u201d. Drag "
      "Tamberlow to Applications, eject the disk image, then open the copy in Applications so "
      "signed updates can install.";
  struct Case {
    std::string_view path;
    bool read_only;
    UpdateLocation expected;
  };
  const Case cases[] = {
      {"/Applications/Tamberlow.app/Contents/MacOS/tamberlow",
       false,
       {true, false, false, false, std::nullopt, ""}},
      {"/home/ann/Applications/tamberlow", false, {true, false, false, false, std::nullopt, ""}},
      {"/private/var/folders/x/AppTranslocation/1/d/Tamberlow.app/t",
       false,
       {false, false, true, false, std::nullopt, translocated}},
      {"/Volumes/Tamberlow Installer/AppTranslocation/t",
       true,
       {false, true, true, true, "Tamberlow Installer", translocated}},
      {"/Volumes/Tamberlow Installer/Tamberlow.app/Contents/MacOS/tamberlow",
       true,
       {false, true, false, true, "Tamberlow Installer", disk_image}},
      {"/Volumes/Data/apps/tamberlow", false, {true, false, false, false, "Data", ""}},
      {"/Volumes//tamberlow", true, {false, true, false, false, std::nullopt, read_only}},
      {"/Volumes/Solo", false, {true, false, false, false, "Solo", ""}},
      {"/usr/bin/tamberlow", true, {false, true, false, false, std::nullopt, read_only}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_location(c.path, c.read_only), c.expected) << c.path;
  }
  EXPECT_EQ(common::json::to_text(update_location("/Volumes/Data/t", true)),
            R"({"canUpdate":false,"readOnly":true,"translocated":false,"fromDiskImage":true,)"
            R"("volume":"Data","message":"Tamberlow is running from the installer disk image )"
            "\u201cData\u201d. Drag Tamberlow to Applications, eject the disk image, then open the "
            R"(copy in Applications so signed updates can install."})");
}

// The probe against a real read-only mount: a tmpfs remounted read-only in a mount namespace of its
// own, where this test program runs itself again.
TEST(UpdateLocation, AReadOnlyMountIsSeen) {
  if (const char* inside = std::getenv("TAMBERLOW_READ_ONLY_DIR")) {
    EXPECT_TRUE(is_on_read_only_mount(inside));
    EXPECT_FALSE(update_location(inside, is_on_read_only_mount(inside)).can_update);
    return;
  }
  if (test_support::run_command({"unshare", "-m", "true"}, std::chrono::seconds(30),
                                test_support::Stderr::discard)
          .exit_code != 0) {
    GTEST_SKIP() << "this test may not make a mount namespace";
  }
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tamberlow-read-only-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(is_on_read_only_mount(dir));
  EXPECT_FALSE(is_on_read_only_mount("/no/such/path"));
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const auto run = test_support::run_command(
      {"unshare", "-m", "sh", "-c",
       "mount -t tmpfs none \"$0\" && mount -o remount,ro \"$0\" || exit 77; "
       "TAMBERLOW_READ_ONLY_DIR=\"$0\" exec \"$1\" "
       "--gtest_filter=UpdateLocation.AReadOnlyMountIsSeen",
       dir.string(), self.string()},
      std::chrono::seconds(60), test_support::Stderr::discard);
  std::filesystem::remove(dir);
  if (run.exit_code == 77) GTEST_SKIP() << "this test may not mount a file system";
  EXPECT_EQ(run.exit_code, 0) << run.out;
}

}  // namespace
}  // namespace tamberlow::updater
