// The update commands against an HTTPS update server on loopback, through the router.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tamberlow/commands/updates.hpp"
#include "tamberlow/ipc/test_invoker.hpp"
#include "update_fixture.hpp"

namespace tamberlow::commands {
namespace {

namespace fs = std::filesystem;
using updater::testing::Layout;
using updater::testing::UpdateRelease;

class UpdateCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pending_ = std::make_shared<desktop::PendingUpdate>(release_.settings(manifest()));
    invoker_.state().manage(pending_);
    ipc::CommandRegistry registry;
    register_update_commands(registry);
    invoker_.install(std::move(registry));
    // A download over TLS under the sanitizers can take a while on a busy machine.
    invoker_.set_deadline(std::chrono::minutes(1));
  }
  // A check still waiting on the network is answered while the invoker's loop still runs.
  void TearDown() override { pending_->stop(); }
  virtual std::string manifest() const { return "/files/latest.json"; }

  ipc::Answer check() { return invoker_.call("check_app_update"); }
  ipc::Answer install(const std::string& channel) {
    return invoker_.call("install_app_update", R"({"onEvent":")" + channel + R"("})");
  }
  // A manifest offering 0.6.1 whose archive is served at `path`, signed for 0.6.1.
  void offer(const std::string& archive, const std::string& path) {
    release_.write_manifest("latest.json", "0.6.1", release_.url(path),
                            release_.sign(archive, "version:0.6.1"));
  }

  UpdateRelease release_;
  std::shared_ptr<desktop::PendingUpdate> pending_;
  ipc::TestInvoker invoker_;
};

TEST_F(UpdateCommandsTest, ACheckFillsThePendingUpdateAndAnInstallTakesIt) {
  release_.publish("0.6.1");
  const auto offered = check();
  ASSERT_TRUE(offered.success) << offered.json;
  EXPECT_EQ(
      offered.json,
      R"({"currentVersion":"0.6.0","version":"0.6.1","date":"2025-06-01 9:30:00.0 +00:00:00",)"
      R"("body":"Faster captures."})");

  // A failed check leaves the found update where it is.
  updater::testing::write_file(release_.root() / "latest.json", "{");
  const auto failed = check();
  EXPECT_FALSE(failed.success);
  EXPECT_TRUE(failed.json.starts_with("\"invalid update manifest: ")) << failed.json;

  const auto installed = install("c1");
  ASSERT_TRUE(installed.success) << installed.json;
  EXPECT_EQ(installed.json, "null");
  EXPECT_EQ(updater::testing::read_file(release_.executable()), UpdateRelease::kNew);
  const auto events = invoker_.events("c1");
  ASSERT_GE(events.size(), 3u);
  const auto size = fs::file_size(release_.root() / "release.tar.gz");
  EXPECT_EQ(events.front(),
            R"({"event":"Started","data":{"contentLength":)" + std::to_string(size) + "}}");
  EXPECT_EQ(events.back(), R"({"event":"Finished"})");
  std::uint64_t received = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    const auto event = nlohmann::json::parse(events[i]);
    EXPECT_EQ(event["event"], "Progress") << events[i];
    received += event["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, size);

  // The install took the update: a second one has nothing to install.
  ipc::expect_failure_string(install("c2"), kNoCheckedUpdate);
  EXPECT_TRUE(invoker_.events("c2").empty());
}

TEST_F(UpdateCommandsTest, ACheckThatOffersNothingForgetsTheEarlierOffer) {
  release_.publish("0.6.1");
  ASSERT_TRUE(check().success);
  release_.publish("0.6.0");
  const auto nothing = check();
  ASSERT_TRUE(nothing.success) << nothing.json;
  EXPECT_EQ(nothing.json, "null");
  ipc::expect_failure_string(install("c1"), kNoCheckedUpdate);
  EXPECT_EQ(updater::testing::read_file(release_.executable()), UpdateRelease::kOld);
}

TEST_F(UpdateCommandsTest, ProgressMessagesFollowWhatTheDownloadDelivers) {
  release_.make_archive("release.tar.gz", Layout::Release);
  updater::testing::write_file(release_.root() / "empty", "");
  struct Case {
    const char* what;
    std::string archive;
    std::string path;
    bool installs;
  };
  for (const Case& c : {Case{"no length", "release.tar.gz", "/unsized/release.tar.gz", true},
                        Case{"no chunk at all", "empty", "/files/empty", false}}) {
    SCOPED_TRACE(c.what);
    updater::testing::write_file(release_.executable(), std::string(UpdateRelease::kOld));
    offer(c.archive, c.path);
    ASSERT_TRUE(check().success);
    const std::string channel = std::string("channel-") + c.what;
    const auto installed = install(channel);
    EXPECT_EQ(installed.success, c.installs) << installed.json;
    const auto events = invoker_.events(channel);
    ASSERT_FALSE(events.empty());
    if (c.installs) {
      EXPECT_EQ(events.front(), R"({"event":"Started","data":{"contentLength":null}})");
      EXPECT_EQ(updater::testing::read_file(release_.executable()), UpdateRelease::kNew);
    } else {
      EXPECT_EQ(events, std::vector<std::string>{R"({"event":"Finished"})"});
      EXPECT_TRUE(installed.json.starts_with(R"("the update archive )")) << installed.json;
      EXPECT_EQ(updater::testing::read_file(release_.executable()), UpdateRelease::kOld);
    }
    EXPECT_TRUE(release_.leftovers().empty());
  }
}

// A channel whose page has gone away.
class ClosedChannel final : public ipc::ProgressChannel {
 public:
  void send(std::string) override {
    ++attempts;
    throw std::runtime_error("the channel is closed");
  }
  int attempts = 0;
};

TEST_F(UpdateCommandsTest, AClosedChannelDoesNotStopTheInstall) {
  release_.publish("0.6.1");
  ASSERT_TRUE(check().success);
  auto channel = std::make_shared<ClosedChannel>();
  boost::asio::thread_pool pool(1);
  const auto installed =
      boost::asio::co_spawn(pool, install_app_update(*pending_, channel), boost::asio::use_future)
          .get();
  ASSERT_TRUE(installed.has_value()) << installed.error().text;
  EXPECT_GE(channel->attempts, 3);
  EXPECT_EQ(updater::testing::read_file(release_.executable()), UpdateRelease::kNew);
}

TEST_F(UpdateCommandsTest, AProxyNamedInTheEnvironmentSeesNoConnection) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const std::vector<const char*> names = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) ::setenv(name, proxy.c_str(), 1);
  release_.publish("0.6.1");
  const auto checked = check();
  const auto installed = install("c1");
  for (const char* name : names) ::unsetenv(name);
  EXPECT_TRUE(checked.success) << checked.json;
  EXPECT_TRUE(installed.success) << installed.json;
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the proxy was connected to";
  ::close(listener);
}

