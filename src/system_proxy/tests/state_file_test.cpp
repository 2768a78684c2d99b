#include "tamberlow/system_proxy/state_file.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "tamberlow/common/atomic_file.hpp"

namespace tamberlow::system_proxy {
namespace {

using testing::make_state;
using testing::TempFolder;

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(StateFile, ReadingRules) {
  TempFolder folder;
  const auto path = folder.path() / "system-proxy-state.json";
  const std::string valid = common::json::to_text(make_state(42, OwnershipStatus::Active));
  auto without = [&](std::initializer_list<const char*> keys) {
    auto value = nlohmann::ordered_json::parse(valid);
    for (const char* key : keys) value.erase(key);
    return value.dump();
  };
  auto with_status = [&](const char* status) {
    auto value = nlohmann::ordered_json::parse(valid);
    value["status"] = status;
    return value.dump();
  };
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    std::string error;                // empty: read
  };
  const Case cases[] = {
      {"missing file", std::nullopt, ""},
      {"complete", valid, ""},
      {"no watchdogPid and lastError", without({"watchdogPid", "lastError"}), ""},
      {"empty file", "", "system proxy state is invalid: EOF while parsing a value"},
      {"trailing text", valid + " x", "system proxy state is invalid: trailing characters"},
      {"no applied", without({"applied"}),
       "system proxy state is invalid: missing field `applied`"},
      {"unknown status", with_status("paused"),
       "system proxy state is invalid: unknown variant `paused`, expected one of `applying`, "
       "`active`, `restored`, `external_change`, `recovery_failed`"},
      {"not UTF-8", "{\"version\":1,\"x\":\"\xff\"}",
       "could not read system proxy state: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    if (c.text) write_text(path, *c.text);
    auto read = read_state_file(path);
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(read->has_value(), c.text.has_value());
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
    }
  }
  write_text(path, without({"lastError"}));
  auto partial = read_state_file(path);
  ASSERT_TRUE(partial.has_value() && partial->has_value());
  EXPECT_FALSE((*partial)->last_error.has_value());
}

TEST(StateFile, WritesThePrettyFormAtomicallyWithMode0600) {
  TempFolder folder;
  const auto path = folder.path() / "nested" / "system-proxy-state.json";
  auto state = make_state(42, OwnershipStatus::Active);
  state.applied.bypass = {};
  state.original.bypass = {"*.local"};
  state.original.platform_data.reset();
  state.applied.https = {};
  state.original.https = {};
  ASSERT_TRUE(write_state_file(path, state).has_value());
  const std::string setting_off = R"({
      "enabled": false,
      "host": null,
      "port": null,
      "authenticated": false
    })";
  const std::string golden = std::string(R"({
  "version": 1,
  "ownerToken": "6f1c2b9e-4a8d-4f3e-9c1a-2b3c4d5e6f70",
  "pid": 42,
  "status": "active",
  "createdAt": "2030-01-01T00:00:00Z",
  "updatedAt": "2030-01-01T00:00:00Z",
  "endpoint": {
    "host": "127.0.0.1",
    "port": 9090
  },
  "original": {
    "networkService": "Wi-Fi",
    "http": {
      "enabled": false,
      "host": "proxy.corp.test",
      "port": 3128,
      "authenticated": false
    },
    "https": )") + setting_off +
                             R"(,
    "bypass": [
      "*.local"
    ],
    "autoProxyUrl": null,
    "autoDiscovery": false,
    "capturedAt": "2030-01-01T00:00:00Z",
    "platformData": null
  },
  "applied": {
    "networkService": "Wi-Fi",
    "http": {
      "enabled": true,
      "host": "127.0.0.1",
      "port": 9090,
      "authenticated": false
    },
    "https": )" + setting_off +
                             R"(,
    "bypass": [],
    "autoProxyUrl": null,
    "autoDiscovery": false,
    "capturedAt": "2030-01-01T00:00:00Z",
    "platformData": null
  },
  "watchdogPid": null,
  "lastError": null
})";
  EXPECT_EQ(read_text(path), golden);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path.parent_path() / ".system-proxy-state.json.tmp"));
  auto back = read_state_file(path);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, state);

  // A temporary left by a crash is replaced, not appended to.
  write_text(path.parent_path() / ".system-proxy-state.json.tmp", "stale stale stale");
  state.status = OwnershipStatus::Restored;
  ASSERT_TRUE(write_state_file(path, state).has_value());
  EXPECT_EQ((*read_state_file(path))->status, OwnershipStatus::Restored);
  EXPECT_FALSE(std::filesystem::exists(path.parent_path() / ".system-proxy-state.json.tmp"));
}

