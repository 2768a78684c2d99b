#include "tamberlow/common/event_sink.hpp"

namespace tamberlow::common {

EventSink::~EventSink() = default;

std::expected<void, std::string> RecordingEventSink::emit(std::string_view name,
                                                          const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  events_.push_back(Event{std::string(name), payload});
  return {};
}

void RecordingEventSink::set_failure(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

std::vector<RecordingEventSink::Event> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<nlohmann::ordered_json> RecordingEventSink::payloads(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::ordered_json> out;
  for (const Event& event : events_) {
    if (event.name == name) out.push_back(event.payload);
  }
  return out;
}

void RecordingEventSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace tamberlow::common
