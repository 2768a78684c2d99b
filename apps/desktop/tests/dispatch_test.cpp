#include "tamberlow/desktop/dispatch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace tamberlow::desktop {
namespace {

namespace fs = std::filesystem;

struct EntryCase {
  const char* name;
  std::vector<std::string_view> arguments;
  Dispatch expected;
};

const EntryCase kEntryCases[] = {
    {"nothing", {}, {DesktopMode{}, {}}},
    {"flag as first word", {"--allow-bodies"}, {DesktopMode{}, {}}},
    {"watchdog with equals sign", {"--proxy-watchdog=/tmp/state.json"}, {DesktopMode{}, {}}},
    {"upper-case MCP flag", {"--MCP-STDIO", "/root"}, {DesktopMode{}, {}}},
    {"MCP flag with leading space", {" --mcp-stdio", "/root"}, {DesktopMode{}, {}}},
    {"watchdog alone",
     {"--proxy-watchdog"},
     {UsageError{"Tamberlow watchdog requires a state file path"}, {}}},
    {"watchdog ignores the rest",
     {"--proxy-watchdog", "/tmp/state.json", "--mcp-stdio", "/root"},
     {WatchdogMode{"/tmp/state.json"}, {}}},
    {"watchdog path keeps its bytes",
     {"--proxy-watchdog",
      "/tmp/st\xff"
      "ate"},
     {WatchdogMode{std::string("/tmp/st\xff"
                               "ate")},
      {}}},
    {"MCP alone",
     {"--mcp-stdio"},
     {UsageError{"Tamberlow MCP requires an application data root"}, {}}},
    {"MCP data root named like a flag",
     {"--mcp-stdio", "--allow-bodies"},
     {McpMode{"--allow-bodies", false, false}, {}}},
    {"MCP empty data root", {"--mcp-stdio", ""}, {McpMode{"", false, false}, {}}},
    {"MCP flags in any order and number",
     {"--mcp-stdio", "/root", "--allow-bodies", "--verbose", "--allow-bodies"},
     {McpMode{"/root", true, false}, {"Tamberlow MCP ignores unknown flag '--verbose'"}}},
    {"MCP both flags",
     {"--mcp-stdio", "/root", "--allow-actions", "--allow-bodies"},
     {McpMode{"/root", true, true}, {}}},
    {"MCP near misses",
     {"--mcp-stdio", "/root", "-allow-bodies", "--ALLOW-BODIES"},
     {McpMode{"/root", false, false},
      {"Tamberlow MCP ignores unknown flag '-allow-bodies'",
       "Tamberlow MCP ignores unknown flag '--ALLOW-BODIES'"}}},
    {"MCP non-UTF-8 word and data root",
     {"--mcp-stdio",
      "/ro\xfe"
      "ot",
      "--x\xff"},
     {McpMode{std::string("/ro\xfe"
                          "ot"),
              false, false},
      {"Tamberlow MCP ignores unknown flag '--x\xef\xbf\xbd'"}}},
};

class EntryTest : public ::testing::TestWithParam<EntryCase> {};

// Each mode is faked: the arguments it was given and the code it returns are recorded.
TEST_P(EntryTest, FirstArgumentAloneChoosesTheMode) {
  const auto& c = GetParam();
  std::vector<std::string_view> arguments{"/usr/bin/tamberlow"};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  const Dispatch decision = dispatch(arguments);
  EXPECT_EQ(decision, c.expected) << c.name;

  std::vector<std::string> calls;
  const Modes modes{
      .desktop =
          [&] {
            calls.push_back("desktop");
            return 7;
          },
      .proxy_watchdog =
          [&](const fs::path& p) {
            calls.push_back("watchdog " + p.native());
            return 1;
          },
      .mcp_stdio =
          [&](const fs::path& p, bool bodies, bool actions) {
            calls.push_back("mcp " + p.native() + (bodies ? " bodies" : "") +
                            (actions ? " actions" : ""));
            return 3;
          },
  };
  std::FILE* err = std::tmpfile();
  const int code = enter(decision, modes, err);
  std::rewind(err);
  std::string written;
  for (int ch; (ch = std::fgetc(err)) != EOF;) written.push_back(static_cast<char>(ch));
  std::fclose(err);

  std::string expected_err;
  for (const auto& w : c.expected.warnings) expected_err += w + "\n";
  if (auto* usage = std::get_if<UsageError>(&c.expected.mode)) {
    EXPECT_EQ(code, 2);
    EXPECT_TRUE(calls.empty());
    expected_err += usage->message + "\n";
  } else {
    // Exit codes pass through unchanged.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(code, std::holds_alternative<DesktopMode>(c.expected.mode)    ? 7
                    : std::holds_alternative<WatchdogMode>(c.expected.mode) ? 1
                                                                            : 3);
  }
  EXPECT_EQ(written, expected_err);
}

