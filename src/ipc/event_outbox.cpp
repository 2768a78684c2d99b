#include "tamberlow/ipc/event_outbox.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <boost/asio/post.hpp>

#include "tamberlow/common/async_mutex.hpp"
#include "tamberlow/common/json.hpp"

namespace tamberlow::ipc {

namespace asio = boost::asio;

EventTransport::~EventTransport() = default;

std::shared_ptr<EventOutbox> EventOutbox::make(asio::any_io_executor executor,
                                               std::shared_ptr<EventTransport> transport,
                                               std::size_t capacity) {
  return std::shared_ptr<EventOutbox>(
      new EventOutbox(std::move(executor), std::move(transport), capacity));
}

EventOutbox::EventOutbox(asio::any_io_executor executor, std::shared_ptr<EventTransport> transport,
                         std::size_t capacity)
    : executor_(std::move(executor)),
      transport_(std::move(transport)),
      capacity_(capacity == 0 ? 1 : capacity) {}

std::expected<void, std::string> EventOutbox::emit(std::string_view name,
                                                   const nlohmann::ordered_json& payload) {
  std::string text;
  try {
    text = common::json::write_dynamic(payload);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("the event payload cannot be written: {}", e.what()));
  }
  push(Item{OutgoingEvent{std::string(name), std::move(text)}, nullptr});
  return {};
}

asio::awaitable<void> EventOutbox::emit_when_room(std::string name, std::string payload_json,
                                                  FailureReport on_failure) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (items_.size() < capacity_) break;
    }
    // Named: g++ 12 frees a capturing lambda built inside a co_await expression twice.
    auto enqueue = [this](std::move_only_function<void()> resume) {
      std::unique_lock lock(mutex_);
      if (items_.size() < capacity_) {
        lock.unlock();
        resume();
        return;
      }
      waiting_for_room_.push_back(std::move(resume));
    };
    co_await common::suspend_until(std::move(enqueue));
  }
  push(Item{OutgoingEvent{std::move(name), std::move(payload_json)}, std::move(on_failure)});
}

void EventOutbox::push(Item item) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    start = !std::exchange(busy_, true);
  }
  if (start) schedule_drain();
}

void EventOutbox::schedule_drain() {
  // Posted, so a transport that reports at once never recurses into the next batch.
  asio::post(executor_, [self = shared_from_this()] { self->drain(); });
}

void EventOutbox::drain() {
  std::vector<OutgoingEvent> batch;
  std::vector<FailureReport> reports;
  std::deque<std::move_only_function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
      busy_ = false;
      return;
    }
    batch.reserve(items_.size());
    for (auto& item : items_) {
      batch.push_back(std::move(item.event));
      if (item.on_failure &&
          std::find(reports.begin(), reports.end(), item.on_failure) == reports.end()) {
        reports.push_back(std::move(item.on_failure));
      }
    }
    items_.clear();
    wake.swap(waiting_for_room_);
  }
  for (auto& resume : wake) resume();
  transport_->deliver(std::move(batch), [self = shared_from_this(), reports = std::move(reports)](
                                            std::expected<void, std::string> outcome) {
    self->finished(outcome, reports);
  });
}

void EventOutbox::finished(const std::expected<void, std::string>& outcome,
                           const std::vector<FailureReport>& reports) {
  if (!outcome) {
    for (const auto& report : reports) (*report)(outcome.error());
  }
  schedule_drain();
}

std::size_t EventOutbox::queued() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace tamberlow::ipc
