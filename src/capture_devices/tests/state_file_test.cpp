#include "tamberlow/capture_devices/state_file.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "tamberlow/common/atomic_file.hpp"

namespace tamberlow::capture_devices {
namespace {

using testing::fresh_folder;
using ::testing::HasSubstr;
using testing::read_text;
using ::testing::StartsWith;
using testing::write_text;

constexpr std::string_view kAndroidRecord =
    R"({"name":"Pixel","appliedProxy":"10.0.2.2:8080","configuredAt":"2024-05-01T10:00:00Z"})";

common::Timestamp at(std::string_view text) {
  return *common::parse_rfc3339(text);
}

class DeviceStateFileTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = fresh_folder("tamberlow-device-state"); }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path file() const { return folder_ / kDeviceStateFile; }

  std::filesystem::path folder_;
};

struct LoadCase {
  std::string name;
  std::string text;
  // Empty: the load succeeds.
  std::string error_start;
};

TEST_F(DeviceStateFileTest, ReadingRules) {
  const std::string android = std::string(kAndroidRecord);
  const std::vector<LoadCase> cases = {
      {"empty", "", "capture device state is invalid: "},
      {"blank", " \n\t ", "capture device state is invalid: "},
      {"empty object", "{}", ""},
      {"only version", R"({"version":1})", ""},
      {"ios null", R"({"ios":null})", "capture device state is invalid: invalid type: null"},
      {"android null", R"({"android":null})",
       "capture device state is invalid: invalid type: null"},
      {"version null", R"({"version":null})",
       "capture device state is invalid: invalid type: null"},
      {"ios record without name",
       R"({"ios":{"U":{"fingerprintSha256":"","installedAt":"2024-05-01T10:00:00Z"}}})",
       "capture device state is invalid: missing field `name`"},
      {"android record without configuredAt",
       R"({"android":{"emulator-5554":{"name":"P","appliedProxy":"x"}}})",
       "capture device state is invalid: missing field `configuredAt`"},
      {"relay without httpPort",
       R"({"android":{"emulator-5554":{"name":"P","appliedProxy":"x",)"
       R"("configuredAt":"2024-05-01T10:00:00Z","relay":{"tlsPort":1}}}})",
       "capture device state is invalid: missing field `httpPort`"},
      {"relay port past u16",
       R"({"android":{"emulator-5554":{"name":"P","appliedProxy":"x",)"
       R"("configuredAt":"2024-05-01T10:00:00Z","relay":{"tlsPort":70000,)"
       R"("httpPort":1}}}})",
       "capture device state is invalid: invalid value: integer `70000`, expected u16"},
      {"repeated record member",
       R"({"android":{"emulator-5554":{"name":"P","name":"Q","appliedProxy":"x",)"
       R"("configuredAt":"2024-05-01T10:00:00Z"}}})",
       "capture device state is invalid: duplicate field `name`"},
      {"repeated top member", R"({"version":1,"version":2})",
       "capture device state is invalid: duplicate field `version`"},
      {"trailing text", "{} x", "capture device state is invalid: "},
      {"android record, optional members absent",
       R"({"android":{"emulator-5554":)" + android + "}}", ""},
      {"array form of a record",
       R"({"android":{"emulator-5554":["P",null,"x",null,"2024-05-01T10:00:00Z",[1,2]]}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(file(), c.text);
    auto loaded = load_device_state(file());
    if (c.error_start.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(loaded->version, 1u);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_THAT(loaded.error(), StartsWith(c.error_start));
      EXPECT_THAT(loaded.error(), HasSubstr(" at line "));
    }
  }
}

TEST_F(DeviceStateFileTest, MissingFileIsTheEmptyStateAndUnreadableTextAnError) {
  auto loaded = load_device_state(file());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, DeviceSetupState{});

  write_text(file(), "{\"ios\":{\"\xff\":1}}");
  auto invalid = load_device_state(file());
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error(), StartsWith("could not read capture device state: "));

  std::filesystem::create_directories(folder_ / "dir" / kDeviceStateFile);
  auto folder = load_device_state(folder_ / "dir" / kDeviceStateFile);
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error(), StartsWith("could not read capture device state: "));
}

TEST_F(DeviceStateFileTest, RepeatedMapKeysKeepTheLastValueAndOptionalMembersReadAsNone) {
  write_text(file(), R"({"version":7,"unknown":[1],"android":{)"
                     R"("emulator-5554":{"name":"first","appliedProxy":"a",)"
                     R"("configuredAt":"2024-05-01T12:00:00+02:00"},)"
                     R"("emulator-5554":{"name":"second","appliedProxy":"b","extra":true,)"
                     R"("configuredAt":"2024-05-01T10:00:00Z","relay":null}},)"
                     R"("ios":{"U":{"name":"iPhone","fingerprintSha256":"","installedAt":)"
                     R"("2024-05-01T10:00:00Z","previousProxyEnv":null,)"
                     R"("appliedProxy":null}}})");
  auto loaded = load_device_state(file());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->version, 7u);
  ASSERT_EQ(loaded->android.size(), 1u);
  const auto& record = loaded->android.at("emulator-5554");
  EXPECT_EQ(record.name, "second");
  EXPECT_EQ(record.original_proxy, std::nullopt);
  EXPECT_EQ(record.fingerprint_sha256, std::nullopt);
  EXPECT_EQ(record.relay, std::nullopt);
  EXPECT_EQ(record.configured_at, at("2024-05-01T10:00:00Z"));
  EXPECT_TRUE(loaded->ios.at("U").previous_proxy_env.empty());

  // The unknown members are gone after the next save, and the version is kept.
  ASSERT_TRUE(save_device_state(file(), *loaded));
  const std::string saved = read_text(file());
  EXPECT_EQ(saved.find("unknown"), std::string::npos);
  EXPECT_EQ(saved.find("extra"), std::string::npos);
  EXPECT_THAT(saved, StartsWith("{\n  \"version\": 7,\n"));
}

