#include "tamberlow/composer/secrets.hpp"

#include <algorithm>

#include "secrets_internal.hpp"
#include "tamberlow/composer/variables.hpp"

namespace tamberlow::composer {

std::optional<ComposerError> check_account(std::string_view account) {
  if (account.empty()) return ComposerError::secret_store("the secret account must not be empty");
  return std::nullopt;
}

bool has_secret(SecretStore& store, const common::Uuid& variable_id) {
  const auto value = store.get(secret_account(variable_id));
  return value.has_value() && value->has_value();
}

std::optional<ComposerError> MemorySecretStore::take_failure(Op op, std::string_view account) {
  calls_.push_back({op, std::string(account)});
  if (fail_all_) return ComposerError::secret_store(*fail_all_);
  const auto once = std::find_if(fail_next_.begin(), fail_next_.end(),
                                 [&](const auto& entry) { return entry.first == account; });
  if (once != fail_next_.end()) {
    auto error = ComposerError::secret_store(std::move(once->second));
    fail_next_.erase(once);
    return error;
  }
  return check_account(account);
}

std::expected<std::optional<std::string>, ComposerError> MemorySecretStore::get(
    std::string_view account) {
  const std::lock_guard lock(mutex_);
  if (auto failure = take_failure(Op::Get, account)) return std::unexpected(std::move(*failure));
  const auto found = items_.find(std::string(account));
  if (found == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(found->second);
}

std::expected<void, ComposerError> MemorySecretStore::set(std::string_view account,
                                                          std::string_view value) {
  const std::lock_guard lock(mutex_);
  if (auto failure = take_failure(Op::Set, account)) return std::unexpected(std::move(*failure));
  items_[std::string(account)] = std::string(value);
  return {};
}

std::expected<void, ComposerError> MemorySecretStore::remove(std::string_view account) {
  const std::lock_guard lock(mutex_);
  if (auto failure = take_failure(Op::Remove, account)) return std::unexpected(std::move(*failure));
  items_.erase(std::string(account));
  return {};
}

void MemorySecretStore::fail_all(std::optional<std::string> message) {
  const std::lock_guard lock(mutex_);
  fail_all_ = std::move(message);
}

void MemorySecretStore::fail_next(std::string account, std::string message) {
  const std::lock_guard lock(mutex_);
  fail_next_.emplace_back(std::move(account), std::move(message));
}

std::vector<MemorySecretStore::Call> MemorySecretStore::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

void MemorySecretStore::put(std::string account, std::string value) {
  const std::lock_guard lock(mutex_);
  items_[std::move(account)] = std::move(value);
}

}  // namespace tamberlow::composer
