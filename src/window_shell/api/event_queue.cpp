#include "tamberlow/window_shell/event_queue.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tamberlow::window_shell {

void EventQueue::listen(std::string_view name) {
  std::lock_guard lock(mutex_);
  listened_.emplace(name);
}

void EventQueue::unlisten(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto it = listened_.find(name); it != listened_.end()) listened_.erase(it);
}

bool EventQueue::push_event(std::string_view name, std::string payload_json) {
  // Event names are validated letters, digits and -/:_ only, so they need no escaping.
  std::string item = fmt::format(R"(["e","{}",{}])", name, payload_json);
  std::lock_guard lock(mutex_);
  if (!listened_.contains(name)) return false;
  return push(std::move(item));
}

bool EventQueue::push_channel(std::uint64_t channel_id, std::string payload_json) {
  std::string item = fmt::format(R"(["c",{},{}])", channel_id, payload_json);
  std::lock_guard lock(mutex_);
  return push(std::move(item));
}

std::optional<EventQueue::Delivered> EventQueue::push_events(
    std::vector<std::pair<std::string, std::string>> events, Delivered delivered) {
  std::vector<std::string> items;
  items.reserve(events.size());
  for (auto& [name, payload] : events) {
    items.push_back(fmt::format(R"(["e","{}",{}])", name, payload));
  }
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (listened_.contains(events[i].first)) push(std::move(items[i]));
  }
  if (items_.size() < accept_mark_) return delivered;
  reports_.push_back(std::move(delivered));
  return std::nullopt;
}

bool EventQueue::push(std::string item) {
  const bool was_empty = items_.empty() && missed_ == 0;
  if (items_.size() >= capacity_) {
    items_.pop_front();
    ++missed_;
  }
  items_.push_back(std::move(item));
  high_water_ = std::max(high_water_, items_.size());
  return was_empty;
}

std::optional<std::string> EventQueue::take_batch(std::vector<Delivered>* reports) {
  std::deque<std::string> items;
  std::uint64_t missed = 0;
  {
    std::lock_guard lock(mutex_);
    if (reports) {
      for (auto& report : reports_) reports->push_back(std::move(report));
      reports_.clear();
    }
    if (items_.empty() && missed_ == 0) return std::nullopt;
    items.swap(items_);
    std::swap(missed, missed_);
  }
  std::size_t length = 32;
  for (const auto& i : items) length += i.size() + 1;
  std::string text;
  text.reserve(length);
  text += fmt::format(R"({{"missed":{},"items":[)", missed);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) text += ',';
    text += items[i];
  }
  text += "]}";
  return text;
}

void EventQueue::reset() {
  std::lock_guard lock(mutex_);
  listened_.clear();
  items_.clear();
  missed_ = 0;
}

std::size_t EventQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

bool EventQueue::holds_reports() const {
  std::lock_guard lock(mutex_);
  return !reports_.empty();
}

std::size_t EventQueue::high_water() const {
  std::lock_guard lock(mutex_);
  return high_water_;
}

}  // namespace tamberlow::window_shell
