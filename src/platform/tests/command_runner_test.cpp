#include "tamberlow/platform/command_runner.hpp"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tamberlow/platform/process.hpp"

namespace tamberlow::platform {
namespace {

std::expected<CommandOutput, PlatformError> shell(const std::string& script) {
  return SystemCommandRunner().run("/bin/sh", {"-c", script});
}

TEST(SystemCommandRunner, ReportsExitStatusAndBothTexts) {
  struct Case {
    const char* script;
    CommandOutput expected;
  };
  const Case cases[] = {
      {"printf out; printf err >&2", {"out", "err", true}},
      {"printf 'half\\n'; exit 3", {"half\n", "", false}},
      {"printf 'a\\377b\\300'", {"a\uFFFDb\uFFFD", "", true}},
      {"printf before; kill -KILL $$", {"before", "", false}},
      {"kill -TERM $$", {"", "", false}},
      {"read line; echo \"read $?\"", {"read 1\n", "", true}},
      {"cat", {"", "", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto output = shell(c.script);
    ASSERT_TRUE(output.has_value()) << output.error().to_string();
    EXPECT_EQ(*output, c.expected);
  }
}

TEST(SystemCommandRunner, DrainsLargeOutputOnBothPipesAtOnce) {
  // Each pipe holds 64 KiB: reading one to its end before the other would deadlock.
  auto output = shell(
      "head -c 1048576 /dev/zero | tr '\\0' o & head -c 1048576 /dev/zero | tr '\\0' e >&2; "
      "wait");
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->stdout_text, std::string(1 << 20, 'o'));
  EXPECT_EQ(output->stderr_text, std::string(1 << 20, 'e'));
  EXPECT_TRUE(output->success);
}

TEST(SystemCommandRunner, AProgramThatCannotStartFailsWithItsPath) {
  auto output = SystemCommandRunner().run("/nonexistent/tool", {"-x"});
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().kind(), PlatformErrorKind::CommandFailed);
  EXPECT_EQ(output.error().to_string(),
            "system command failed: /nonexistent/tool could not run: No such file or directory");
  auto directory = SystemCommandRunner().run("/tmp", {});
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), "/tmp could not run: Permission denied");
}

TEST(SystemCommandRunner, InheritsTheEnvironmentAndPassesArgumentsUnchanged) {
  ::setenv("TAMBERLOW_RUNNER_PROBE", "value with spaces", 1);
  auto output = SystemCommandRunner().run(
      "/bin/sh", {"-c", "printf '%s|%s|%s' \"$TAMBERLOW_RUNNER_PROBE\" \"$1\" \"$2\"", "sh", "a b",
                  "$HOME;*"});
  ::unsetenv("TAMBERLOW_RUNNER_PROBE");
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->stdout_text, "value with spaces|a b|$HOME;*");
}

TEST(SystemCommandRunner, TheToolInheritsOnlyItsStandardDescriptors) {
  // A listener without close-on-exec, as Asio creates them.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  // The glob's own folder descriptor is closed again before the loop looks.
  auto output =
      shell("for fd in /proc/$$/fd/*; do [ -e \"$fd\" ] && printf '%s ' \"${fd##*/}\"; done");
  ::close(listener);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->stdout_text, "0 1 2 ");
}

TEST(RunProcess, TimeLimitKillsTheToolsWholeGroup) {
  auto result =
      run_process("/bin/sh", {"-c", "sleep 30 & echo started; wait"},
                  {.time_limit = std::chrono::milliseconds(200), .own_process_group = true});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->timed_out);
  EXPECT_FALSE(result->exited_successfully());
  EXPECT_EQ(result->stdout_bytes, "started\n");

  auto quick = run_process("/bin/sh", {"-c", "exit 0"},
                           {.time_limit = std::chrono::seconds(30), .own_process_group = true});
  ASSERT_TRUE(quick.has_value());
  EXPECT_FALSE(quick->timed_out);
  EXPECT_TRUE(quick->exited_successfully());
}

}  // namespace
}  // namespace tamberlow::platform
