#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberlow/common/time.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

// The traffic of one relayed WebSocket connection: a websocket_sessions row tied to its upgrade
// exchange, one websocket_frames row per frame and each frame's kept bytes in
// traffic/websocket/<session id>/<frame id>.bin. Like every storage operation these block the
// calling thread; asynchronous callers run them on the runtime's blocking pool.
namespace tamberlow::traffic_storage {

// Outgoing is client to server (upload), incoming server to client (download).
enum class FrameDirection { Incoming, Outgoing };

enum class FrameKind { Continuation, Text, Binary, Close, Ping, Pong };

std::string_view direction_text(FrameDirection direction);
std::string_view frame_kind_text(FrameKind kind);

struct WebSocketSession {
  common::Uuid id;
  common::Uuid exchange_id;
  std::string url;
  std::optional<std::string> protocol;
  // "open" while relayed; "closed" or "failed" once ended.
  std::string status;
  common::Timestamp opened_at{};
  std::optional<common::Timestamp> closed_at;
  std::optional<std::uint16_t> close_code;
  std::optional<std::string> close_reason;
  std::uint64_t frame_count = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;

  friend bool operator==(const WebSocketSession&, const WebSocketSession&) = default;
};

struct WebSocketFrame {
  common::Uuid id;
  common::Uuid websocket_session_id;
  FrameDirection direction = FrameDirection::Incoming;
  FrameKind kind = FrameKind::Text;
  // Length on the wire, and the part of it kept in the payload file.
  std::uint64_t payload_size = 0;
  std::uint64_t captured_bytes = 0;
  bool truncated = false;
  std::optional<std::string> preview;
  // Never set on a frame read from the store.
  std::optional<common::Uuid> payload_ref;
  common::Timestamp timestamp{};

  friend bool operator==(const WebSocketFrame&, const WebSocketFrame&) = default;
};

// Inserts the session row as given; its upgrade exchange must already have a row.
std::expected<void, StorageError> insert_websocket_session(const Storage& storage,
                                                           const WebSocketSession& session);

// One frame of a batch and the bytes it kept (empty when none); the bytes outlive the call.
struct FrameToRecord {
  WebSocketFrame frame;
  std::span<const std::uint8_t> kept;
};

// Records frames in the order given. First the kept bytes of every frame go to their payload
// files, which are synced, moved into place and their folders synced, so that no row ever names
// bytes a crash could lose; then one transaction inserts every row, each with the next sequence
// number of its session, and raises each session's counters once by the batch's totals. A frame
// fails alone: one whose checks or file steps fail gets no row, and when the batch's transaction
// fails the frames are written again one transaction each. One outcome per frame, in order. A
// file written before a failing insert stays for the orphan sweep.
std::vector<std::expected<void, StorageError>> record_websocket_frames(
    const Storage& storage, std::span<const FrameToRecord> frames);

// `record_websocket_frames` in its three steps, each taken after the one before, so that a caller
// can write the next batch's files while this one's syncs and rows are under way: `write` checks
// the frames and writes their kept bytes under temporary names, `make_durable` syncs those files,
// moves them into place and syncs their folders, `insert_rows` writes the rows and counters of the
// frames that came through. A row is only ever inserted for a file made durable. Rows of batches
// inserted one after the other are in that order. The frames' bytes outlive the batch; a
// temporary file never moved into place is removed with it.
class FrameBatch {
 public:
  static FrameBatch write(const Storage& storage, std::span<const FrameToRecord> frames);
  FrameBatch(FrameBatch&&) noexcept;
  FrameBatch& operator=(FrameBatch&&) noexcept;
  ~FrameBatch();

  void make_durable();
  // One outcome per frame, in order.
  std::vector<std::expected<void, StorageError>> insert_rows();

 private:
  struct State;
  explicit FrameBatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A batch of one.
std::expected<void, StorageError> record_websocket_frame(const Storage& storage,
                                                         const WebSocketFrame& frame,
                                                         std::span<const std::uint8_t> kept);

// Sets the final status, the close time (the store's clock), code and reason, and copies the
// session's totals into the upgrade exchange's upload and download sizes, in one transaction.
std::expected<void, StorageError> close_websocket_session(const Storage& storage,
                                                          const common::Uuid& id,
                                                          std::string_view status,
                                                          std::optional<std::uint16_t> close_code,
                                                          std::optional<std::string> close_reason);

std::expected<WebSocketSession, StorageError> get_websocket_session(const Storage& storage,
                                                                    const common::Uuid& id);

// Newest first. The limit defaults to 200 and is clamped to 1..500.
std::expected<std::vector<WebSocketSession>, StorageError> list_websocket_sessions(
    const Storage& storage, std::optional<common::Uuid> capture_session_id,
    std::optional<std::uint32_t> limit = std::nullopt,
    std::optional<std::uint64_t> offset = std::nullopt);

// In sequence order. The limit defaults to 5000 and is clamped to 1..5000.
std::expected<std::vector<WebSocketFrame>, StorageError> list_websocket_frames(
    const Storage& storage, const common::Uuid& websocket_session_id,
    std::optional<std::uint32_t> limit = std::nullopt,
    std::optional<std::uint64_t> offset = std::nullopt);

// The kept bytes of one frame, checked against the row's captured size.
std::expected<std::vector<std::uint8_t>, StorageError> read_websocket_frame_payload(
    const Storage& storage, const common::Uuid& frame_id);

std::expected<WebSocketSession, StorageError> row_to_websocket_session(const sql::Row& row);
std::expected<WebSocketFrame, StorageError> row_to_websocket_frame(const sql::Row& row);

// Compact JSON in field order, absent optionals as null.
std::string serialize_websocket_session(const WebSocketSession& session);
std::string serialize_websocket_sessions(std::span<const WebSocketSession> sessions);
std::string serialize_websocket_frames(std::span<const WebSocketFrame> frames);
// The same members as values for the MCP mode, whose objects keep keys in byte order.
nlohmann::json websocket_session_to_value(const WebSocketSession& session);
nlohmann::json websocket_frame_to_value(const WebSocketFrame& frame);

}  // namespace tamberlow::traffic_storage
