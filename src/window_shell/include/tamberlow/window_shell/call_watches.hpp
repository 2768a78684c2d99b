#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::window_shell {

// Calls the shell repeats for the page on its own timer, so that an idle page is not woken only
// to hear the same answer again: each watched call runs on its interval (a longer one while the
// page is hidden), counted from the start of its last run, one run at a time, and the page is told
// only when an answer differs from the last one it was told of. No GTK here: the owner runs the
// calls and keeps the timer at `next_due`. Not thread-safe; the shell uses it on its main thread.
class CallWatches {
 public:
  using Clock = std::chrono::steady_clock;
  // Watches due this close after the one the timer was set for run with it, so a page's watches
  // of one interval stay in step and cost one wake-up a round.
  static constexpr std::chrono::milliseconds kSlack{25};

  struct Run {
    std::uint64_t id;
    // Names this run: an answer for a watch replaced or removed since is not taken.
    std::uint64_t token;
    std::string name;
    std::string payload;
  };

  // Due at once. Adding an id again replaces its watch.
  void add(std::uint64_t id, std::string name, std::string payload,
           std::chrono::milliseconds visible_interval, std::chrono::milliseconds hidden_interval);
  void remove(std::uint64_t id);
  // A new page: nothing it did not ask for goes on.
  void clear();
  void set_visible(bool visible) { visible_ = visible; }
  bool visible() const { return visible_; }

  // The runs due by `now` (with the slack), each in flight until its answer.
  std::vector<Run> take_due(Clock::time_point now);
  // Takes the answer of a run from `take_due`; true when the page must hear of it: the watch's
  // first answer, or one that differs from the last told.
  bool answered(const Run& run, std::string_view answer);
  // When the first watch not in flight is due; none when every watch is in flight or there is
  // none.
  std::optional<Clock::time_point> next_due() const;
  std::size_t size() const { return watches_.size(); }

 private:
  struct Watch {
    std::string name;
    std::string payload;
    std::chrono::milliseconds visible_interval;
    std::chrono::milliseconds hidden_interval;
    std::uint64_t token = 0;
    bool in_flight = false;
    std::optional<Clock::time_point> started;
    std::optional<std::string> told;
  };

  Clock::time_point due(const Watch& watch) const;

  std::map<std::uint64_t, Watch> watches_;
  bool visible_ = true;
  std::uint64_t next_token_ = 1;
};

}  // namespace tamberlow::window_shell