TEST_F(UpdateCommandsTest, TheShellsUpdaterCheckLeavesThePendingUpdateAlone) {
  release_.publish("0.6.1");
  const auto builtins = updater_builtins(pending_, invoker_.executor());
  const auto call = [&](std::string name) {
    auto promise = std::make_shared<std::promise<window_shell::IpcAnswer>>();
    auto future = promise->get_future();
    window_shell::IpcCall c{std::move(name), window_shell::JsonPayload{"{}"},
                            window_shell::IpcReply([promise](window_shell::IpcAnswer answer) {
                              promise->set_value(std::move(answer));
                            })};
    EXPECT_TRUE(builtins(c));
    EXPECT_EQ(future.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    return future.get();
  };
  const auto checked = call("plugin:updater.check");
  EXPECT_TRUE(checked.ok) << checked.json;
  EXPECT_EQ(
      checked.json,
      R"({"currentVersion":"0.6.0","version":"0.6.1","date":"2025-06-01 9:30:00.0 +00:00:00",)"
      R"("body":"Faster captures."})");
  ipc::expect_failure_string(install("c1"), kNoCheckedUpdate);

  const auto download = call("plugin:updater.download_and_install");
  EXPECT_FALSE(download.ok);
  EXPECT_EQ(download.json,
            R"("plugin:updater.download_and_install is not used: install_app_update downloads )"
            R"(and installs a checked update")");
  EXPECT_EQ(updater::testing::read_file(release_.executable()), UpdateRelease::kOld);
}

TEST_F(UpdateCommandsTest, TheLocationIsThatOfTheRecordedExecutable) {
  const auto answer = invoker_.call("get_update_location");
  ASSERT_TRUE(answer.success) << answer.json;
  EXPECT_EQ(answer.json,
            R"({"canUpdate":true,"readOnly":false,"translocated":false,"fromDiskImage":false,)"
            R"("volume":null,"message":""})");
}

// Restores the environment variables a test changes.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(UpdateCommandsTest, TheApplicationsFolderIsOpenedWithXdgOpen) {
  const fs::path home = release_.root().parent_path() / "home";
  const fs::path bin = release_.root().parent_path() / "bin";
  fs::create_directories(home);
  fs::create_directories(bin);
  // Builtins only: the fake runs with the PATH the test sets.
  updater::testing::write_file(bin / "xdg-open",
                               "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$HOME/opened\"\n");
  fs::permissions(bin / "xdg-open", fs::perms(0755));
  ScopedEnv home_env("HOME", home.string());
  {
    ScopedEnv path_env("PATH", bin.string());
    const auto answer = invoker_.call("open_applications_folder");
    ASSERT_TRUE(answer.success) << answer.json;
    EXPECT_EQ(answer.json, "null");
    const std::string expected = "1\n" + (home / "Applications").string() + "\n";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (updater::testing::read_file(home / "opened") != expected &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(updater::testing::read_file(home / "opened"), expected);
    struct stat st {};
    ASSERT_EQ(::stat((home / "Applications").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  ScopedEnv empty_path("PATH", (home / "Applications").string());
  ipc::expect_command_error(invoker_.call("open_applications_folder"), "unsupported",
                            "Could not open the Applications folder (No such file or directory).");
}

// The manifest's server sends half of it, then nothing: a check waits on it.
class UpdateStopTest : public UpdateCommandsTest {
 protected:
  std::string manifest() const override { return "/stall/latest.json"; }
};

TEST_F(UpdateStopTest, ACheckInFlightIsAnsweredBeforeTheLoopGoesAndLaterOnesFailAtOnce) {
  release_.publish("0.6.1");
  const auto log = invoker_.send("check_app_update", ipc::Payload::json("{}"));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (release_.requests().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(release_.requests().size(), 1u);
  ASSERT_EQ(log->count(), 0u);

  pending_->stop();
  const auto answer = log->wait(std::chrono::seconds(30));
  ASSERT_TRUE(answer.has_value()) << "the check was not ended by the stop";
  EXPECT_FALSE(answer->success);
  EXPECT_EQ(answer->json, R"("update check failed: the client was shut down")");
  ipc::expect_failure_string(check(), "update check failed: the client was shut down");
  EXPECT_EQ(release_.requests().size(), 1u);
}

}  // namespace
}  // namespace tamberlow::commands
