#include "tamberlow/scripting/console.hpp"

#include <algorithm>

namespace tamberlow::scripting {

std::string serialize_script_log_entries(std::span<const ScriptLogEntry> entries) {
  std::string out;
  common::json::Writer w(out);
  w.begin_array();
  for (const ScriptLogEntry& entry : entries) {
    w.element();
    common::json::write(w, entry);
  }
  w.end_array();
  return out;
}

ScriptConsole::ScriptConsole(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

void ScriptConsole::push(ScriptLogEntry entry) {
  std::lock_guard lock(mutex_);
  while (entries_.size() >= capacity_) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

void ScriptConsole::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::vector<ScriptLogEntry> ScriptConsole::recent(std::size_t limit) const {
  std::lock_guard lock(mutex_);
  const std::size_t n = std::min(std::max<std::size_t>(limit, 1), entries_.size());
  return {entries_.end() - static_cast<std::ptrdiff_t>(n), entries_.end()};
}

}  // namespace tamberlow::scripting
