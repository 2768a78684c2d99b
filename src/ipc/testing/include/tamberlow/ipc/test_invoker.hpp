#pragma once

// Calling commands in process, as the window shell would, for tests: a managed state, a small
// runtime and blocking pool, and a transport that records what comes back.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tamberlow/common/blocking_pool.hpp"
#include "tamberlow/ipc/call.hpp"
#include "tamberlow/ipc/event_outbox.hpp"
#include "tamberlow/ipc/managed_state.hpp"
#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/ipc/router.hpp"

namespace tamberlow::ipc {

// What a call was answered with.
struct Answer {
  bool handled = false;   // the router took the call (false: answered "Command ... not found")
  bool answered = false;  // false only when the deadline passed first
  bool success = false;
  std::string json;  // the success text or the failure value
};

// A reply that keeps every answer it receives and the thread that gave it; waitable.
class RecordingReply : public Reply {
 public:
  struct Record {
    bool success = false;
    std::string json;
    std::thread::id thread;
  };
  // Shared so a test can keep looking after the reply has moved into a call.
  struct Log {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Record> answers;
    // The first answer, waiting at most `deadline` for it.
    std::optional<Record> wait(std::chrono::milliseconds deadline) const;
    std::size_t count() const;
  };

  RecordingReply() : log_(std::make_shared<Log>()) {}
  std::shared_ptr<Log> log() const { return log_; }
  void success(std::string json_text) override;
  void failure(std::string json_text) override;

 private:
  void record(bool success, std::string json_text);
  std::shared_ptr<Log> log_;
};

// The page side of an outbox, for tests: keeps every batch it is handed, and can hold the
// delivery reports back (a slow page) or fail them.
class RecordingTransport final : public EventTransport {
 public:
  void deliver(std::vector<OutgoingEvent> batch, BatchDelivered delivered) override;

  // While held, reports wait until release().
  void hold();
  // Reports what is held, and no longer holds.
  void release();
  // The next batch is reported failed with `error`.
  void fail_next(std::string error);

  std::vector<std::vector<OutgoingEvent>> batches() const;
  // Reports not yet given.
  std::size_t held() const;
  // The payloads of the events called `name`, in delivery order.
  std::vector<std::string> payloads(std::string_view name) const;
  // Waits until `count` events called `name` were handed over; false at the deadline.
  bool wait_for(std::string_view name, std::size_t count,
                std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::vector<OutgoingEvent>> batches_;
  bool holding_ = false;
  std::vector<BatchDelivered> held_;
  std::optional<std::string> fail_next_;
};

class TestInvoker {
 public:
  // A guard against a command that never answers, not a speed check: the whole suite runs under
  // the sanitizers on machines far busier than a developer's.
  static constexpr std::chrono::milliseconds kDefaultDeadline{60000};

  explicit TestInvoker(std::size_t runtime_threads = 4);
  ~TestInvoker();
  TestInvoker(const TestInvoker&) = delete;
  TestInvoker& operator=(const TestInvoker&) = delete;

  // Fill before install().
  ManagedState& state() { return state_; }
  common::BlockingPool& blocking() { return blocking_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Freezes the registry into this invoker's router. `on_handler_entered` and `unready` as in
  // Runtime.
  void install(CommandRegistry registry,
               std::function<void(std::string_view)> on_handler_entered = {},
               std::function<std::optional<CommandError>()> unready = {});
  const Router& router() const { return *router_; }

  // Delivers one call and waits for its answer; a missing answer fails the test at the deadline.
  Answer call(std::string name, std::string json_text = "{}");
  Answer call_bytes(std::string name, std::vector<std::uint8_t> bytes);
  // Delivers without waiting; the returned log is where the answer arrives.
  std::shared_ptr<RecordingReply::Log> send(std::string name, Payload payload);

  // Every emitter's way to the page in these tests; `transport()` is the page.
  const std::shared_ptr<EventOutbox>& outbox() const { return outbox_; }
  RecordingTransport& transport() const { return *transport_; }

  // JSON events sent on the progress channel named `reference` by any call so far.
  std::vector<std::string> events(std::string_view reference) const;

  void set_deadline(std::chrono::milliseconds deadline) { deadline_ = deadline; }

 private:
  class Channel;
  Answer wait(const std::string& name, bool handled, const RecordingReply::Log& log) const;

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  common::BlockingPool blocking_;
  ManagedState state_;
  std::optional<Router> router_;
  std::chrono::milliseconds deadline_ = kDefaultDeadline;
  mutable std::mutex channels_mutex_;
  std::map<std::string, std::shared_ptr<Channel>, std::less<>> channels_;
  std::shared_ptr<RecordingTransport> transport_ = std::make_shared<RecordingTransport>();
  std::shared_ptr<EventOutbox> outbox_;
};

// Checks on an answer, reported through gtest at the caller's line.
// A success whose text parses; its value (null when the check failed).
nlohmann::ordered_json expect_success(const Answer& answer);
// A command error with exactly this code and message.
void expect_command_error(const Answer& answer, std::string_view code, std::string_view message);
// A failure that is the bare JSON string `text`.
void expect_failure_string(const Answer& answer, std::string_view text);

}  // namespace tamberlow::ipc
