#include "tamberlow/traffic_storage/payload_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/log.hpp"
#include "temp_root.hpp"

namespace tamberlow::traffic_storage::cleanup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempRoot;

constexpr common::Timestamp kNow = common::ManualClock::kDefaultStart;
constexpr common::Timestamp kOld = kNow - 3600s;

void set_mtime(const fs::path& path, common::Timestamp when) {
  const auto ns = when.time_since_epoch().count();
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                             {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void write_file(const fs::path& path, std::string_view content, common::Timestamp mtime = kOld) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  set_mtime(path, mtime);
}

void make_link(const fs::path& target, const fs::path& link, common::Timestamp mtime = kOld) {
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
  set_mtime(link, mtime);
}

class PayloadFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(paths_.ensure()); }

  OrphanTally sweep(const fs::path& folder, const PathSet& referenced = {},
                    const PathSet& handled = {}, const InUse& in_use = {}) {
    OrphanTally tally;
    scan_orphans(paths_.root, folder, referenced, handled, in_use, now_, tally);
    return tally;
  }

  TempRoot temp_;
  DataPaths paths_ = DataPaths::make(temp_.path() / "root");
  fs::path outside_ = temp_.path() / "outside";
  Now now_ = [] { return kNow; };
};

TEST(PathPrefixTest, ComparesComponentByComponent) {
  struct Case {
    const char* path;
    const char* prefix;
    bool expected;
  };
  for (const Case& c : {Case{"/r/traffic/bodies/x", "/r/traffic/bodies", true},
                        Case{"/r/traffic/bodies", "/r/traffic/bodies", true},
                        Case{"/r/traffic//bodies/x", "/r/traffic/bodies", true},
                        Case{"/r/traffic/bodies-old/x", "/r/traffic/bodies", false},
                        Case{"/r/traffic", "/r/traffic/bodies", false},
                        Case{"/r/traffic/websocket/x", "/r/traffic/bodies/", false}}) {
    EXPECT_EQ(path_starts_with(c.path, c.prefix), c.expected) << c.path << " " << c.prefix;
  }
}

// The sets of a sweep compare spellings: a stored path, however written, resolves to the spelling
// the sweep builds from the store's folders.
TEST(PathSpellingTest, AStoredPathResolvesToTheSweepsSpelling) {
  for (const char* root : {"/r", "/r/", "/r//x"}) {
    const DataPaths paths = DataPaths::make(root);
    for (const char* stored : {"traffic/bodies/a/request.bin", "traffic//bodies/a/./request.bin",
                               "traffic/bodies/a/request.bin/"}) {
      const auto resolved = paths.resolve_relative(stored);
      ASSERT_TRUE(resolved) << stored;
      EXPECT_EQ(resolved->native(), (paths.bodies / "a" / "request.bin").native())
          << root << " " << stored;
    }
  }
}

TEST_F(PayloadFilesTest, ListedRemovalCountsEachPathOnce) {
  write_file(paths_.bodies / "a" / "request.bin", "abc");
  write_file(paths_.websocket / "s" / "f.bin", "abc");
  fs::create_directories(paths_.bodies / "b" / "dir" / "inside");
  const std::vector<std::string> listed = {
      "traffic/bodies/a/request.bin",     // removed
      "traffic//bodies/a/request.bin",    // the same file again: handled once
      "traffic/bodies/gone/request.bin",  // already gone: neither removed nor error
      "../x",                             // does not resolve: error
      "/etc/hostname",                    // absolute: error
      "traffic/websocket/s/f.bin",        // outside the folder given: error
      "traffic/bodies/b/dir",             // not a file: the delete fails, an error
  };
  PathSet handled;
  const ListedRemoval result = remove_listed_files(paths_, paths_.bodies, listed, handled);
  EXPECT_EQ(result.removed, 1u);
  EXPECT_EQ(result.errors, 4u);
  EXPECT_FALSE(fs::exists(paths_.bodies / "a" / "request.bin"));
  EXPECT_TRUE(fs::exists(paths_.websocket / "s" / "f.bin"));
  EXPECT_TRUE(fs::exists(paths_.bodies / "b" / "dir"));
  EXPECT_EQ(handled,
            (PathSet{paths_.bodies / "a" / "request.bin", paths_.bodies / "gone" / "request.bin",
                     paths_.bodies / "b" / "dir"}));
}

