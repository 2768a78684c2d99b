#include "tamberlow/window_shell/shell_handle.hpp"

#include <fmt/format.h>

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "tamberlow/common/json.hpp"

namespace tamberlow::window_shell {

void ManagedState::missing(const char* type) {
  std::fprintf(stderr, "state not managed: %s was never registered with the shell\n", type);
  std::abort();
}

ShellBackend::~ShellBackend() = default;

void ShellBackend::deliver_events(
    std::vector<std::pair<std::string, std::string>> events,
    std::move_only_function<void(std::expected<void, std::string>)> delivered) {
  for (auto& [name, payload] : events) deliver_event(name, std::move(payload));
  delivered({});
}

AsyncRuntime& ShellBackend::runtime() {
  std::call_once(runtime_once_, [this] { runtime_ = std::make_unique<AsyncRuntime>(); });
  return *runtime_;
}

std::expected<std::filesystem::path, std::string> ShellBackend::app_data_dir() const {
  return window_shell::app_data_dir(identifier_);
}

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier) {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    std::filesystem::path home;
    if (const char* env = std::getenv("HOME"); env && *env) {
      home = env;
    } else {
      // The password database, as for a service started without an environment.
      struct passwd entry {};
      struct passwd* found = nullptr;
      std::string buffer(16384, '\0');
      if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
          found->pw_dir && *found->pw_dir) {
        home = found->pw_dir;
      }
    }
    if (home.empty()) return std::unexpected("could not determine the home directory");
    base = home / ".local" / "share";
  }
  return base / std::string(identifier);
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

std::expected<std::string, std::string> write_payload(const nlohmann::ordered_json& payload) {
  try {
    return common::json::write_dynamic(payload);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("the event payload cannot be written: {}", e.what()));
  }
}

}  // namespace

ShellHandle::ShellHandle(std::shared_ptr<ShellBackend> backend) : backend_(std::move(backend)) {}

std::expected<void, std::string> ShellHandle::emit(std::string_view name,
                                                   const nlohmann::ordered_json& payload) {
  if (!is_valid_event_name(name)) {
    return std::unexpected(
        fmt::format("invalid event name `{}`: use letters, digits, `-`, `/`, `:` and `_`",
                    common::json::to_valid_utf8(name)));
  }
  auto text = write_payload(payload);
  if (!text) return std::unexpected(text.error());
  backend_->deliver_event(name, std::move(*text));
  return {};
}

boost::asio::any_io_executor ShellHandle::executor() const {
  return backend_->runtime().executor();
}

std::optional<Channel> Channel::parse(std::string_view reference, ShellHandle shell) {
  if (!reference.starts_with(kReferencePrefix)) return std::nullopt;
  const auto digits = reference.substr(kReferencePrefix.size());
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  const auto generation = shell.backend().page_generation();
  return Channel(std::move(shell), generation, id);
}

std::expected<void, std::string> Channel::send(const nlohmann::ordered_json& message) const {
  auto text = write_payload(message);
  if (!text) return std::unexpected(text.error());
  shell_.backend().deliver_channel(generation_, id_, std::move(*text));
  return {};
}

void RecordingShell::deliver_event(std::string_view name, std::string payload_json) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(std::string(name), std::move(payload_json));
}

void RecordingShell::deliver_channel(std::uint64_t page_generation, std::uint64_t channel_id,
                                     std::string payload_json) {
  std::lock_guard lock(mutex_);
  if (page_generation != generation_) return;
  channel_messages_.push_back({channel_id, std::move(payload_json)});
}

std::uint64_t RecordingShell::page_generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void RecordingShell::request_exit(int code) {
  std::lock_guard lock(mutex_);
  exits_.push_back(code);
}

void RecordingShell::request_restart() {
  std::lock_guard lock(mutex_);
  ++restarts_;
}

void RecordingShell::reload() {
  std::lock_guard lock(mutex_);
  ++generation_;
}

std::vector<std::pair<std::string, std::string>> RecordingShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordingShell::ChannelMessage> RecordingShell::channel_messages() const {
  std::lock_guard lock(mutex_);
  return channel_messages_;
}

std::vector<int> RecordingShell::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

int RecordingShell::restart_requests() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

}  // namespace tamberlow::window_shell