TEST_F(DeviceStateFileTest, EmptyStateIsWrittenAsThreeMembers) {
  ASSERT_TRUE(save_device_state(file(), DeviceSetupState{}));
  EXPECT_EQ(read_text(file()), "{\n  \"version\": 1,\n  \"ios\": {},\n  \"android\": {}\n}");
}

TEST_F(DeviceStateFileTest, WriteThenReadGivesAnEqualStateWithKeysInByteOrder) {
  DeviceSetupState state;
  state.version = 3;
  AndroidSetupRecord record{.name = "Pixel \"8\"",
                            .original_proxy = "user:pw@proxy:3128",
                            .applied_proxy = "10.0.2.2:8080",
                            .fingerprint_sha256 = "AB:CD",
                            .configured_at = at("2024-05-01T10:00:00.5Z"),
                            .relay = AndroidRelayPorts{41000, 41001}};
  state.android.emplace("emulator-5556", record);
  record.relay.reset();
  record.original_proxy.reset();
  state.android.emplace("emulator-5554", record);
  state.ios.emplace("b-udid", IosSetupRecord{.name = "iPhone 15",
                                             .fingerprint_sha256 = "",
                                             .installed_at = at("2024-05-01T10:00:00Z"),
                                             .applied_proxy = "127.0.0.1:8080",
                                             .applied_interposer = std::nullopt,
                                             .previous_proxy_env = {{"http_proxy", std::nullopt},
                                                                    {"NO_PROXY", "localhost"}}});
  state.ios.emplace("B-udid", state.ios.at("b-udid"));

  ASSERT_TRUE(save_device_state(file(), state));
  auto loaded = load_device_state(file());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, state);

  const std::string text = read_text(file());
  EXPECT_LT(text.find("emulator-5554"), text.find("emulator-5556"));
  EXPECT_LT(text.find("\"B-udid\""), text.find("\"b-udid\""));
  EXPECT_LT(text.find("\"NO_PROXY\""), text.find("\"http_proxy\""));
  EXPECT_NE(text.find("      \"relay\": null\n"), std::string::npos);
  EXPECT_NE(text.find("\"tlsPort\": 41000,\n"), std::string::npos);
}

TEST_F(DeviceStateFileTest, SavedFileIsPrivateAndLeavesNoTemporary) {
  write_text(file(), "{}");
  std::filesystem::permissions(file(), std::filesystem::perms(0644));
  // A leftover temporary of an interrupted save holds a state that must never be read.
  write_text(folder_ / kDeviceStateTemp, R"({"version":99})");
  auto before = load_device_state(file());
  ASSERT_TRUE(before);
  EXPECT_EQ(before->version, 1u);

  ASSERT_TRUE(save_device_state(file(), DeviceSetupState{}));
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(folder_ / kDeviceStateTemp));
  EXPECT_EQ(load_device_state(file())->version, 1u);
}

TEST_F(DeviceStateFileTest, FailedStepsNameTheirStepAndKeepThePreviousFile) {
  ASSERT_TRUE(save_device_state(file(), DeviceSetupState{}));
  DeviceSetupState changed;
  changed.version = 2;
  const std::vector<std::pair<common::AtomicWriteStep, std::string>> steps = {
      {common::AtomicWriteStep::Open, "could not create capture device state: "},
      {common::AtomicWriteStep::Chmod, "could not secure capture device state: "},
      {common::AtomicWriteStep::Write, "could not write capture device state: "},
      {common::AtomicWriteStep::Sync, "could not sync capture device state: "},
      {common::AtomicWriteStep::Rename, "could not replace capture device state: "},
  };
  for (const auto& [step, text] : steps) {
    SCOPED_TRACE(text);
    common::ScopedAtomicWriteFault fault(step);
    auto saved = save_device_state(file(), changed);
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error(), StartsWith(text));
    EXPECT_EQ(load_device_state(file())->version, 1u);
  }

  write_text(folder_ / "blocker", "");
  auto no_folder = save_device_state(folder_ / "blocker" / kDeviceStateFile, changed);
  ASSERT_FALSE(no_folder);
  EXPECT_THAT(no_folder.error(), StartsWith("could not create capture device state directory: "));
}

}  // namespace
}  // namespace tamberlow::capture_devices