INSTANTIATE_TEST_SUITE_P(Cases, EntryTest, ::testing::ValuesIn(kEntryCases), [](const auto& test) {
  std::string name;
  for (char ch : std::string(test.param.name))
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The real program, with the given environment changes, its output kept in files.
ProcessResult run_program(const fs::path& dir, std::vector<std::string> arguments,
                          std::vector<std::string> environment) {
  std::vector<std::string> argv_text{TAMBERLOW_BINARY};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const fs::path out = dir / "stdout";
  const fs::path err = dir / "stderr";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ProcessResult result;
  if (spawned != 0) return result;
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_all(out);
  result.err = read_all(err);
  return result;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tamberlow-entry-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // No display and a private home: only PATH and the sanitizers' options are kept.
  std::vector<std::string> environment() const {
    std::vector<std::string> env{"HOME=" + (dir_ / "home").string(),
                                 "XDG_DATA_HOME=" + (dir_ / "data").string()};
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("PATH=") || entry.starts_with("ASAN_OPTIONS=") ||
          entry.starts_with("LSAN_OPTIONS=") || entry.starts_with("UBSAN_OPTIONS=")) {
        env.emplace_back(entry);
      }
    }
    return env;
  }

  fs::path dir_;
};

TEST_F(ProgramTest, MissingModeArgumentsExitWithTwoAndOneLine) {
  const auto watchdog = run_program(dir_, {"--proxy-watchdog"}, environment());
  EXPECT_EQ(watchdog.exit_code, 2);
  EXPECT_EQ(watchdog.err, "Tamberlow watchdog requires a state file path\n");
  EXPECT_EQ(watchdog.out, "");
  const auto mcp = run_program(dir_, {"--mcp-stdio"}, environment());
  EXPECT_EQ(mcp.exit_code, 2);
  EXPECT_EQ(mcp.err, "Tamberlow MCP requires an application data root\n");
  EXPECT_EQ(mcp.out, "");
}

TEST_F(ProgramTest, UnknownMcpWordsAreShownWithReplacementCharacters) {
  const auto mcp = run_program(dir_,
                               {"--mcp-stdio", "/root",
                                "--ver\xc3"
                                "bose",
                                "--allow-bodies"},
                               environment());
  EXPECT_THAT(mcp.err, ::testing::StartsWith("Tamberlow MCP ignores unknown flag '--ver\xef\xbf\xbd"
                                             "bose'\n"));
}

TEST_F(ProgramTest, WithoutADisplayTheDesktopModeSaysSoOnceAndExitsWithOne) {
  const auto desktop = run_program(dir_, {"--anything"}, environment());
  EXPECT_EQ(desktop.exit_code, 1);
  EXPECT_THAT(desktop.err, ::testing::MatchesRegex("Tamberlow failed to start: [^\n]+\n"));
  // Neither setup nor the exit cleanup ran: no data root, no log.
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

}  // namespace
}  // namespace tamberlow::desktop
