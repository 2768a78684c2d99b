#include "tamberlow/proxy_core/status.hpp"

#include <gtest/gtest.h>

namespace tamberlow::proxy_core {
namespace {

using namespace std::chrono_literals;

TEST(ProxyStatusJson, AbsentValuesAreNullAndMembersKeepTheirOrder) {
  const ProxyStatus status{ProxyState::Stopped, true,         "127.0.0.1:9090",       0,
                           std::nullopt,        std::nullopt, std::string(kNoteReady)};
  EXPECT_EQ(to_json(status),
            R"({"state":"stopped","implemented":true,"listenAddress":"127.0.0.1:9090",)"
            R"("activeConnections":0,"startedAt":null,"lastError":null,)"
            R"("note":"Capture engine is ready. Start capture to proxy traffic."})");
}

TEST(ProxyStatusJson, RunningStatusWithStartTimeAndError) {
  const auto started =
      common::Timestamp{std::chrono::sys_days{2026y / 12 / 17} + 11h + 2min + 20s + 250ms};
  const ProxyStatus status{
      ProxyState::Running,           true, "[::1]:9090", 42, started, std::string("\"bad\"\n"),
      std::string(kNoteIntercepting)};
  EXPECT_EQ(to_json(status),
            R"({"state":"running","implemented":true,"listenAddress":"[::1]:9090",)"
            R"("activeConnections":42,"startedAt":"2026-12-17T11:02:20.250Z",)"
            R"("lastError":"\"bad\"\n",)"
            R"("note":"Capturing traffic with HTTPS interception enabled."})");
}

TEST(ProxyStatusStopped, ListenAddressFromTheSettings) {
  auto settings = shared_types::AppSettings::defaults();
  EXPECT_EQ(ProxyStatus::stopped(settings),
            (ProxyStatus{ProxyState::Stopped, true, "127.0.0.1:9090", 0, std::nullopt, std::nullopt,
                         std::string(kNoteReady)}));

  settings.proxy.listen_host = "::1";
  EXPECT_EQ(ProxyStatus::stopped(settings).listen_address, "[::1]:9090");

  settings.proxy.listen_host = "0.0.0.0";
  const auto invalid = ProxyStatus::stopped(settings);
  EXPECT_EQ(invalid.listen_address, "invalid configuration");
  EXPECT_EQ(invalid.state, ProxyState::Stopped);
  EXPECT_EQ(invalid.note, kNoteReady);
}

TEST(ProxyState, LowerCaseWords) {
  EXPECT_EQ(state_text(ProxyState::Stopped), "stopped");
  EXPECT_EQ(state_text(ProxyState::Starting), "starting");
  EXPECT_EQ(state_text(ProxyState::Running), "running");
  EXPECT_EQ(state_text(ProxyState::Stopping), "stopping");
  EXPECT_EQ(state_text(ProxyState::Failed), "failed");
}

}  // namespace
}  // namespace tamberlow::proxy_core
