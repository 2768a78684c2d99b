#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tamberlow/common/event_sink.hpp"
#include "tamberlow/window_shell/runtime.hpp"

namespace tamberlow::window_shell {

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  // For ExitRequested and Exit: the code the process will end with.
  int exit_code = 0;
};

// Values the application keeps for the life of the process, one per type.
class ManagedState {
 public:
  // False, and nothing changes, when a value of this type is already there.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  template <class T>
  T* try_get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // Asking for a type nobody registered is a programming error: it ends the process.
  template <class T>
  T& get() const {
    if (T* value = try_get<T>()) return *value;
    missing(typeid(T).name());
  }

 private:
  [[noreturn]] static void missing(const char* type);

  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// What a shell implementation provides behind ShellHandle. The managed state and the async
// runtime are the same for every implementation and live here.
class ShellBackend {
 public:
  virtual ~ShellBackend();

  // `name` is valid and `payload_json` is written; callable from any thread.
  virtual void deliver_event(std::string_view name, std::string payload_json) = 0;
  // Delivers the events in order, each as its own named event (`name` valid, payload written),
  // and calls `delivered` once when the page has taken them: by default at once, after
  // handing each to deliver_event.
  virtual void deliver_events(
      std::vector<std::pair<std::string, std::string>> events,
      std::move_only_function<void(std::expected<void, std::string>)> delivered);
  // Drops the message silently when the page of `page_generation` is gone.
  virtual void deliver_channel(std::uint64_t page_generation, std::uint64_t channel_id,
                               std::string payload_json) = 0;
  // Counts page loads, so a channel knows whether its page is still the one shown.
  virtual std::uint64_t page_generation() const = 0;
  virtual void request_exit(int code) = 0;
  virtual void request_restart() = 0;

  ManagedState& state() { return state_; }
  // Created on first use.
  AsyncRuntime& runtime();

  // The application's identifier, which names its data folder.
  void set_identifier(std::string identifier) { identifier_ = std::move(identifier); }
  std::expected<std::filesystem::path, std::string> app_data_dir() const;

 private:
  std::string identifier_;
  ManagedState state_;
  std::once_flag runtime_once_;
  std::unique_ptr<AsyncRuntime> runtime_;
};

// $XDG_DATA_HOME when it is set and absolute, else $HOME/.local/share, else the home folder of the
// password database, joined with `identifier`. No home folder at all is the error.
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier);

// Non-empty, and only letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

// The application's view of the shell: a cheap copy that any thread may use.
class ShellHandle final : public common::EventSink {
 public:
  explicit ShellHandle(std::shared_ptr<ShellBackend> backend);

  // Delivers the event to the page when it listens to `name`. An invalid name is an error.
  std::expected<void, std::string> emit(std::string_view name,
                                        const nlohmann::ordered_json& payload) override;

  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return backend_->state().manage(std::move(value));
  }
  template <class T>
  T& state() const {
    return backend_->state().get<T>();
  }
  template <class T>
  T* try_state() const {
    return backend_->state().try_get<T>();
  }

  boost::asio::any_io_executor executor() const;
  // The application data folder of the current user (app_data_dir below, with the shell's
  // identifier).
  std::expected<std::filesystem::path, std::string> app_data_dir() const {
    return backend_->app_data_dir();
  }
  template <class T>
  T block_on(boost::asio::awaitable<T> task) const {
    return backend_->runtime().block_on(std::move(task));
  }

  // Both end in the one exit-requested run event; restart then starts the program again.
  void exit(int code) const { backend_->request_exit(code); }
  void restart() const { backend_->request_restart(); }

  ShellBackend& backend() const { return *backend_; }
  // For holders that the shell itself keeps (its managed state), which must not keep it alive.
  std::weak_ptr<ShellBackend> weak() const { return backend_; }

 private:
  std::shared_ptr<ShellBackend> backend_;
};

// A per-call channel: the page makes it, passes its reference text as a call argument, and each
// send reaches the page's callback in order. Sends after the page has gone are dropped.
class Channel {
 public:
  static constexpr std::string_view kReferencePrefix = "__CHANNEL__:";

  static std::optional<Channel> parse(std::string_view reference, ShellHandle shell);

  std::expected<void, std::string> send(const nlohmann::ordered_json& message) const;
  std::uint64_t id() const { return id_; }

 private:
  Channel(ShellHandle shell, std::uint64_t generation, std::uint64_t id)
      : shell_(std::move(shell)), generation_(generation), id_(id) {}

  ShellHandle shell_;
  std::uint64_t generation_;
  std::uint64_t id_;
};

// A shell without a window, for tests of code that talks to the shell: it keeps every event,
// channel message and exit request.
class RecordingShell final : public ShellBackend {
 public:
  struct ChannelMessage {
    std::uint64_t channel_id;
    std::string payload_json;
  };

  void deliver_event(std::string_view name, std::string payload_json) override;
  void deliver_channel(std::uint64_t page_generation, std::uint64_t channel_id,
                       std::string payload_json) override;
  std::uint64_t page_generation() const override;
  void request_exit(int code) override;
  void request_restart() override;

  // Stands for a reload of the page: channels made before it are dropped from now on.
  void reload();

  std::vector<std::pair<std::string, std::string>> events() const;
  std::vector<ChannelMessage> channel_messages() const;
  std::vector<int> exit_requests() const;
  int restart_requests() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 1;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<ChannelMessage> channel_messages_;
  std::vector<int> exits_;
  int restarts_ = 0;
};

}  // namespace tamberlow::window_shell
