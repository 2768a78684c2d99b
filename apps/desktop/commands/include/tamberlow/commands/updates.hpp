#pragma once

// The application update commands: the check, the install with its progress messages, where the
// running copy lies, and the folder to move it to.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tamberlow/desktop/pending_update.hpp"
#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/updater/location.hpp"
#include "tamberlow/window_shell/ipc.hpp"

namespace tamberlow::commands {

// What check_app_update answers when an update is offered.
struct AvailableUpdate {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
};

inline constexpr auto json_record(common::json::Tag<AvailableUpdate>) {
  namespace j = common::json;
  using R = AvailableUpdate;
  return j::record<R>("AvailableUpdate", j::required("currentVersion", &R::current_version),
                      j::required("version", &R::version), j::optional("date", &R::date),
                      j::optional("body", &R::body));
}

inline constexpr std::string_view kPoisonedUpdateState = "update state lock was poisoned";
inline constexpr std::string_view kNoCheckedUpdate =
    "No checked update is available. Check again first.";

boost::asio::awaitable<ipc::TextResult<std::optional<AvailableUpdate>>> check_app_update(
    desktop::PendingUpdate& pending);
// Messages the channel cannot take are dropped; the install goes on.
boost::asio::awaitable<ipc::TextResult<ipc::Null>> install_app_update(
    desktop::PendingUpdate& pending, std::shared_ptr<ipc::ProgressChannel> on_event);
updater::UpdateLocation update_location_of(const std::filesystem::path& executable);
// The per-user folder of self-contained applications: ~/Applications.
std::filesystem::path applications_folder();
// Creates the folder (mode 0755) when missing and starts xdg-open on it without waiting.
ipc::Result<ipc::Null> open_applications_folder();

// The shell's updater family: "plugin:updater.check" answers what check_app_update would, or
// its failure text, and leaves the pending update alone; the download and install rows answer
// that install_app_update does that. Checks run on `executor`.
window_shell::IpcHandler updater_builtins(std::shared_ptr<desktop::PendingUpdate> pending,
                                          boost::asio::any_io_executor executor);

// check_app_update, install_app_update, get_update_location and open_applications_folder.
void register_update_commands(ipc::CommandRegistry& registry);

}  // namespace tamberlow::commands
