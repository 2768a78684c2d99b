#pragma once

// Where secret values live: the desktop's Secret Service, as items of the service "Tamberlow".
// Environment secrets use the variable's id as the account text; the AI debugger keeps its API key
// under accounts of its own.
//
// Every call is a D-Bus round trip and may wait on an unlock prompt, so callers make them on the
// blocking pool, never on a runtime thread.

#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tamberlow/common/uuid.hpp"
#include "tamberlow/composer/error.hpp"

namespace tamberlow::composer {

inline constexpr std::string_view kSecretService = "Tamberlow";

// Every failure is ComposerError's SecretStore kind with the store's text.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // No value when the store holds no item for the account.
  virtual std::expected<std::optional<std::string>, ComposerError> get(
      std::string_view account) = 0;
  // Creates the item or replaces its value.
  virtual std::expected<void, ComposerError> set(std::string_view account,
                                                 std::string_view value) = 0;
  // Succeeds when there was no item.
  virtual std::expected<void, ComposerError> remove(std::string_view account) = 0;
};

// Whether the store holds a value (even an empty one) for the variable; a failing store counts as
// holding none.
bool has_secret(SecretStore& store, const common::Uuid& variable_id);

// The user's Secret Service (libsecret), items in the default collection. Stateless: make one
// where it is needed.
class KeyringSecretStore final : public SecretStore {
 public:
  std::expected<std::optional<std::string>, ComposerError> get(std::string_view account) override;
  std::expected<void, ComposerError> set(std::string_view account, std::string_view value) override;
  std::expected<void, ComposerError> remove(std::string_view account) override;
};

// A store in memory for tests: it logs every call and fails the calls it is told to fail.
// Thread-safe.
class MemorySecretStore final : public SecretStore {
 public:
  enum class Op { Get, Set, Remove };
  struct Call {
    Op op;
    std::string account;
    friend bool operator==(const Call&, const Call&) = default;
  };

  std::expected<std::optional<std::string>, ComposerError> get(std::string_view account) override;
  std::expected<void, ComposerError> set(std::string_view account, std::string_view value) override;
  std::expected<void, ComposerError> remove(std::string_view account) override;

  // Every later call fails with `message` (none: calls succeed again).
  void fail_all(std::optional<std::string> message);
  // The next call to `account` fails with `message`, once.
  void fail_next(std::string account, std::string message);
  std::vector<Call> calls() const;
  // Sets an item without logging a call, as another program would.
  void put(std::string account, std::string value);

 private:
  std::optional<ComposerError> take_failure(Op op, std::string_view account);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> items_;
  std::vector<Call> calls_;
  std::optional<std::string> fail_all_;
  std::deque<std::pair<std::string, std::string>> fail_next_;
};

}  // namespace tamberlow::composer
