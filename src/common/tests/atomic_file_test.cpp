#include "tamberlow/common/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

namespace tamberlow::common {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_plain(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("tamberlow-atomic-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
    target_ = dir_ / "state.json";
    temp_ = dir_ / "state.json.tmp";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path target_;
  fs::path temp_;
};

TEST_F(AtomicFileTest, WritesNewFileWithPrivateMode) {
  ASSERT_TRUE(write_file_atomic(target_, "hello"));
  EXPECT_EQ(read_all(target_), "hello");
  EXPECT_EQ(mode_of(target_), 0600u);
  EXPECT_FALSE(fs::exists(temp_));
}

TEST_F(AtomicFileTest, EmptyContentsGiveEmptyFile) {
  write_plain(target_, "old");
  ASSERT_TRUE(write_file_atomic(target_, ""));
  EXPECT_EQ(fs::file_size(target_), 0u);
}

TEST_F(AtomicFileTest, RenamesOverExistingFileInsteadOfRewritingIt) {
  write_plain(target_, "old contents");
  // A hard link keeps the old inode reachable: rewriting in place would change what it shows.
  fs::path keep = dir_ / "keep";
  fs::create_hard_link(target_, keep);

  ASSERT_TRUE(write_file_atomic(target_, "new"));
  EXPECT_EQ(read_all(target_), "new");
  EXPECT_EQ(read_all(keep), "old contents");
}

TEST_F(AtomicFileTest, RemovesStaleTemporaryWithoutFollowingIt) {
  fs::path victim = dir_ / "victim";
  write_plain(victim, "untouched");
  fs::create_symlink(victim, temp_);

  ASSERT_TRUE(write_file_atomic(target_, "fresh"));
  EXPECT_EQ(read_all(target_), "fresh");
  EXPECT_EQ(read_all(victim), "untouched");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp_)));
}

TEST_F(AtomicFileTest, StaleRegularTemporaryIsReplaced) {
  write_plain(temp_, "left by a crash, longer than the new contents");
  ASSERT_TRUE(write_file_atomic(target_, "ok"));
  EXPECT_EQ(read_all(target_), "ok");
  EXPECT_FALSE(fs::exists(temp_));
}

TEST_F(AtomicFileTest, UsesGivenTemporaryPath) {
  AtomicWriteOptions options;
  options.temp_path = dir_ / "custom.partial";
  bool seen = false;
  ScopedAtomicWriteFault probe([&](AtomicWriteStep step) {
    if (step == AtomicWriteStep::Write) seen = fs::exists(options.temp_path);
    return std::error_code{};
  });
  ASSERT_TRUE(write_file_atomic(target_, "x", options));
  EXPECT_TRUE(seen);
  EXPECT_FALSE(fs::exists(options.temp_path));
  EXPECT_FALSE(fs::exists(temp_));
}

TEST_F(AtomicFileTest, MissingFolderFailsAndLeavesNothing) {
  auto result = write_file_atomic(dir_ / "absent" / "file", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

struct ModeCase {
  mode_t mode;
  mode_t umask;
};

class AtomicFileModeTest : public AtomicFileTest, public ::testing::WithParamInterface<ModeCase> {};

// The bits are exact before the first byte lands, whatever the process umask says.
TEST_P(AtomicFileModeTest, TemporaryHasFinalModeBeforeContentsAreWritten) {
  const ModeCase& c = GetParam();
  mode_t saved = ::umask(c.umask);
  AtomicWriteOptions options;
  options.mode = c.mode;
  mode_t during_write = 0;
  {
    ScopedAtomicWriteFault probe([&](AtomicWriteStep step) {
      if (step == AtomicWriteStep::Write) during_write = mode_of(temp_);
      return std::error_code{};
    });
    auto result = write_file_atomic(target_, "secret", options);
    ::umask(saved);
    ASSERT_TRUE(result);
  }
  EXPECT_EQ(during_write, c.mode);
  EXPECT_EQ(mode_of(target_), c.mode);
}

INSTANTIATE_TEST_SUITE_P(Modes, AtomicFileModeTest,
                         ::testing::Values(ModeCase{0600, 022}, ModeCase{0600, 0},
                                           ModeCase{0644, 077}, ModeCase{0640, 027},
                                           ModeCase{0400, 0}),
                         [](const ::testing::TestParamInfo<ModeCase>& param_info) {
                           return "Mode" + std::to_string(param_info.param.mode) + "Umask" +
                                  std::to_string(param_info.param.umask);
                         });

std::string step_name(const ::testing::TestParamInfo<AtomicWriteStep>& param_info) {
  static constexpr const char* kNames[] = {"RemoveStale", "Open",   "Chmod",     "Write",
                                           "Sync",        "Rename", "SyncFolder"};
  return kNames[static_cast<int>(param_info.param)];
}

class AtomicFileFailureTest : public AtomicFileTest,
                              public ::testing::WithParamInterface<AtomicWriteStep> {};

TEST_P(AtomicFileFailureTest, FailedStepLeavesTargetAndRemovesTemporary) {
  write_plain(target_, "previous");
  {
    ScopedAtomicWriteFault fault(GetParam());
    auto result = write_file_atomic(target_, "replacement");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::errc::io_error);
  }
  EXPECT_EQ(read_all(target_), "previous");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp_)));
  // The next write works again.
  ASSERT_TRUE(write_file_atomic(target_, "replacement"));
  EXPECT_EQ(read_all(target_), "replacement");
}

INSTANTIATE_TEST_SUITE_P(Steps, AtomicFileFailureTest,
                         ::testing::Values(AtomicWriteStep::RemoveStale, AtomicWriteStep::Open,
                                           AtomicWriteStep::Chmod, AtomicWriteStep::Write,
                                           AtomicWriteStep::Sync, AtomicWriteStep::Rename),
                         step_name);

TEST_F(AtomicFileTest, FolderSyncFailureIsReportedAfterTheRename) {
  write_plain(target_, "previous");
  ScopedAtomicWriteFault fault(AtomicWriteStep::SyncFolder);
  auto result = write_file_atomic(target_, "replacement");
  ASSERT_FALSE(result);
  EXPECT_EQ(read_all(target_), "replacement");
  EXPECT_FALSE(fs::exists(temp_));
}

TEST_F(AtomicFileTest, EveryStepIsOfferedToTheSeamInOrder) {
  std::vector<AtomicWriteStep> steps;
  ScopedAtomicWriteFault probe([&](AtomicWriteStep step) {
    steps.push_back(step);
    return std::error_code{};
  });
  ASSERT_TRUE(write_file_atomic(target_, "x"));
  EXPECT_EQ(steps, (std::vector<AtomicWriteStep>{
                       AtomicWriteStep::RemoveStale, AtomicWriteStep::Open, AtomicWriteStep::Chmod,
                       AtomicWriteStep::Write, AtomicWriteStep::Sync, AtomicWriteStep::Rename,
                       AtomicWriteStep::SyncFolder}));
}

}  // namespace
}  // namespace tamberlow::common
