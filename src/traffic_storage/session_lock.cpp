#include "tamberlow/traffic_storage/session_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "folder_internal.hpp"
#include "session_internal.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/traffic_storage/row.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"

namespace tamberlow::traffic_storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSelectOpenSessions =
    "SELECT id, started_at FROM sessions WHERE ended_at IS NULL ORDER BY started_at";
constexpr std::string_view kFailPending =
    "UPDATE traffic_exchanges SET state = 'failed', error = ? "
    "WHERE session_id = ? AND state = 'pending'";
constexpr std::string_view kLastExchangeTime =
    "SELECT max(COALESCE(completed_at, started_at)) AS last FROM traffic_exchanges "
    "WHERE session_id = ?";
constexpr std::string_view kEndSession =
    "UPDATE sessions SET ended_at = ? WHERE id = ? AND ended_at IS NULL";

fs::path lock_folder(const Storage& storage) {
  return storage.paths().traffic / "sessions";
}

std::string lock_name(const common::Uuid& id) {
  return id.to_string() + ".lock";
}

StorageError io_error(std::string_view action, const fs::path& path, int error) {
  return StorageError::io(
      fmt::format("cannot {} {}: {}", action, path.string(), std::strerror(error)));
}

// The lock of an open session, when this process could take it: the session's recorder is gone.
// Without a lock file at all nobody can hold it either (the recorder makes the file before the
// row). Nothing when the lock is held.
struct Taken {
  int fd = -1;  // -1: there was no file
};

std::expected<std::optional<Taken>, StorageError> try_take(int folder, const fs::path& where,
                                                           const common::Uuid& id) {
  if (folder < 0) return Taken{};
  const std::string name = lock_name(id);
  const int fd = ::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Taken{};
    return std::unexpected(io_error("open", where / name, errno));
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(io_error("lock", where / name, error));
  }
  return Taken{fd};
}

// Fails the session's pending exchanges and ends it, in one transaction.
std::expected<RecoveredSession, StorageError> end_abandoned(const Storage& storage,
                                                            const common::Uuid& id,
                                                            const std::string& started_at) {
  const std::string id_text = id.to_string();
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  sql::Connection& c = **connection;
  auto tx = sql::Transaction::begin(c);
  if (!tx) return std::unexpected(tx.error());
  RecoveredSession recovered{.id = id};
  {
    auto update = c.cached(kFailPending);
    if (!update) return std::unexpected(update.error());
    if (auto r = (*update)->bind(1, kAbandonedExchangeError); !r) return std::unexpected(r.error());
    if (auto r = (*update)->bind(2, id_text); !r) return std::unexpected(r.error());
    if (auto r = (*update)->run(); !r) return std::unexpected(r.error());
    recovered.failed_exchanges = static_cast<std::uint64_t>(c.changes());
  }
  std::string ended = started_at;
  {
    auto select = c.cached(kLastExchangeTime);
    if (!select) return std::unexpected(select.error());
    if (auto r = (*select)->bind(1, id_text); !r) return std::unexpected(r.error());
    auto stepped = (*select)->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (*stepped) {
      auto last = row_get_optional_string((*select)->row(), "last");
      if (!last) return std::unexpected(last.error());
      // Stored times share one fixed-width form, so the text order is the time order.
      if (*last && **last > ended) ended = **last;
    }
    (*select)->reset();
  }
  auto parsed = parse_time(ended);
  if (!parsed) return std::unexpected(parsed.error());
  recovered.ended_at = *parsed;
  {
    auto update = c.cached(kEndSession);
    if (!update) return std::unexpected(update.error());
    if (auto r = (*update)->bind(1, ended); !r) return std::unexpected(r.error());
    if (auto r = (*update)->bind(2, id_text); !r) return std::unexpected(r.error());
    if (auto r = (*update)->run(); !r) return std::unexpected(r.error());
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return recovered;
}

}  // namespace

