#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "tamberlow/common/time.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/session.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

// Which open capture sessions still have a live recorder. The engine that records into a session
// holds an advisory lock (flock) on the session's small file under traffic/sessions in the data
// root for as long as it runs; the kernel drops the lock when the process ends, however it ends.
// A session without an end time whose lock nobody holds was left by a process that died, and its
// pending exchanges will never be finished by anyone.
namespace tamberlow::traffic_storage {

class SessionLock {
 public:
  SessionLock(SessionLock&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  SessionLock& operator=(SessionLock&& other) noexcept;
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  // Removes the file, then lets the lock go.
  ~SessionLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend std::expected<std::pair<Session, SessionLock>, StorageError> create_locked_session(
      const Storage& storage, std::string_view name);
  SessionLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
};

// Creates a session as Storage::create_session does, with its lock taken before its row is
// written, so that no other process ever sees the row of a live session unlocked. Io when the
// lock file cannot be made or locked (no row is written then).
std::expected<std::pair<Session, SessionLock>, StorageError> create_locked_session(
    const Storage& storage, std::string_view name);

// The error each recovered pending exchange is given.
inline constexpr std::string_view kAbandonedExchangeError =
    "capture ended before the exchange completed";

struct RecoveredSession {
  common::Uuid id;
  // Pending exchanges that were failed.
  std::uint64_t failed_exchanges = 0;
  common::Timestamp ended_at{};
};

// Ends every session without an end time whose lock nobody holds: its pending exchanges become
// failed with kAbandonedExchangeError, and the session ends at its last exchange's time (its
// completion, else its start; the session's own start without exchanges). A session whose lock
// is held, by this process or another, is never touched. Each session is recovered in one
// transaction while its lock is held here, then its lock file is removed.
std::expected<std::vector<RecoveredSession>, StorageError> recover_abandoned_sessions(
    const Storage& storage);

struct UnfinishedRows {
  std::uint64_t exchanges = 0;
  std::uint64_t websocket_sessions = 0;
};

// Ends what a stopping recorder left unfinished in its session: pending exchanges become failed
// with `reason`, open WebSocket sessions "failed" at `at`. Goes through the store's writer, so
// saves queued before it are written first and cannot bring a row back to pending.
std::expected<UnfinishedRows, StorageError> fail_unfinished_rows(const Storage& storage,
                                                                 const common::Uuid& session,
                                                                 std::string_view reason,
                                                                 common::Timestamp at);

}  // namespace tamberlow::traffic_storage
