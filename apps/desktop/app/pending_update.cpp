#include "tamberlow/desktop/pending_update.hpp"

#include <algorithm>

namespace tamberlow::desktop {

std::expected<std::shared_ptr<const updater::Updater>, std::string> PendingUpdate::build_updater() {
  auto built = updater::Updater::build(settings);
  if (!built) return std::unexpected(std::move(built.error()));
  auto made = std::make_shared<const updater::Updater>(std::move(*built));
  bool stopped = false;
  {
    std::lock_guard lock(updaters_mutex_);
    stopped = stopped_;
    if (!stopped) {
      std::erase_if(updaters_, [](const auto& held) { return held.expired(); });
      updaters_.push_back(made);
    }
  }
  if (stopped) made->stop();
  return made;
}

void PendingUpdate::stop() {
  std::vector<std::shared_ptr<const updater::Updater>> held;
  {
    std::lock_guard lock(updaters_mutex_);
    stopped_ = true;
    for (const auto& weak : updaters_) {
      if (auto updater = weak.lock()) held.push_back(std::move(updater));
    }
    updaters_.clear();
  }
  // Outside the lock: each stop joins a thread.
  for (const auto& updater : held) updater->stop();
}

}  // namespace tamberlow::desktop