SessionLock& SessionLock::operator=(SessionLock&& other) noexcept {
  if (this != &other) {
    SessionLock gone(std::move(*this));
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

SessionLock::~SessionLock() {
  if (fd_ < 0) return;
  // Removed while still held, so a recovery never finds the file of an ended session unlocked
  // and then loses it to this unlink.
  ::unlink(path_.c_str());
  ::close(fd_);
}

std::expected<std::pair<Session, SessionLock>, StorageError> create_locked_session(
    const Storage& storage, std::string_view name) {
  auto session = new_session(storage, name);
  if (!session) return std::unexpected(session.error());
  const fs::path folder = lock_folder(storage);
  auto dir = open_private_folder(storage.paths().root, folder);
  if (!dir) return std::unexpected(dir.error());
  const std::string file = lock_name(session->id);
  const int fd =
      ::openat(*dir, file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int open_error = errno;
  ::close(*dir);
  if (fd < 0) return std::unexpected(io_error("create", folder / file, open_error));
  SessionLock lock(fd, folder / file);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return std::unexpected(io_error("lock", folder / file, errno));
  }
  if (auto inserted = insert_session(storage, *session); !inserted) {
    return std::unexpected(inserted.error());
  }
  return std::pair<Session, SessionLock>(std::move(*session), std::move(lock));
}

std::expected<std::vector<RecoveredSession>, StorageError> recover_abandoned_sessions(
    const Storage& storage) {
  struct Open {
    common::Uuid id;
    std::string started_at;
  };
  std::vector<Open> open;
  {
    auto connection = storage.connection();
    if (!connection) return std::unexpected(connection.error());
    auto select = (*connection)->cached(kSelectOpenSessions);
    if (!select) return std::unexpected(select.error());
    while (true) {
      auto stepped = (*select)->step();
      if (!stepped) return std::unexpected(stepped.error());
      if (!*stepped) break;
      const sql::Row row = (*select)->row();
      auto id_text = row_get_string(row, "id");
      if (!id_text) return std::unexpected(id_text.error());
      auto id = parse_uuid(*id_text, "session id");
      if (!id) return std::unexpected(id.error());
      auto started = row_get_string(row, "started_at");
      if (!started) return std::unexpected(started.error());
      open.push_back(Open{*id, std::move(*started)});
    }
  }
  std::vector<RecoveredSession> recovered;
  if (open.empty()) return recovered;

  const fs::path folder = lock_folder(storage);
  auto dir = open_private_folder(storage.paths().root, folder);
  if (!dir) return std::unexpected(dir.error());
  // One session that cannot be recovered must not keep the others pending: it is logged and
  // tried again at the next start.
  const auto report = [](const common::Uuid& id, const StorageError& error) {
    common::log::warn("traffic_storage::sessions", "could not recover an abandoned session",
                      {{"session_id", id.to_string()}, {"error", error.to_string()}});
  };
  for (const Open& session : open) {
    auto taken = try_take(*dir, folder, session.id);
    if (!taken) {
      report(session.id, taken.error());
      continue;
    }
    if (!*taken) continue;  // its recorder is alive
    auto ended = end_abandoned(storage, session.id, session.started_at);
    if ((*taken)->fd >= 0) {
      if (ended) ::unlinkat(*dir, lock_name(session.id).c_str(), 0);
      ::close((*taken)->fd);
    }
    if (!ended) {
      report(session.id, ended.error());
      continue;
    }
    recovered.push_back(*ended);
  }
  ::close(*dir);
  return recovered;
}

std::expected<UnfinishedRows, StorageError> fail_unfinished_rows(const Storage& storage,
                                                                 const common::Uuid& session,
                                                                 std::string_view reason,
                                                                 common::Timestamp at) {
  const std::string session_text = session.to_string();
  const std::string at_text = format_time(at);
  UnfinishedRows rows;
  auto written =
      storage.write([&](sql::Connection& connection) -> std::expected<void, StorageError> {
        // Sessions first: their exchange is still pending when its upgrade was cut short too.
        auto sockets = connection.cached(
            "UPDATE websocket_sessions SET status = 'failed', closed_at = ? WHERE status = 'open' "
            "AND exchange_id IN (SELECT id FROM traffic_exchanges WHERE session_id = ?)");
        if (!sockets) return std::unexpected(sockets.error());
        for (auto r : {(*sockets)->bind(1, at_text), (*sockets)->bind(2, session_text)}) {
          if (!r) return r;
        }
        if (auto r = (*sockets)->run(); !r) return r;
        rows.websocket_sessions = static_cast<std::uint64_t>(connection.changes());
        auto exchanges = connection.cached(kFailPending);
        if (!exchanges) return std::unexpected(exchanges.error());
        for (auto r : {(*exchanges)->bind(1, reason), (*exchanges)->bind(2, session_text)}) {
          if (!r) return r;
        }
        if (auto r = (*exchanges)->run(); !r) return r;
        rows.exchanges = static_cast<std::uint64_t>(connection.changes());
        return {};
      });
  if (!written) return std::unexpected(written.error());
  return rows;
}

}  // namespace tamberlow::traffic_storage
