#include "tamberlow/desktop/run.hpp"

#include <csignal>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tamberlow::desktop {
namespace {

// Each case ends the process, so it runs in a child of its own.
class RunDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RunDeathTest, AFailingContextConstructionIsOneLineAndCode101) {
  EXPECT_EXIT(
      {
        RunOptions options;
        options.make_context = []() -> window_shell::AppConfig {
          throw std::runtime_error("broken configuration");
        };
        std::exit(run_app(std::move(options)));
      },
      ::testing::ExitedWithCode(101), "^the generated context panicked during its creation\n$");
}

TEST_F(RunDeathTest, AContextThreadThatCannotBeCreatedAborts) {
  EXPECT_EXIT(
      {
        RunOptions options;
        // No system gives a thread a stack this large.
        options.context_stack = std::size_t{1} << 62;
        std::exit(run_app(std::move(options)));
      },
      ::testing::KilledBySignal(SIGABRT), "unable to create thread with 8MiB stack\n");
}

}  // namespace
}  // namespace tamberlow::desktop
