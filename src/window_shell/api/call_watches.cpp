#include "tamberlow/window_shell/call_watches.hpp"

#include <algorithm>

namespace tamberlow::window_shell {

void CallWatches::add(std::uint64_t id, std::string name, std::string payload,
                      std::chrono::milliseconds visible_interval,
                      std::chrono::milliseconds hidden_interval) {
  watches_.insert_or_assign(id, Watch{std::move(name), std::move(payload), visible_interval,
                                      hidden_interval, next_token_++});
}

void CallWatches::remove(std::uint64_t id) {
  watches_.erase(id);
}

void CallWatches::clear() {
  watches_.clear();
}

CallWatches::Clock::time_point CallWatches::due(const Watch& watch) const {
  if (!watch.started) return Clock::time_point::min();
  return *watch.started + (visible_ ? watch.visible_interval : watch.hidden_interval);
}

std::vector<CallWatches::Run> CallWatches::take_due(Clock::time_point now) {
  std::vector<Run> runs;
  for (auto& [id, watch] : watches_) {
    if (watch.in_flight || due(watch) > now + kSlack) continue;
    watch.in_flight = true;
    watch.started = now;
    runs.push_back(Run{id, watch.token, watch.name, watch.payload});
  }
  return runs;
}

bool CallWatches::answered(const Run& run, std::string_view answer) {
  const auto it = watches_.find(run.id);
  if (it == watches_.end() || it->second.token != run.token) return false;
  Watch& watch = it->second;
  watch.in_flight = false;
  if (watch.told && *watch.told == answer) return false;
  watch.told = std::string(answer);
  return true;
}

std::optional<CallWatches::Clock::time_point> CallWatches::next_due() const {
  std::optional<Clock::time_point> first;
  for (const auto& [id, watch] : watches_) {
    if (watch.in_flight) continue;
    const auto at = due(watch);
    first = first ? std::min(*first, at) : at;
  }
  return first;
}

}  // namespace tamberlow::window_shell
