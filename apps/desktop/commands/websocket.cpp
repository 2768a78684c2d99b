#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "tamberlow/commands/all.hpp"
#include "tamberlow/commands/errors.hpp"
#include "tamberlow/commands/helpers.hpp"
#include "tamberlow/commands/store_call.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/desktop/app_state.hpp"
#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/traffic_storage/websocket.hpp"

namespace tamberlow::commands {
namespace {

namespace ts = traffic_storage;
using boost::asio::awaitable;
using desktop::AppState;

constexpr std::string_view kInvalidWebSocketSession = "invalid websocket session id";

awaitable<ipc::Result<ipc::RawJson>> list_websocket_sessions(ipc::Context& cx, AppState& state,
                                                             std::optional<std::string> session_id,
                                                             std::optional<std::uint32_t> limit,
                                                             std::optional<std::uint32_t> offset) {
  std::optional<common::Uuid> session;
  if (session_id) {
    session = common::Uuid::parse(*session_id);
    if (!session) co_return std::unexpected(invalid_argument_error("invalid session id"));
  }
  auto work = [storage = state.storage, session, limit, offset] {
    return ts::list_websocket_sessions(storage, session, limit, offset);
  };
  co_return co_await store_json(cx, std::move(work), ts::serialize_websocket_sessions);
}

awaitable<ipc::Result<ipc::RawJson>> get_websocket_session(ipc::Context& cx, AppState& state,
                                                           std::string websocket_session_id) {
  auto id = common::Uuid::parse(websocket_session_id);
  if (!id) co_return std::unexpected(invalid_argument_error(kInvalidWebSocketSession));
  auto work = [storage = state.storage, id = *id] {
    return ts::get_websocket_session(storage, id);
  };
  co_return co_await store_json(cx, std::move(work), ts::serialize_websocket_session);
}

awaitable<ipc::Result<ipc::RawJson>> list_websocket_frames(ipc::Context& cx, AppState& state,
                                                           std::string websocket_session_id,
                                                           std::optional<std::uint32_t> limit,
                                                           std::optional<std::uint32_t> offset) {
  auto id = common::Uuid::parse(websocket_session_id);
  if (!id) co_return std::unexpected(invalid_argument_error(kInvalidWebSocketSession));
  auto work = [storage = state.storage, id = *id, limit, offset] {
    return ts::list_websocket_frames(storage, id, limit, offset);
  };
  co_return co_await store_json(cx, std::move(work), ts::serialize_websocket_frames);
}

awaitable<ipc::Result<ipc::RawJson>> read_websocket_frame_payload(ipc::Context& cx, AppState& state,
                                                                  std::string frame_id) {
  auto id = common::Uuid::parse(frame_id);
  if (!id) co_return std::unexpected(invalid_argument_error("invalid websocket frame id"));
  auto read = [storage = state.storage, id = *id] {
    return ts::read_websocket_frame_payload(storage, id);
  };
  co_return co_await store_base64(cx, std::move(read));
}

}  // namespace

void register_websocket_commands(ipc::CommandRegistry& registry) {
  registry.add_async("list_websocket_sessions",
                     ipc::arguments(ipc::optional_text("sessionId"), ipc::optional_count("limit"),
                                    ipc::optional_count("offset")),
                     list_websocket_sessions);
  registry.add_async("get_websocket_session", ipc::arguments(ipc::text("websocketSessionId")),
                     get_websocket_session);
  registry.add_async("list_websocket_frames",
                     ipc::arguments(ipc::text("websocketSessionId"), ipc::optional_count("limit"),
                                    ipc::optional_count("offset")),
                     list_websocket_frames);
  registry.add_async("read_websocket_frame_payload", ipc::arguments(ipc::text("frameId")),
                     read_websocket_frame_payload);
}

}  // namespace tamberlow::commands
