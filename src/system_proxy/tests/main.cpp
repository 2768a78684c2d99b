// The tests' entry. The same binary also runs as the watchdog (started by the real
// spawn_watchdog through /proc/self/exe) and as an owner process that the crash tests kill.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "owner_process.hpp"
#include "tamberlow/common/atomic_file.hpp"
#include "tamberlow/platform/testing/desktop_settings.hpp"
#include "tamberlow/platform/testing/fake_mac_tools.hpp"
#include "tamberlow/system_proxy/manager.hpp"

namespace tamberlow::system_proxy::testing {
namespace {}  // namespace

std::shared_ptr<const platform::SystemProxy> fake_platform() {
  auto runner = std::make_shared<platform::SystemCommandRunner>();
  if (std::getenv(platform::testing::kFakeGsettingsVariable) != nullptr)
    return std::make_shared<platform::GnomeSystemProxy>(
        std::move(runner), platform::testing::KeyfileDesktopSettings::wrapper_tools());
  return std::make_shared<platform::MacSystemProxy>(std::move(runner),
                                                    platform::testing::FakeMacTools::tools());
}

namespace {

// A listener without close-on-exec, as the engine's is.
std::uint16_t bind_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 1);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace

// Every watchdog leaves its pid beside the fake's (or the gsettings wrapper's) files, so that the
// crash tests can tell which watchdogs ran and how they ended.
void note_watchdog_start() {
  const char* folder = std::getenv(platform::testing::kFakeGsettingsVariable);
  if (folder == nullptr) folder = std::getenv(platform::testing::kFakeMacToolsVariable);
  if (folder == nullptr) return;
  std::ofstream(std::filesystem::path(folder) / "watchdogs", std::ios::app) << ::getpid() << "\n";
}

namespace {

// owner STATE [watchdog|no-watchdog] [restore] [kill-at-write N before|after]
int run_owner(int argc, char** argv) {
  const std::filesystem::path state = argv[2];
  bool watchdog = true;
  bool restore = false;
  int kill_at_write = 0;
  bool kill_after_rename = false;
  for (int i = 3; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "no-watchdog") watchdog = false;
    if (word == "restore") restore = true;
    if (word == "kill-at-write" && i + 2 < argc) {
      kill_at_write = std::atoi(argv[i + 1]);
      kill_after_rename = std::string_view(argv[i + 2]) == "after";
      i += 2;
    }
  }
  // Dies at the chosen state-file write, before its rename or right after it.
  int writes = 0;
  common::ScopedAtomicWriteFault fault([&](common::AtomicWriteStep step) {
    if (step == common::AtomicWriteStep::RemoveStale) ++writes;
    if (writes == kill_at_write && step == (kill_after_rename ? common::AtomicWriteStep::SyncFolder
                                                              : common::AtomicWriteStep::Rename))
      ::kill(::getpid(), SIGKILL);
    return std::error_code{};
  });

  common::BlockingPool pool(1);
  SystemProxyManager manager(ManagerParts{
      .state_path = state,
      .proxy = fake_platform(),
      .pool = &pool,
      .clock = std::make_shared<common::SystemClock>(),
      .watchdog = {.enabled = watchdog},
  });
  const platform::ProxyEndpoint endpoint{"127.0.0.1", bind_listener()};
  auto enabled = wait_for(manager.enable(endpoint));
  if (!enabled) {
    std::printf("enable failed: %s\n", enabled.error().to_string().c_str());
    std::fflush(stdout);
    return 1;
  }
  if (restore) {
    auto restored = wait_for(manager.restore());
    std::printf("%s\n", restored ? "restored" : restored.error().to_string().c_str());
  } else {
    std::printf("enabled %u\n", static_cast<unsigned>(endpoint.port));
  }
  std::fflush(stdout);
  // Held until the test kills it, as an application that is still running.
  while (true) ::pause();
}

}  // namespace
}  // namespace tamberlow::system_proxy::testing

int main(int argc, char** argv) {
  namespace sp = tamberlow::system_proxy;
  if (argc >= 2 && std::strcmp(argv[1], "--proxy-watchdog") == 0) {
    if (argc < 3) {
      std::fprintf(stderr, "Tamberlow watchdog requires a state file path\n");
      return 2;
    }
    sp::testing::note_watchdog_start();
    return sp::run_proxy_watchdog(argv[2], *sp::testing::fake_platform());
  }
  if (argc >= 3 && std::strcmp(argv[1], sp::testing::kOwnerMode) == 0)
    return sp::testing::run_owner(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
