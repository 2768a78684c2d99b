#pragma once

// The start-up as the window sees it: the store opens and the state is built on a worker while
// the window and its page are already up. Commands that need the state answer why it is not
// there yet, and the page hears each change as the event "app://startup".

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "tamberlow/shared_types/error.hpp"

namespace tamberlow::desktop {

inline constexpr std::string_view kStartupEvent = "app://startup";
inline constexpr std::string_view kOpeningStore = "Opening the traffic store.";
inline constexpr std::string_view kLoadingState =
    "Loading the settings, the rules and the certificate authority.";

// "Preparing the traffic store: counting and indexing 1,000,000 stored exchanges."
std::string preparing_store_text(std::int64_t exchanges);
// A failed start-up ends the process (as a failed setup hook does), so there is no failed phase.
enum class StartupPhase { Starting, Ready };

class StartupStatus {
 public:
  // Told {state, message} on every change, on the thread that made it.
  using Announce = std::function<void(const nlohmann::ordered_json&)>;

  explicit StartupStatus(Announce announce = {});
  ~StartupStatus();
  StartupStatus(const StartupStatus&) = delete;
  StartupStatus& operator=(const StartupStatus&) = delete;

  // Still starting, now doing what `message` says.
  void step(std::string message);
  void ready();

  StartupPhase phase() const;
  // {"state": "starting" | "ready", "message": ...}
  nlohmann::ordered_json to_json() const;
  // What a command that needs the state answers now: "starting" with the current step. None once
  // ready.
  std::optional<shared_types::CommandError> refusal() const;

  // Runs `work` on the start-up worker; one worker per status.
  void run(std::function<void()> work);
  // Asks the worker to give up (an exit while the store is still being built) and waits for it.
  // Idempotent; returns at once when no worker runs.
  void stop_and_join();
  // The flag the store's open watches; set by stop_and_join.
  std::shared_ptr<const std::atomic<bool>> stop_flag() const { return stop_; }
  bool stop_requested() const { return stop_->load(); }

 private:
  void changed(StartupPhase phase, std::string message);

  Announce announce_;
  mutable std::mutex mutex_;
  StartupPhase phase_ = StartupPhase::Starting;
  std::string message_{kOpeningStore};
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex worker_mutex_;
  std::thread worker_;
};

}  // namespace tamberlow::desktop