TEST(StateFile, WriteFailuresNameTheirStepAndKeepTheOldState) {
  TempFolder folder;
  const auto path = folder.path() / "system-proxy-state.json";
  const auto old_state = make_state(1, OwnershipStatus::Applying);
  ASSERT_TRUE(write_state_file(path, old_state).has_value());
  struct Case {
    common::AtomicWriteStep step;
    const char* error;
  };
  const Case cases[] = {
      {common::AtomicWriteStep::Open, "could not write system proxy state: Input/output error"},
      {common::AtomicWriteStep::Write, "could not write system proxy state: Input/output error"},
      {common::AtomicWriteStep::Sync, "could not sync system proxy state: Input/output error"},
      {common::AtomicWriteStep::Rename,
       "could not finalize system proxy state: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    common::ScopedAtomicWriteFault fault(c.step);
    auto written = write_state_file(path, make_state(2, OwnershipStatus::Active));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), c.error);
    EXPECT_EQ(**read_state_file(path), old_state);
  }
  write_text(folder.path() / "file", "");
  auto blocked = write_state_file(folder.path() / "file" / "state.json", old_state);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("could not create state directory: ")) << blocked.error();
}

TEST(StateFile, AReaderNeverFindsTheFileMissingOrPartialWhileItIsRewritten) {
  TempFolder folder;
  const auto path = folder.path() / "system-proxy-state.json";
  const auto done = folder.path() / "done";
  ASSERT_TRUE(write_state_file(path, make_state(1, OwnershipStatus::Applying)).has_value());
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // Reads until the writer is done; a missing or unreadable file fails the child.
    while (!std::filesystem::exists(done)) {
      auto read = read_state_file(path);
      if (!read || !read->has_value()) ::_exit(1);
    }
    ::_exit(0);
  }
  auto state = make_state(1, OwnershipStatus::Applying);
  for (std::uint32_t i = 0; i < 10'000; ++i) {
    state.watchdog_pid = i;
    ASSERT_TRUE(write_state_file(path, state).has_value());
  }
  write_text(done, "");
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Ownership, WhatCountsAsTheApplicationsConfiguration) {
  const auto state = make_state(1, OwnershipStatus::Active);
  struct Case {
    const char* name;
    std::function<void(platform::SystemProxyConfiguration&)> change;
    bool mentions;
    bool ours;
  };
  const Case cases[] = {
      {"as applied", [](auto&) {}, true, true},
      {"secure proxy off but naming the endpoint",
       [&](auto& c) {
         c = state.original;
         c.https = {false, "127.0.0.1", 9090};
       },
       true, true},
      {"only the port matches",
       [&](auto& c) {
         c = state.original;
         c.http = {true, "127.0.0.2", 9090};
       },
       false, false},
      {"the original", [&](auto& c) { c = state.original; }, false, true},
      {"restore cut short: bypass still applied",
       [&](auto& c) {
         c = state.original;
         c.bypass = state.applied.bypass;
       },
       false, true},
      {"restore cut short: original server on before its state command",
       [&](auto& c) {
         c = state.original;
         c.https.enabled = true;
         c.bypass = state.applied.bypass;
       },
       false, true},
      {"enable cut short: our host written, the original port still there",
       [&](auto& c) {
         c = state.original;
         c.http.host = "127.0.0.1";
       },
       false, true},
      {"enable cut short: every server written, both still off",
       [&](auto& c) {
         c.http.enabled = false;
         c.https.enabled = false;
         c.bypass = state.original.bypass;
       },
       true, true},
      {"the user's own proxy",
       [&](auto& c) {
         c = state.original;
         c.http = {true, "user.proxy.test", 8080};
         c.https = {true, "user.proxy.test", 8080};
       },
       false, false},
      {"the original server on with another bypass list",
       [&](auto& c) {
         c = state.original;
         c.http.enabled = true;
         c.bypass = {"user.test"};
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = state.applied;
    c.change(config);
    EXPECT_EQ(configuration_mentions_endpoint(config, state.endpoint), c.mentions);
    EXPECT_EQ(configuration_is_ours(config, state), c.ours);
  }
}

}  // namespace
}  // namespace tamberlow::system_proxy
