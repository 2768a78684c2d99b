#include "tamberlow/desktop/startup.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <stdexcept>

namespace tamberlow::desktop {

namespace {

std::string_view phase_name(StartupPhase phase) {
  switch (phase) {
    case StartupPhase::Starting:
      return "starting";
    case StartupPhase::Ready:
      return "ready";
  }
  return "starting";
}

std::string grouped(std::int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

}  // namespace

std::string preparing_store_text(std::int64_t exchanges) {
  return fmt::format("Preparing the traffic store: counting and indexing {} stored exchanges.",
                     grouped(exchanges));
}

StartupStatus::StartupStatus(Announce announce) : announce_(std::move(announce)) {}

StartupStatus::~StartupStatus() {
  stop_and_join();
}

void StartupStatus::changed(StartupPhase phase, std::string message) {
  nlohmann::ordered_json payload;
  {
    std::lock_guard lock(mutex_);
    // Readiness is final.
    if (phase_ != StartupPhase::Starting) return;
    phase_ = phase;
    message_ = std::move(message);
    payload = {{"state", phase_name(phase_)}, {"message", message_}};
  }
  if (announce_) announce_(payload);
}

void StartupStatus::step(std::string message) {
  changed(StartupPhase::Starting, std::move(message));
}

void StartupStatus::ready() {
  changed(StartupPhase::Ready, "");
}

StartupPhase StartupStatus::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

nlohmann::ordered_json StartupStatus::to_json() const {
  std::lock_guard lock(mutex_);
  return {{"state", phase_name(phase_)}, {"message", message_}};
}

std::optional<shared_types::CommandError> StartupStatus::refusal() const {
  std::lock_guard lock(mutex_);
  if (phase_ == StartupPhase::Ready) return std::nullopt;
  return shared_types::CommandError::with(shared_types::error_code::kStarting, message_);
}

void StartupStatus::run(std::function<void()> work) {
  std::lock_guard lock(worker_mutex_);
  if (worker_.joinable()) throw std::logic_error("the start-up worker runs already");
  worker_ = std::thread([work = std::move(work)] {
    pthread_setname_np(pthread_self(), "start-up");
    work();
  });
}

void StartupStatus::stop_and_join() {
  stop_->store(true);
  std::lock_guard lock(worker_mutex_);
  if (worker_.joinable()) worker_.join();
}

}  // namespace tamberlow::desktop
