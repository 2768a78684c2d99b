#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>

#include "tamberlow/traffic_rules/map_local.hpp"

namespace tamberlow::traffic_rules {
namespace {

EnvironmentLookup environment(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    if (auto found = variables.find(std::string(name)); found != variables.end()) {
      return found->second;
    }
    return std::nullopt;
  };
}

struct PathCase {
  const char* label;
  const char* stored;
  std::map<std::string, std::string> variables;
  // A path, or the error text.
  std::expected<std::string, std::string> resolved;
};

std::ostream& operator<<(std::ostream& out, const PathCase& c) {
  return out << c.label;
}

class ResolvePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(ResolvePathTest, ResolvesOrSaysWhy) {
  const PathCase& c = GetParam();
  EXPECT_EQ(resolve_path(c.stored, environment(c.variables)), c.resolved);
}

const std::string kNotAbsolute = "Map Local path must be absolute (or start with ~/)";

INSTANTIATE_TEST_SUITE_P(
    Paths, ResolvePathTest,
    ::testing::Values(
        PathCase{"Trimmed", " \t/tmp/a.json\u3000", {}, "/tmp/a.json"},
        PathCase{"NothingNormalised", "/tmp/./x/../a", {}, "/tmp/./x/../a"},
        PathCase{"HomeFirst",
                 "~/mocks/a.json",
                 {{"HOME", "/Users/dev"}, {"USERPROFILE", "/home/other"}},
                 "/Users/dev/mocks/a.json"},
        PathCase{"HomeEndingInASeparator", "~/a", {{"HOME", "/root/"}}, "/root/a"},
        PathCase{"ProfileWhenNoHome",
                 "~/mocks/a.json",
                 {{"USERPROFILE", "/home/dev"}},
                 "/home/dev/mocks/a.json"},
        PathCase{
            "AbsoluteRestReplacesHome", "~//etc/hosts", {{"HOME", "/Users/dev"}}, "/etc/hosts"},
        PathCase{"NoHomeAtAll",
                 "~/a.json",
                 {},
                 std::unexpected("Map Local cannot resolve ~ without a home directory")},
        PathCase{"RelativeHome", "~/a.json", {{"HOME", "dev"}}, std::unexpected(kNotAbsolute)},
        PathCase{"EmptyHome", "~/a.json", {{"HOME", ""}}, std::unexpected(kNotAbsolute)},
        PathCase{"Relative", "mocks/a.json", {{"HOME", "/h"}}, std::unexpected(kNotAbsolute)},
        PathCase{"TildeAlone", "~", {{"HOME", "/h"}}, std::unexpected(kNotAbsolute)},
        PathCase{"TildeUser", "~dev/a.json", {{"HOME", "/h"}}, std::unexpected(kNotAbsolute)},
        PathCase{"Blank", " \n ", {}, std::unexpected("Map Local path must not be empty")}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// Not in the table: a C string would stop at the NUL.
TEST(ResolvePathTest, NulInsideThePathIsRefused) {
  using namespace std::string_view_literals;
  EXPECT_EQ(resolve_path("/tmp/a\0b"sv, environment({})),
            std::unexpected("Map Local path contains an invalid character"));
}

TEST(GuessContentTypeTest, ByExtensionIgnoringAsciiCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/app.js", "application/javascript"},
      {"/a/app.MJS", "application/javascript"},
      {"/a/data.json", "application/json"},
      {"/a/index.htm", "text/html; charset=utf-8"},
      {"/a/index.html", "text/html; charset=utf-8"},
      {"/a/site.css", "text/css"},
      {"/a/notes.txt", "text/plain; charset=utf-8"},
      {"/a/feed.xml", "application/xml"},
      {"/a/logo.svg", "image/svg+xml"},
      {"/a/logo.png", "image/png"},
      {"/a/photo.jpg", "image/jpeg"},
      {"/a/photo.JPEG", "image/jpeg"},
      {"/a/anim.gif", "image/gif"},
      {"/a/pic.webp", "image/webp"},
      {"/a/report.PDF", "application/pdf"},
      {"/a/photo.heic", "application/octet-stream"},
      {"/a/.json", "application/octet-stream"},
      {"/a/README", "application/octet-stream"},
      {"/a/name.", "application/octet-stream"},
      {"/", "application/octet-stream"},
      {"/a/..", "application/octet-stream"},
      {"/a/b.json/", "application/json"},
      {"/a/b.json/.", "application/json"},
      {"/a/x.\xff", "application/octet-stream"},
      {"/a.d/noext", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(guess_content_type(path), type) << path;
}

class LoadMapLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tamberlow-map-local-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const std::string& name, const std::string& bytes) {
    const auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // A sparse file of `size` zero bytes: no disk is spent on the large ones.
  std::string sized(const std::string& name, std::uintmax_t size) {
    const auto path = file(name, "");
    std::filesystem::resize_file(path, size);
    return path;
  }

  static MapLocalLoad load(std::string path, std::vector<RuleHeader> headers = {},
                           std::optional<std::string> content_type = std::nullopt) {
    return MapLocalLoad{"local", *common::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"),
                        MapLocal{std::move(path), 203, std::move(headers), std::move(content_type)},
                        std::chrono::milliseconds(1500)};
  }

  std::filesystem::path dir_;
};

TEST_F(LoadMapLocalTest, ServesTheFileAsTheRulesAnswer) {
  const auto path = file("a.json", "{\"local\":true}");
  auto served = load_map_local(load(path, {{"X-A", "1"}}), environment({}));
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(*served, (MockPlan{"local", common::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"),
                               203, std::vector<RuleHeader>{{"X-A", "1"}}, "application/json",
                               "{\"local\":true}", std::chrono::milliseconds(1500)}));
}

TEST_F(LoadMapLocalTest, HomeRelativePathsUseTheInjectedHome) {
  file("b.txt", "home");
  auto served = load_map_local(load("~/b.txt"), environment({{"HOME", dir_.string()}}));
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->body, "home");
}

TEST_F(LoadMapLocalTest, ContentTypeFromTheActionThenItsHeaderThenTheExtension) {
  const auto path = file("c.png", "png");
  const auto type = [&](std::vector<RuleHeader> headers, std::optional<std::string> given) {
    auto served = load_map_local(load(path, std::move(headers), std::move(given)), environment({}));
    return served ? served->content_type : "<" + served.error() + ">";
  };
  EXPECT_EQ(type({}, ""), "");
  EXPECT_EQ(type({{"Content-Type", "text/csv"}, {"content-type", "text/plain"}}, std::nullopt),
            "text/csv");
  EXPECT_EQ(type({{"Content-Type", "text/csv"}}, "image/gif"), "image/gif");
  EXPECT_EQ(type({}, std::nullopt), "image/png");
}

TEST_F(LoadMapLocalTest, SizeLimitIsInclusive) {
  const auto exact = sized("exact.bin", kMapLocalLimit);
  auto served = load_map_local(load(exact), environment({}));
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->body.size(), kMapLocalLimit);

  const auto over = sized("over.bin", kMapLocalLimit + 1);
  EXPECT_EQ(load_map_local(load(over), environment({})),
            std::unexpected("Map Local file " + over + " is larger than the 50 MiB limit"));
}

// Its metadata says it is empty while reading it goes on, as with a file being written: what is
// read is bounded by the limit, not by the size seen when it was opened.
TEST_F(LoadMapLocalTest, FileGrowingPastTheLimitWhileReadIsRefused) {
  const std::string path = "/proc/self/maps";
  struct stat facts {};
  ASSERT_EQ(stat(path.c_str(), &facts), 0);
  ASSERT_TRUE(S_ISREG(facts.st_mode));
  ASSERT_EQ(facts.st_size, 0);
  EXPECT_EQ(load_map_local(load(path), environment({}), 64),
            std::unexpected("Map Local file " + path + " is larger than the 50 MiB limit"));
  auto whole = load_map_local(load(path), environment({}));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_GT(whole->body.size(), 64u);
}

TEST_F(LoadMapLocalTest, NotARegularFile) {
  const auto folder = (dir_ / "folder").string();
  std::filesystem::create_directory(folder);
  const auto fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& path : {folder, fifo}) {
    EXPECT_EQ(load_map_local(load(path), environment({})),
              std::unexpected("Map Local path " + path + " is not a file"));
  }
}

TEST_F(LoadMapLocalTest, UnavailableAndUnresolvableFiles) {
  const auto missing = (dir_ / "missing.json").string();
  EXPECT_EQ(
      load_map_local(load(missing), environment({})),
      std::unexpected("Map Local file " + missing + " is unavailable: No such file or directory"));
  EXPECT_EQ(load_map_local(load("relative.json"), environment({})),
            std::unexpected("Map Local path must be absolute (or start with ~/)"));
}

}  // namespace
}  // namespace tamberlow::traffic_rules
