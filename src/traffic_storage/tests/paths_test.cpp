#include "tamberlow/traffic_storage/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <ostream>

#include "temp_root.hpp"

namespace tamberlow::traffic_storage {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::TempRoot;

std::vector<fs::path> folders(const DataPaths& p) {
  return {p.root,    p.database, p.traffic, p.bodies, p.websocket, p.certificates,
          p.exports, p.scripts,  p.rules,   p.logs,   p.backups};
}

TEST(DataPathsTest, MakeJoinsFixedNamesWithoutTouchingDisk) {
  const DataPaths paths = DataPaths::make("/nonexistent/root");
  EXPECT_EQ(paths.database, fs::path("/nonexistent/root/database"));
  EXPECT_EQ(paths.bodies, fs::path("/nonexistent/root/traffic/bodies"));
  EXPECT_EQ(paths.websocket, fs::path("/nonexistent/root/traffic/websocket"));
  EXPECT_EQ(paths.backups, fs::path("/nonexistent/root/backups"));
  EXPECT_EQ(paths.database_file(), fs::path("/nonexistent/root/database/tamberlow.db"));
  EXPECT_FALSE(fs::exists("/nonexistent/root"));
}

TEST(DataPathsTest, EnsureCreatesPrivateFoldersAndRepairsModes) {
  TempRoot temp;
  const DataPaths paths = DataPaths::make(temp.path() / "a" / "root");
  ASSERT_TRUE(paths.ensure());
  for (const fs::path& dir : folders(paths)) {
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }

  ASSERT_EQ(::chmod(paths.logs.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(paths.root.c_str(), 0755), 0);
  ASSERT_TRUE(paths.ensure());
  EXPECT_EQ(mode_of(paths.logs), 0700u);
  EXPECT_EQ(mode_of(paths.root), 0700u);
}

TEST(DataPathsTest, EnsureStopsAtAFileWhereAFolderBelongs) {
  TempRoot temp;
  const DataPaths paths = DataPaths::make(temp.path() / "root");
  fs::create_directories(paths.root);
  std::ofstream(paths.traffic) << "not a folder";

  auto result = paths.ensure();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), StorageErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(paths.database));
  EXPECT_FALSE(fs::exists(paths.bodies));
  EXPECT_FALSE(fs::exists(paths.certificates));
  EXPECT_FALSE(fs::exists(paths.backups));
}

struct ResolveCase {
  std::string stored;
  std::string expected;  // relative to the root; empty when refused
  std::string message;   // the refusal text
};

std::ostream& operator<<(std::ostream& out, const ResolveCase& c) {
  return out << '"' << c.stored << '"';
}

class ResolveRelativeTest : public ::testing::TestWithParam<ResolveCase> {};

constexpr auto kTraversal = "payload paths must be relative and must not contain traversal";

TEST_P(ResolveRelativeTest, KeepsStoredPathsInsideTheRoot) {
  const ResolveCase& c = GetParam();
  const DataPaths paths = DataPaths::make("/data/root");
  auto resolved = paths.resolve_relative(c.stored);
  if (c.message.empty()) {
    ASSERT_TRUE(resolved) << resolved.error().to_string();
    EXPECT_EQ(resolved->native(), "/data/root/" + c.expected);
  } else {
    ASSERT_FALSE(resolved) << resolved->native();
    EXPECT_EQ(resolved.error().kind(), StorageErrorKind::InvalidData);
    EXPECT_EQ(resolved.error().detail(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveRelativeTest,
    ::testing::Values(ResolveCase{"bodies/X/request.bin", "bodies/X/request.bin", ""},
                      ResolveCase{"a//b/", "a/b", ""}, ResolveCase{"a/./b", "a/b", ""},
                      ResolveCase{"a/.", "a", ""}, ResolveCase{"a..b", "a..b", ""},
                      ResolveCase{"...", "...", ""}, ResolveCase{".hidden/x", ".hidden/x", ""},
                      ResolveCase{"/etc/passwd", "", kTraversal},
                      ResolveCase{"../x", "", kTraversal}, ResolveCase{"a/../b", "", kTraversal},
                      ResolveCase{"a/..", "", kTraversal}, ResolveCase{"./a", "", kTraversal},
                      ResolveCase{".", "", kTraversal}, ResolveCase{".//a", "", kTraversal},
                      ResolveCase{"", "", "payload path must not be empty"}));

}  // namespace
}  // namespace tamberlow::traffic_storage
