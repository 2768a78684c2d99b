#pragma once

#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::common {

// Where events for the user interface go ("traffic://exchange" and the like). The error text
// says why an event could not be delivered.
class EventSink {
 public:
  virtual ~EventSink();
  virtual std::expected<void, std::string> emit(std::string_view name,
                                                const nlohmann::ordered_json& payload) = 0;
};

// Keeps every delivered event, for tests. Thread-safe.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };

  std::expected<void, std::string> emit(std::string_view name,
                                        const nlohmann::ordered_json& payload) override;

  // From now on every emit fails with `message` and records nothing; nullopt delivers again.
  void set_failure(std::optional<std::string> message);
  std::vector<Event> events() const;
  // The payloads of the delivered events called `name`, in order.
  std::vector<nlohmann::ordered_json> payloads(std::string_view name) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::optional<std::string> failure_;
};

}  // namespace tamberlow::common
