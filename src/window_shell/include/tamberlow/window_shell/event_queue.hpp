#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamberlow::window_shell {

// Events and channel messages waiting for the page, delivered in batches (at most one per frame)
// so a busy capture costs one page call per frame instead of one per event. Bounded: on overflow
// the oldest item goes and the next batch says how many the page missed. Thread-safe.
class EventQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = 16384;

  using Delivered = std::move_only_function<void(std::expected<void, std::string>)>;

  // `accept_mark`: see push_events.
  explicit EventQueue(std::size_t capacity = kDefaultCapacity,
                      std::size_t accept_mark = kDefaultCapacity / 4)
      : capacity_(capacity), accept_mark_(accept_mark) {}

  // Only names the page listens to are queued.
  void listen(std::string_view name);
  void unlisten(std::string_view name);

  // Both return true when the queue was empty before, so the caller schedules a delivery.
  // An event nobody listens to is dropped and returns false.
  bool push_event(std::string_view name, std::string payload_json);
  bool push_channel(std::uint64_t channel_id, std::string payload_json);
  // A batch from a sender that sends its next one only once told (the event outbox). While the
  // queue holds fewer than the accept mark's items after it, the sender may go on at once:
  // `delivered` comes back to be called now. Past the mark it is kept and handed out by the
  // take_batch that takes these events, so a page that falls behind holds the sender back
  // instead of the queue dropping what it cannot take.
  std::optional<Delivered> push_events(std::vector<std::pair<std::string, std::string>> events,
                                       Delivered delivered);

  // Takes everything queued as the page glue's batch text,
  // {"missed":N,"items":[["e",name,payload],["c",id,payload],...]}, or nullopt when there is
  // nothing to tell.
  // The reports push_events kept go to `reports`, also when there is nothing to tell.
  std::optional<std::string> take_batch(std::vector<Delivered>* reports = nullptr);

  // A new page: it listens to nothing yet, and nothing queued was meant for it. Kept reports
  // stay for the next take.
  void reset();

  std::size_t size() const;
  bool holds_reports() const;
  // The largest size the queue has had.
  std::size_t high_water() const;

 private:
  bool push(std::string item);

  const std::size_t capacity_;
  const std::size_t accept_mark_;
  std::vector<Delivered> reports_;
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> listened_;
  std::deque<std::string> items_;
  std::uint64_t missed_ = 0;
  std::size_t high_water_ = 0;
};

}  // namespace tamberlow::window_shell
