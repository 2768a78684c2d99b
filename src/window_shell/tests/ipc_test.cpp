#include "tamberlow/window_shell/ipc.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace tamberlow::window_shell {
namespace {

struct Answers {
  std::mutex mutex;
  std::vector<IpcAnswer> got;

  IpcReply reply() {
    return IpcReply([this](IpcAnswer a) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(a));
    });
  }
};

TEST(IpcReply, TakesOnlyTheFirstAnswer) {
  Answers answers;
  {
    auto reply = answers.reply();
    reply.succeed("1");
    reply.fail("\"late\"");
    reply.fail_text("later");
    EXPECT_TRUE(reply.answered());
  }
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_TRUE(answers.got[0].ok);
  EXPECT_EQ(answers.got[0].json, "1");
}

TEST(IpcReply, DestroyedUnansweredGivesOneInternalFailure) {
  Answers answers;
  {
    auto reply = answers.reply();
    IpcReply moved = std::move(reply);
    IpcReply other = answers.reply();
    other = std::move(moved);  // the overwritten reply answers; the moved-from one stays quiet
  }
  ASSERT_EQ(answers.got.size(), 2u);
  for (const auto& a : answers.got) {
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, "\"the command ended without an answer\"");
  }
}

TEST(IpcReply, FailTextWritesAJsonString) {
  Answers answers;
  answers.reply().fail_text("Command \"x\"\n not found");
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.got[0].json, R"("Command \"x\"\n not found")");
}

TEST(IpcReply, ManyThreadsRacingGiveOneAnswer) {
  Answers answers;
  auto reply = answers.reply();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&reply, i] { reply.succeed(std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answers.got.size(), 1u);
}

TEST(IpcReply, NotFoundText) {
  EXPECT_EQ(command_not_found_text("nope "), "Command nope  not found");
}

}  // namespace
}  // namespace tamberlow::window_shell
