// curl sends requests through engine_runner to an origin of the test; each captured exchange's
// cURL command, run by a real shell, must send the origin the same request again.

#include <signal.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state_fixture.hpp"
#include "tamberlow/commands/all.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/ipc/test_invoker.hpp"
#include "tamberlow/traffic_storage/query.hpp"
#include "test_support/command.hpp"
#include "test_support/origin.hpp"

namespace tamberlow::desktop::testing {
namespace {

using test_support::RecordingOrigin;

struct Seen {
  std::string method;
  std::string target;
  std::string body;
  std::multimap<std::string, std::string> headers;  // lower-case names
};

Seen seen(const RecordingOrigin::Request& request) {
  Seen out{std::string(request.method_string()), std::string(request.target()), request.body(), {}};
  for (const auto& field : request) {
    out.headers.emplace(common::ascii_lower(std::string(field.name_string())),
                        std::string(field.value()));
  }
  return out;
}

class CurlReplayTest : public StateTest {
 protected:
  // A HEAD gets the length of a body that is not sent, on a connection kept open.
  RecordingOrigin origin_{[](const RecordingOrigin::Request& r) {
    if (r.method_string() == "HEAD") {
      return std::string("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n");
    }
    return test_support::plain_reply("ok");
  }};
};

TEST_F(CurlReplayTest, TheCommandOfEachCaptureSendsTheSameRequest) {
  auto [runner, listening] = test_support::spawn_reading_first_line(
      {ENGINE_RUNNER_PATH, "--data-root", root_.string(), "--port", "0"});
  ASSERT_GT(runner, 0);
  ASSERT_TRUE(listening.starts_with("listening on ")) << listening;
  const std::string proxy = "http://" + listening.substr(std::string("listening on ").size());

  const std::string odd = "it's \"quoted\" $(id) `id` $HOME ! \\ \t\u00E9";
  const std::vector<std::vector<std::string>> sends = {
      {origin_.url("/search?q=a+b&x=%2F&y='$(id)'!")},
      {"-H", "Content-Type: application/json", "--data-binary", R"({"a":[1,"it's"]})",
       origin_.url("/items")},
      {"-X", "PUT", "-H", "X-Odd: " + odd, "-H", "X-Empty;", "--data-binary", "line1\nline2",
       origin_.url("/items/7")},
      {"-I", origin_.url("/head")},
      {"-X", "GET", "--data-raw", "q=1", origin_.url("/get-with-body")},
  };
  for (const auto& arguments : sends) {
    std::vector<std::string> line = {"curl", "-s", "-S", "-o", "/dev/null", "-x", proxy};
    line.insert(line.end(), arguments.begin(), arguments.end());
    ASSERT_EQ(test_support::run_command(line, std::chrono::seconds(60)).exit_code, 0)
        << arguments.back();
  }
  ::kill(runner, SIGTERM);
  ASSERT_EQ(test_support::wait_command(runner), 0);
  const auto first = origin_.take();
  ASSERT_EQ(first.size(), sends.size());

  make_state();
  ipc::TestInvoker invoker;
  invoker.state().manage(state_);
  ipc::CommandRegistry registry;
  commands::register_all_commands(registry);
  invoker.install(std::move(registry));
  auto summaries = traffic_storage::list_exchange_summaries(state_->storage, std::nullopt, 100, 0);
  ASSERT_TRUE(summaries) << summaries.error().to_string();
  ASSERT_EQ(summaries->size(), sends.size());
  std::sort(summaries->begin(), summaries->end(),
            [](const auto& a, const auto& b) { return a.sequence < b.sequence; });

  for (std::size_t i = 0; i < sends.size(); ++i) {
    const auto command = ipc::expect_success(invoker.call(
        "exchange_to_curl", R"({"exchangeId":")" + (*summaries)[i].id.to_string() + R"("})"));
    ASSERT_TRUE(command.is_string());
    const std::string line = command.get<std::string>() + " -s -o /dev/null";
    SCOPED_TRACE(line);
    ASSERT_EQ(test_support::run_command({"sh", "-c", line}, std::chrono::seconds(60)).exit_code, 0);
    const auto again = origin_.take();
    ASSERT_EQ(again.size(), 1u);
    auto before = seen(first[i]);
    const auto after = seen(again[0]);
    EXPECT_EQ(after.method, before.method);
    EXPECT_EQ(after.target, before.target);
    EXPECT_EQ(after.body, before.body);
    // curl drops a header given with an empty value.
    before.headers.erase("x-empty");
    EXPECT_EQ(after.headers, before.headers);
  }
}

}  // namespace
}  // namespace tamberlow::desktop::testing
