#pragma once

// State that commands reach by type (the application's AppState, the updater's pending update),
// never through the payload.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace tamberlow::ipc {

// One value per type. A value may come while calls are served (the application's state is built
// on a worker while the window runs); a value once managed stays for the life of the object, so
// the pointer find() gives stays valid.
class ManagedState {
 public:
  // Refuses a second value of the same type with std::logic_error.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    if (!value) throw std::logic_error("managed state must not be empty");
    std::unique_lock lock(mutex_);
    auto [it, inserted] = values_.emplace(std::type_index(typeid(T)), std::move(value));
    if (!inserted)
      throw std::logic_error(std::string("state already managed: ") + typeid(T).name());
  }

  // The value of type T, or nullptr when none is managed.
  template <class T>
  T* find() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace tamberlow::ipc
