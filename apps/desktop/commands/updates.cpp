#include "tamberlow/commands/updates.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tamberlow/common/log.hpp"
#include "tamberlow/platform/process.hpp"

namespace tamberlow::commands {
namespace {

constexpr std::string_view kLog = "tamberlow_desktop_lib::commands::updates";

ipc::FailureText failure(std::string text) {
  return ipc::FailureText{std::move(text)};
}

// A message the interface can no longer take is dropped.
void send_event(ipc::ProgressChannel& channel, std::string json_text) {
  try {
    channel.send(std::move(json_text));
  } catch (const std::exception& e) {
    common::log::debug(kLog, "update progress message dropped", {{"error", e.what()}});
  }
}

// The first executable `name` in PATH; ENOENT when there is none.
std::expected<std::string, std::error_code> find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (true) {
    const auto end = rest.find(':');
    std::string folder(rest.substr(0, end));
    if (folder.empty()) folder = ".";
    const std::string candidate = folder + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::unexpected(std::error_code(ENOENT, std::generic_category()));
}

shared_types::CommandError folder_error(const std::error_code& error) {
  return shared_types::CommandError::with(
      shared_types::error_code::kUnsupported,
      "Could not open the Applications folder (" + error.message() + ").");
}

AvailableUpdate available_update(const updater::UpdateRecord& record) {
  return AvailableUpdate{record.current_version, record.offer.version, record.offer.date,
                         record.offer.notes};
}

// Not a lambda: g++ 12 mishandles capturing coroutine lambdas.
boost::asio::awaitable<void> answer_builtin_check(std::shared_ptr<desktop::PendingUpdate> pending,
                                                  window_shell::IpcReply reply) {
  auto built = pending->build_updater();
  if (!built) {
    reply.fail_text(built.error());
    co_return;
  }
  const auto updater = std::move(*built);
  auto found = co_await updater->check();
  if (!found) {
    reply.fail_text(found.error());
  } else if (!*found) {
    reply.succeed("null");
  } else {
    reply.succeed(common::json::to_text(available_update(**found)));
  }
}

}  // namespace

boost::asio::awaitable<ipc::TextResult<std::optional<AvailableUpdate>>> check_app_update(
    desktop::PendingUpdate& pending) {
  auto built = pending.build_updater();
  if (!built) co_return std::unexpected(failure(std::move(built.error())));
  const auto updater = std::move(*built);
  auto found = co_await updater->check();
  if (!found) co_return std::unexpected(failure(std::move(found.error())));
  auto stored = pending.slot.with([&found](std::optional<updater::UpdateRecord>& slot) {
    // Nothing offered forgets what an earlier check found.
    slot = *found;
  });
  if (!stored) co_return std::unexpected(failure(std::string(kPoisonedUpdateState)));
  if (!*found) co_return std::optional<AvailableUpdate>();
  co_return available_update(**found);
}

boost::asio::awaitable<ipc::TextResult<ipc::Null>> install_app_update(
    desktop::PendingUpdate& pending, std::shared_ptr<ipc::ProgressChannel> on_event) {
  // Taken out at once: a failed install leaves nothing to retry without a new check, and a
  // second install running meanwhile finds the slot empty.
  auto taken = pending.slot.with([](std::optional<updater::UpdateRecord>& slot) {
    auto record = std::move(slot);
    slot.reset();
    return record;
  });
  if (!taken) co_return std::unexpected(failure(std::string(kPoisonedUpdateState)));
  if (!*taken) co_return std::unexpected(failure(std::string(kNoCheckedUpdate)));
  auto built = pending.build_updater();
  if (!built) co_return std::unexpected(failure(std::move(built.error())));
  const auto updater = std::move(*built);

  auto started = std::make_shared<bool>(false);
  updater::ChunkCallback on_chunk = [on_event, started](std::size_t chunk,
                                                        std::optional<std::uint64_t> total) {
    if (!*started) {
      *started = true;
      const std::string length = total ? std::to_string(*total) : "null";
      send_event(*on_event, R"({"event":"Started","data":{"contentLength":)" + length + "}}");
    }
    send_event(*on_event,
               R"({"event":"Progress","data":{"chunkLength":)" + std::to_string(chunk) + "}}");
  };
  updater::FinishCallback on_finish = [on_event] {
    send_event(*on_event, R"({"event":"Finished"})");
  };
  updater::UpdateRecord record = std::move(**taken);
  auto installed = co_await updater->download_and_install(std::move(record), std::move(on_chunk),
                                                          std::move(on_finish));
  if (!installed) co_return std::unexpected(failure(std::move(installed.error())));
  common::log::info(kLog, "update installed", {});
  co_return ipc::Null{};
}

updater::UpdateLocation update_location_of(const std::filesystem::path& executable) {
  const std::filesystem::path path = executable.empty() ? std::filesystem::path("/") : executable;
  return updater::update_location(path.string(), updater::is_on_read_only_mount(path));
}

std::filesystem::path applications_folder() {
  const char* home = std::getenv("HOME");
  std::string folder = home != nullptr ? home : "";
  if (folder.empty()) {
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir) {
      folder = entry->pw_dir;
    }
  }
  return std::filesystem::path(folder) / "Applications";
}

ipc::Result<ipc::Null> open_applications_folder() {
  const auto folder = applications_folder();
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(folder_error(std::error_code(errno, std::generic_category())));
  }
  auto program = find_in_path("xdg-open");
  if (!program) return std::unexpected(folder_error(program.error()));
  platform::SpawnOptions options;
  options.stdout_fd = STDOUT_FILENO;
  options.stderr_fd = STDERR_FILENO;
  auto pid = platform::spawn_process(*program, {folder.string()}, options);
  if (!pid) return std::unexpected(folder_error(pid.error()));
  // Not waited for here; reaped when it ends.
  std::thread([child = *pid] { (void)platform::wait_for_process(child); }).detach();
  return ipc::Null{};
}

window_shell::IpcHandler updater_builtins(std::shared_ptr<desktop::PendingUpdate> pending,
                                          boost::asio::any_io_executor executor) {
  return [pending = std::move(pending), executor](window_shell::IpcCall& call) {
    if (call.name == "plugin:updater.check") {
      boost::asio::co_spawn(executor, answer_builtin_check(pending, std::move(call.reply)),
                            boost::asio::detached);
    } else {
      call.reply.fail_text(call.name +
                           " is not used: install_app_update downloads and installs a checked "
                           "update");
    }
    return true;
  };
}

void register_update_commands(ipc::CommandRegistry& registry) {
  registry.add_async(
      "check_app_update", ipc::arguments(),
      [](ipc::Context&, desktop::PendingUpdate& pending) { return check_app_update(pending); });
  registry.add_async("install_app_update", ipc::arguments(ipc::progress_channel("onEvent")),
                     [](ipc::Context&, desktop::PendingUpdate& pending,
                        std::shared_ptr<ipc::ProgressChannel> on_event) {
                       return install_app_update(pending, std::move(on_event));
                     });
  registry.add_sync(
      "get_update_location", ipc::arguments(),
      [](ipc::Context&, desktop::PendingUpdate& pending) -> ipc::Result<updater::UpdateLocation> {
        return update_location_of(pending.settings.executable);
      });
  registry.add_sync("open_applications_folder", ipc::arguments(),
                    [](ipc::Context&) { return open_applications_folder(); });
}

}  // namespace tamberlow::commands
