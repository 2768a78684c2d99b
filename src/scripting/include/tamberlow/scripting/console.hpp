#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/json_types.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/common/uuid.hpp"

namespace tamberlow::scripting {

enum class ScriptLogLevel { Log, Error };

// One line of the script console: a console.log line of a script, or a chain's failure.
struct ScriptLogEntry {
  common::Uuid id;
  common::Timestamp timestamp{};
  // None for the engine's failure entries.
  std::optional<common::Uuid> script_id;
  std::string script_name;
  // "request" or "response".
  std::string phase;
  ScriptLogLevel level = ScriptLogLevel::Log;
  std::string message;

  friend bool operator==(const ScriptLogEntry&, const ScriptLogEntry&) = default;
};

inline constexpr auto json_enum(common::json::Tag<ScriptLogLevel>) {
  namespace j = common::json;
  return j::enumeration("ScriptLogLevel", j::unit(ScriptLogLevel::Log, "log"),
                        j::unit(ScriptLogLevel::Error, "error"));
}

inline constexpr auto json_record(common::json::Tag<ScriptLogEntry>) {
  namespace j = common::json;
  using E = ScriptLogEntry;
  return j::record<E>("ScriptLogEntry", j::required("id", &E::id),
                      j::required("timestamp", &E::timestamp),
                      j::optional("scriptId", &E::script_id),
                      j::required("scriptName", &E::script_name), j::required("phase", &E::phase),
                      j::required("level", &E::level), j::required("message", &E::message));
}

// The entries as a compact JSON array, in order.
std::string serialize_script_log_entries(std::span<const ScriptLogEntry> entries);

// The bounded log of what scripts print. Thread-safe; every operation holds the lock only for
// its own short work.
class ScriptConsole {
 public:
  // The application's console size.
  static constexpr std::size_t kDefaultCapacity = 500;

  // A capacity of 0 is taken as 1.
  explicit ScriptConsole(std::size_t capacity = kDefaultCapacity);

  // Appends `entry`, dropping the oldest entry first when the console is full.
  void push(ScriptLogEntry entry);
  void clear();
  // Copies of the newest max(limit, 1) entries, oldest first.
  std::vector<ScriptLogEntry> recent(std::size_t limit) const;
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<ScriptLogEntry> entries_;
};

}  // namespace tamberlow::scripting
