#include "tamberlow/proxy_core/script_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tamberlow/common/log.hpp"

namespace tamberlow::proxy_core {

namespace asio = boost::asio;

ScriptStateWriter::ScriptStateWriter(std::shared_ptr<SharedValue<nlohmann::json>> state, Save save,
                                     asio::any_io_executor executor,
                                     std::shared_ptr<common::BlockingPool> blocking,
                                     std::shared_ptr<std::atomic<std::uint32_t>> tasks)
    : state_(std::move(state)),
      save_(std::move(save)),
      executor_(std::move(executor)),
      blocking_(std::move(blocking)),
      tasks_(std::move(tasks)) {}

void ScriptStateWriter::apply(nlohmann::json value) {
  const bool changed = state_->update([&value](nlohmann::json& held) {
    if (held == value) return false;
    held = std::move(value);
    return true;
  });
  if (!changed) return;
  {
    std::lock_guard lock(mutex_);
    if (writing_) {
      changed_while_writing_ = true;
      return;
    }
    writing_ = true;
  }
  tasks_->fetch_add(1, std::memory_order_acq_rel);
  asio::co_spawn(executor_, write_until_current(), asio::detached);
}

asio::awaitable<void> ScriptStateWriter::write_until_current() {
  auto self = shared_from_this();
  // Given back however the task ends, a destroyed executor included.
  const auto hold = std::shared_ptr<void>(
      nullptr, [tasks = tasks_](void*) { tasks->fetch_sub(1, std::memory_order_acq_rel); });
  for (;;) {
    auto write = [save = save_, value = state_->snapshot()] { return save(value); };
    std::expected<void, std::string> saved;
    try {
      saved = co_await blocking_->run(std::move(write));
    } catch (const std::exception& error) {
      saved = std::unexpected(std::string(error.what()));
    }
    if (!saved) {
      common::log::warn(kEngineLog, "failed to persist script shared state",
                        {{"error", saved.error()}});
    }
    std::lock_guard lock(mutex_);
    if (!changed_while_writing_) {
      writing_ = false;
      co_return;
    }
    changed_while_writing_ = false;
  }
}

}  // namespace tamberlow::proxy_core
