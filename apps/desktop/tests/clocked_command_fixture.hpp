#pragma once

// The application's commands over a real state on a manual clock, called with JSON values.

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "tamberlow/common/time.hpp"

namespace tamberlow::desktop::testing {

using Json = nlohmann::ordered_json;

// Times a call carries, which the commands never keep.
inline constexpr std::string_view kOldTime = "2020-05-05T05:05:05Z";
inline constexpr std::string_view kUnknownId = "0190a5b4-0000-7000-8000-0000000000ff";

inline std::string id_text(int n) {
  return fmt::format("0190a5b4-0000-7000-8000-{:012x}", n);
}

inline Json names_of(const Json& list) {
  Json names = Json::array();
  for (const auto& item : list) names.push_back(item["name"]);
  return names;
}

class ClockedCommandTest : public CommandTest {
 protected:
  // Before SetUp makes the state, so the store, the brokers and the state share it.
  ClockedCommandTest() { clock_ = manual_; }

  void TearDown() override {
    // The state's pool hands its last results to the invoker's runtime, so it stops first.
    if (state_) state_->blocking().stop();
    CommandTest::TearDown();
  }

  AppState& state() { return *state_; }

  ipc::Answer call(std::string name, const Json& arguments = Json::object()) {
    return invoker_->call(std::move(name), arguments.dump());
  }
  // The success value, null after reporting a failure.
  Json ok(std::string name, const Json& arguments = Json::object()) {
    auto answer = call(name, arguments);
    EXPECT_TRUE(answer.success) << name << ": " << answer.json;
    return Json::parse(answer.success ? answer.json : "null");
  }

  std::string now_text() const { return common::format_json_time(manual_->now()); }

  std::shared_ptr<common::ManualClock> manual_ = std::make_shared<common::ManualClock>();
};

}  // namespace tamberlow::desktop::testing