TEST_F(PayloadFilesTest, ListedRemovalDeletesALinkButNeverFollowsOneOnTheWay) {
  write_file(outside_ / "target.bin", "keep");
  write_file(outside_ / "victim.bin", "keep");
  make_link(outside_ / "target.bin", paths_.bodies / "a" / "request.bin");
  make_link(outside_, paths_.bodies / "evil");
  const std::vector<std::string> listed = {"traffic/bodies/a/request.bin",
                                           "traffic/bodies/evil/victim.bin"};
  PathSet handled;
  const ListedRemoval result = remove_listed_files(paths_, paths_.bodies, listed, handled);
  EXPECT_EQ(result.removed, 1u);
  EXPECT_EQ(result.errors, 1u);
  EXPECT_FALSE(fs::is_symlink(paths_.bodies / "a" / "request.bin"));
  EXPECT_TRUE(fs::exists(outside_ / "target.bin"));
  EXPECT_TRUE(fs::exists(outside_ / "victim.bin"));
}

TEST_F(PayloadFilesTest, AListedFileWhoseDeleteFailedIsAnErrorOnceAndSparedByTheSweep) {
  write_file(paths_.bodies / "a" / "request.bin", "abc");
  ScopedPayloadFileFault fault([](PayloadFileStep step, const fs::path&) {
    return step == PayloadFileStep::RemoveFile ? std::error_code(EIO, std::generic_category())
                                               : std::error_code();
  });
  const std::vector<std::string> listed = {"traffic/bodies/a/request.bin"};
  PathSet handled;
  EXPECT_EQ(remove_listed_files(paths_, paths_.bodies, listed, handled).errors, 1u);
  const OrphanTally tally = sweep(paths_.bodies, {}, handled);
  EXPECT_EQ(tally.errors, 0u);
  EXPECT_EQ(tally.files, 0u);
  EXPECT_TRUE(fs::exists(paths_.bodies / "a" / "request.bin"));
}

