#include "tamberlow/common/event_sink.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tamberlow::common {
namespace {

TEST(RecordingEventSink, KeepsDeliveredEventsInOrder) {
  RecordingEventSink sink;
  EventSink& as_sink = sink;
  ASSERT_TRUE(as_sink.emit("traffic://exchange", {{"id", "a"}}));
  ASSERT_TRUE(as_sink.emit("traffic://cleanup", {{"deleted", 3}}));
  ASSERT_TRUE(as_sink.emit("traffic://exchange", {{"id", "b"}}));

  auto events = sink.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].name, "traffic://cleanup");
  EXPECT_EQ(events[1].payload.dump(), R"({"deleted":3})");
  auto exchanges = sink.payloads("traffic://exchange");
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[0]["id"], "a");
  EXPECT_EQ(exchanges[1]["id"], "b");

  sink.clear();
  EXPECT_TRUE(sink.events().empty());
}

TEST(RecordingEventSink, FailsWhenToldAndRecordsNothingMeanwhile) {
  RecordingEventSink sink;
  sink.set_failure("window is closed");
  auto result = sink.emit("traffic://exchange", nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "window is closed");
  EXPECT_TRUE(sink.events().empty());

  sink.set_failure(std::nullopt);
  EXPECT_TRUE(sink.emit("traffic://exchange", nullptr));
  EXPECT_EQ(sink.events().size(), 1u);
}

TEST(RecordingEventSink, AcceptsEventsFromManyThreads) {
  RecordingEventSink sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < 250; ++i) ASSERT_TRUE(sink.emit("e", {{"t", t}, {"i", i}}));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(sink.events().size(), 1000u);
}

}  // namespace
}  // namespace tamberlow::common
