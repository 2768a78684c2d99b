#pragma once

// The server state over a store on a manual clock, with tool calls run on a thread of their own
// while the test moves the clock and plays the desktop application's part in the database.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <future>
#include <thread>

#include "store_fixture.hpp"
#include "tamberlow/common/json_sorted.hpp"
#include "tamberlow/mcp_server/stdio.hpp"

namespace tamberlow::mcp_server::stdio::testing {

struct Reply {
  std::string text;
  bool is_error = false;

  // The text read back as a value (a tool's pretty JSON).
  Json value() const {
    auto parsed = common::json::parse_dynamic(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? Json(*parsed) : Json();
  }
};

class ServerTest : public traffic_storage::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    thread_ = std::thread([this] { io_.run(); });
    start_server(true, false);
  }

  void TearDown() override {
    work_.reset();
    thread_.join();
  }

  void start_server(bool allow_bodies, bool allow_actions) {
    state_ = std::make_shared<common::AsyncLocked<ServerState>>(ServerState{
        .storage = *storage_,
        .database_path = storage_->paths().database_file().string(),
        .data_root = storage_->paths().root.string(),
        .client_name = "agent-one",
        .approval_timeout = std::chrono::seconds(1),
        .policy = McpPolicy::from_flags(allow_bodies, allow_actions),
        .clock = clock_,
        .discovery = discovery_,
    });
  }

  std::future<Json> start_call(Json params) {
    auto promise = std::make_shared<std::promise<Json>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(io_, handle_tool_call(7, std::move(params), state_),
                          [promise](std::exception_ptr failure, Json reply) {
                            if (failure) {
                              promise->set_exception(failure);
                            } else {
                              promise->set_value(std::move(reply));
                            }
                          });
    return future;
  }

  static Reply reply_of(const Json& reply) {
    EXPECT_EQ(reply["id"], 7);
    EXPECT_EQ(reply["jsonrpc"], "2.0");
    return {reply["result"]["content"][0]["text"], reply["result"]["isError"]};
  }

  Reply call(Json params) { return reply_of(start_call(std::move(params)).get()); }

  Reply call(std::string_view name, Json arguments = Json::object()) {
    return call(Json{{"name", name}, {"arguments", std::move(arguments)}});
  }

  // A call that must succeed, read back as a value.
  Json value(std::string_view name, Json arguments = Json::object()) {
    const Reply reply = call(name, std::move(arguments));
    EXPECT_FALSE(reply.is_error) << name << ": " << reply.text;
    return reply.value();
  }

  // Moves the clock a poll at a time, each time once the call sleeps again, until it answers.
  Reply drive(std::future<Json>& pending, std::function<void(int)> at_poll = {}) {
    for (int poll = 0;; ++poll) {
      while (clock_->sleeper_count() == 0) {
        if (pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
          return reply_of(pending.get());
        }
        std::this_thread::yield();
      }
      if (at_poll) at_poll(poll);
      clock_->advance(kApprovalPoll);
    }
  }

  void wait_until_asleep() {
    while (clock_->sleeper_count() == 0) std::this_thread::yield();
  }

  // Device discovery sees an empty environment (no tool is ever found) unless a test sets one
  // before start_server.
  mobile::DiscoveryOptions discovery_{
      .environment = [](const char*) -> std::optional<std::string> { return std::nullopt; }};
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread thread_;
  SharedState state_;
};

}  // namespace tamberlow::mcp_server::stdio::testing