TEST_F(PayloadFilesTest, SweepDeletesExactlyTheOldUnnamedFiles) {
  const fs::path& b = paths_.bodies;
  write_file(b / "ex1" / "referenced.bin", "r");
  write_file(b / "ex1" / "young.bin", "y", kNow - 599s);
  write_file(b / "ex1" / "old.bin", "12345", kNow - 600s);
  write_file(b / "ex1" / "future.bin", "f", kNow + 10s);
  write_file(b / "ex2" / "handled.bin", "h");
  write_file(b / "ex2" / ".request.bin.tmp", "open sink");
  write_file(outside_ / "target.bin", "t");
  write_file(outside_ / "deep.bin", "d");
  make_link(outside_ / "target.bin", b / "link.bin");
  make_link(outside_, b / "linkdir");
  write_file(b / "x" / "y" / "z" / "orphan.bin", "1234567");
  write_file(b / "keep" / "sub" / "young.bin", "y", kNow - 1s);
  fs::create_directories(b / "empty");

  const OrphanTally tally =
      sweep(b, {b / "ex1" / "referenced.bin"}, {b / "ex2" / "handled.bin"},
            [&](const fs::path& p) { return p == b / "ex2" / ".request.bin.tmp"; });
  EXPECT_EQ(tally.files, 2u);
  EXPECT_EQ(tally.bytes, 12u);
  EXPECT_EQ(tally.errors, 0u);

  for (const fs::path& kept :
       {b / "ex1" / "referenced.bin", b / "ex1" / "young.bin", b / "ex1" / "future.bin",
        b / "ex2" / "handled.bin", b / "ex2" / ".request.bin.tmp", outside_ / "target.bin",
        outside_ / "deep.bin", b / "keep" / "sub" / "young.bin"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(b / "link.bin"));
  EXPECT_TRUE(fs::is_symlink(b / "linkdir"));
  EXPECT_FALSE(fs::exists(b / "ex1" / "old.bin"));
  // Emptied folders go deepest first, so a whole chain disappears.
  EXPECT_FALSE(fs::exists(b / "x"));
  EXPECT_FALSE(fs::exists(b / "empty"));
  EXPECT_TRUE(fs::is_directory(b));
}

TEST_F(PayloadFilesTest, SweepLeavesTheSweptFolderAndIgnoresAMissingOne) {
  write_file(paths_.websocket / "s" / "f.bin", "abc");
  EXPECT_EQ(sweep(paths_.websocket).files, 1u);
  EXPECT_TRUE(fs::is_directory(paths_.websocket));
  EXPECT_FALSE(fs::exists(paths_.websocket / "s"));

  const OrphanTally missing = sweep(paths_.traffic / "absent");
  EXPECT_EQ(missing.files, 0u);
  EXPECT_EQ(missing.errors, 0u);
}

struct SweepFault {
  const char* label;
  PayloadFileStep step;
  int error;
  std::uint64_t errors;
};

std::ostream& operator<<(std::ostream& out, const SweepFault& c) {
  return out << c.label;
}

class SweepFaultTest : public PayloadFilesTest, public ::testing::WithParamInterface<SweepFault> {};

TEST_P(SweepFaultTest, CountsFailuresOtherThanNotFoundAndKeepsTheFile) {
  const SweepFault& c = GetParam();
  const fs::path file = paths_.bodies / "ex" / "old.bin";
  write_file(file, "abc");
  OrphanTally tally;
  {
    ScopedPayloadFileFault fault([&](PayloadFileStep step, const fs::path& path) {
      const bool hit =
          step == c.step &&
          (path == file || (step == PayloadFileStep::ListFolder && path == file.parent_path()));
      return hit ? std::error_code(c.error, std::generic_category()) : std::error_code();
    });
    tally = sweep(paths_.bodies);
  }
  EXPECT_EQ(tally.errors, c.errors);
  EXPECT_EQ(tally.files, 0u);
  EXPECT_TRUE(fs::exists(file));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SweepFaultTest,
    ::testing::Values(SweepFault{"list_fails", PayloadFileStep::ListFolder, EIO, 1},
                      SweepFault{"list_not_found", PayloadFileStep::ListFolder, ENOENT, 0},
                      SweepFault{"status_fails", PayloadFileStep::ReadStatus, EIO, 1},
                      SweepFault{"status_not_found", PayloadFileStep::ReadStatus, ENOENT, 0},
                      SweepFault{"delete_fails", PayloadFileStep::RemoveFile, EACCES, 1},
                      SweepFault{"delete_not_found", PayloadFileStep::RemoveFile, ENOENT, 0}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

class RemovePayloadFilesTest : public PayloadFilesTest {
 protected:
  void SetUp() override {
    PayloadFilesTest::SetUp();
    previous_ = common::log::set_sink(sink_);
  }
  void TearDown() override { common::log::set_sink(previous_); }

  std::shared_ptr<common::log::MemorySink> sink_ = std::make_shared<common::log::MemorySink>();
  std::shared_ptr<common::log::Sink> previous_;
};

TEST_F(RemovePayloadFilesTest, DeletesTheFilesAndTheirEmptiedFolder) {
  write_file(paths_.bodies / "ex" / "request.bin", "a");
  write_file(paths_.bodies / "ex" / "response.bin", "b");
  const std::vector<std::string> listed = {"traffic/bodies/ex/request.bin",
                                           "traffic/bodies/ex/response.bin",
                                           "traffic/bodies/ex/missing.bin"};
  remove_payload_files(paths_, paths_.bodies, listed);
  EXPECT_FALSE(fs::exists(paths_.bodies / "ex"));
  EXPECT_TRUE(fs::is_directory(paths_.bodies));
  EXPECT_TRUE(sink_->records().empty());
}

TEST_F(RemovePayloadFilesTest, RefusesLinksAndEscapesAndLogsEach) {
  write_file(outside_ / "target.bin", "keep");
  write_file(outside_ / "victim.bin", "keep");
  make_link(outside_ / "target.bin", paths_.bodies / "ex" / "link.bin");
  make_link(outside_, paths_.bodies / "evil");
  write_file(paths_.websocket / "s" / "f.bin", "keep");
  struct Case {
    std::string stored;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"traffic/bodies/ex/link.bin",
       fmt::format("invalid stored data: refusing to remove symlinked payload '{}'",
                   (paths_.bodies / "ex" / "link.bin").string())},
      {"traffic/bodies/evil/victim.bin",
       fmt::format("invalid stored data: payload path '{}' resolves outside its payload root",
                   (paths_.bodies / "evil" / "victim.bin").string())},
      {"traffic/websocket/s/f.bin",
       fmt::format("invalid stored data: payload path '{}' is outside its payload root",
                   (paths_.websocket / "s" / "f.bin").string())},
  };
  std::vector<std::string> listed;
  for (const Case& c : cases) listed.push_back(c.stored);
  listed.push_back("../outside/target.bin");
  remove_payload_files(paths_, paths_.bodies, listed);

  EXPECT_TRUE(fs::is_symlink(paths_.bodies / "ex" / "link.bin"));
  EXPECT_TRUE(fs::exists(outside_ / "target.bin"));
  EXPECT_TRUE(fs::exists(outside_ / "victim.bin"));
  EXPECT_TRUE(fs::exists(paths_.websocket / "s" / "f.bin"));

  const auto records = sink_->records();
  ASSERT_EQ(records.size(), cases.size() + 1);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    EXPECT_EQ(r.level, common::log::Level::Warn);
    EXPECT_EQ(r.message, "could not remove deleted exchange payload file");
    ASSERT_EQ(r.fields.size(), 3u);
    EXPECT_EQ(r.fields[0].first, "error");
    if (i < cases.size()) {
      EXPECT_EQ(r.fields[0].second, cases[i].error);
    }
    EXPECT_EQ(r.fields[1], (std::pair<std::string, std::string>{"path", listed[i]}));
    EXPECT_EQ(r.fields[2], (std::pair<std::string, std::string>{"root", paths_.bodies.string()}));
  }
}

}  // namespace
}  // namespace tamberlow::traffic_storage::cleanup
