#include "tamberlow/ipc/test_invoker.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "tamberlow/common/json.hpp"

namespace tamberlow::ipc {

void RecordingReply::success(std::string json_text) {
  record(true, std::move(json_text));
}

void RecordingReply::failure(std::string json_text) {
  record(false, std::move(json_text));
}

void RecordingReply::record(bool success, std::string json_text) {
  {
    std::lock_guard lock(log_->mutex);
    log_->answers.push_back({success, std::move(json_text), std::this_thread::get_id()});
  }
  log_->changed.notify_all();
}

std::optional<RecordingReply::Record> RecordingReply::Log::wait(
    std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex);
  if (!changed.wait_for(lock, deadline, [&] { return !answers.empty(); })) return std::nullopt;
  return answers.front();
}

std::size_t RecordingReply::Log::count() const {
  std::lock_guard lock(mutex);
  return answers.size();
}

void RecordingTransport::deliver(std::vector<OutgoingEvent> batch, BatchDelivered delivered) {
  std::expected<void, std::string> outcome;
  {
    std::lock_guard lock(mutex_);
    batches_.push_back(std::move(batch));
    if (fail_next_) outcome = std::unexpected(*std::exchange(fail_next_, std::nullopt));
    if (holding_ && outcome) {
      held_.push_back(std::move(delivered));
      changed_.notify_all();
      return;
    }
  }
  changed_.notify_all();
  delivered(std::move(outcome));
}

void RecordingTransport::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void RecordingTransport::release() {
  std::vector<BatchDelivered> held;
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
    held.swap(held_);
  }
  for (auto& delivered : held) delivered({});
}

void RecordingTransport::fail_next(std::string error) {
  std::lock_guard lock(mutex_);
  fail_next_ = std::move(error);
}

std::vector<std::vector<OutgoingEvent>> RecordingTransport::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

std::size_t RecordingTransport::held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

std::vector<std::string> RecordingTransport::payloads(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& batch : batches_) {
    for (const auto& event : batch) {
      if (event.name == name) out.push_back(event.payload_json);
    }
  }
  return out;
}

bool RecordingTransport::wait_for(std::string_view name, std::size_t count,
                                  std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] {
    std::size_t seen = 0;
    for (const auto& batch : batches_) {
      for (const auto& event : batch) seen += event.name == name ? 1 : 0;
    }
    return seen >= count;
  });
}

class TestInvoker::Channel : public ProgressChannel {
 public:
  void send(std::string json_text) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(json_text));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

TestInvoker::TestInvoker(std::size_t runtime_threads)
    : work_(boost::asio::make_work_guard(io_)), blocking_(2) {
  outbox_ = EventOutbox::make(io_.get_executor(), transport_);
  for (std::size_t i = 0; i < runtime_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

TestInvoker::~TestInvoker() {
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
  blocking_.stop();
}

void TestInvoker::install(CommandRegistry registry,
                          std::function<void(std::string_view)> on_handler_entered,
                          std::function<std::optional<CommandError>()> unready) {
  router_.emplace(std::move(registry).freeze(Runtime{
      io_.get_executor(), &blocking_, &state_, std::move(on_handler_entered), std::move(unready)}));
}

std::shared_ptr<RecordingReply::Log> TestInvoker::send(std::string name, Payload payload) {
  auto reply = std::make_unique<RecordingReply>();
  auto log = reply->log();
  ChannelResolver channels =
      [this](std::string_view reference) -> std::shared_ptr<ProgressChannel> {
    std::lock_guard lock(channels_mutex_);
    auto it = channels_.find(reference);
    if (it == channels_.end())
      it = channels_.emplace(std::string(reference), std::make_shared<Channel>()).first;
    return it->second;
  };
  Call call(std::move(name), std::move(payload), std::move(reply), std::move(channels));
  if (!router_) {
    ADD_FAILURE() << "TestInvoker::install was not called";
    answer_not_found(call);
    return log;
  }
  deliver(*router_, std::move(call));
  return log;
}

Answer TestInvoker::call(std::string name, std::string json_text) {
  bool handled = router_ && router_->find(name) != nullptr;
  auto log = send(name, Payload::json(std::move(json_text)));
  return wait(name, handled, *log);
}

Answer TestInvoker::call_bytes(std::string name, std::vector<std::uint8_t> bytes) {
  bool handled = router_ && router_->find(name) != nullptr;
  auto log = send(name, Payload::bytes(std::move(bytes)));
  return wait(name, handled, *log);
}

Answer TestInvoker::wait(const std::string& name, bool handled,
                         const RecordingReply::Log& log) const {
  Answer answer;
  answer.handled = handled;
  auto record = log.wait(deadline_);
  if (!record) {
    ADD_FAILURE() << "no answer to " << name << " within " << deadline_.count() << " ms";
    return answer;
  }
  answer.answered = true;
  answer.success = record->success;
  answer.json = record->json;
  return answer;
}

std::vector<std::string> TestInvoker::events(std::string_view reference) const {
  std::lock_guard lock(channels_mutex_);
  auto it = channels_.find(reference);
  return it == channels_.end() ? std::vector<std::string>{} : it->second->events();
}

nlohmann::ordered_json expect_success(const Answer& answer) {
  EXPECT_TRUE(answer.answered);
  EXPECT_TRUE(answer.success) << "failed with " << answer.json;
  if (!answer.success) return nullptr;
  auto value = common::json::parse_dynamic(answer.json);
  EXPECT_TRUE(value.has_value()) << "not JSON: " << answer.json;
  return value ? *value : nlohmann::ordered_json();
}

void expect_command_error(const Answer& answer, std::string_view code, std::string_view message) {
  EXPECT_TRUE(answer.answered);
  EXPECT_FALSE(answer.success) << "succeeded with " << answer.json;
  shared_types::CommandError expected{std::string(code), std::string(message)};
  EXPECT_EQ(answer.json, expected.to_json_text());
}

void expect_failure_string(const Answer& answer, std::string_view text) {
  EXPECT_TRUE(answer.answered);
  EXPECT_FALSE(answer.success) << "succeeded with " << answer.json;
  EXPECT_EQ(answer.json, common::json::to_text(text));
}

}  // namespace tamberlow::ipc
