#pragma once

// The one way out for the application's events. Emitters queue; one drain hands the transport
// everything queued as one batch, and the next batch only once the transport says the previous
// one was delivered. A page that takes events slowly therefore gets fewer, larger batches, never
// a growing queue of calls.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/common/event_sink.hpp"

namespace tamberlow::ipc {

struct OutgoingEvent {
  std::string name;
  std::string payload_json;
};

// Told once per batch, from any thread: delivered, or why not.
using BatchDelivered = std::move_only_function<void(std::expected<void, std::string>)>;

class EventTransport {
 public:
  virtual ~EventTransport();
  // Delivers the events in order, each as its own named event.
  virtual void deliver(std::vector<OutgoingEvent> batch, BatchDelivered delivered) = 0;
};

// How an emitter learns that a batch holding its events failed: called once per such batch.
using FailureReport = std::shared_ptr<const std::function<void(std::string_view error)>>;

class EventOutbox final : public common::EventSink,
                          public std::enable_shared_from_this<EventOutbox> {
 public:
  static constexpr std::size_t kDefaultCapacity = 2048;

  // The drain runs on `executor`.
  static std::shared_ptr<EventOutbox> make(boost::asio::any_io_executor executor,
                                           std::shared_ptr<EventTransport> transport,
                                           std::size_t capacity = kDefaultCapacity);

  // Queues at once, past the capacity if need be: commands and background tasks never wait
  // for the page. Fails only when the payload cannot be written.
  std::expected<void, std::string> emit(std::string_view name,
                                        const nlohmann::ordered_json& payload) override;
  // Waits while the capacity is taken by events not yet handed to the transport.
  boost::asio::awaitable<void> emit_when_room(std::string name, std::string payload_json,
                                              FailureReport on_failure = {});

  // Events not yet handed to the transport.
  std::size_t queued() const;

 private:
  struct Item {
    OutgoingEvent event;
    FailureReport on_failure;
  };

  EventOutbox(boost::asio::any_io_executor executor, std::shared_ptr<EventTransport> transport,
              std::size_t capacity);
  void push(Item item);
  void schedule_drain();
  void drain();
  void finished(const std::expected<void, std::string>& outcome,
                const std::vector<FailureReport>& reports);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<EventTransport> transport_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<Item> items_;
  // A batch is with the transport, or a drain is scheduled to hand one over.
  bool busy_ = false;
  std::deque<std::move_only_function<void()>> waiting_for_room_;
};

}  // namespace tamberlow::ipc
