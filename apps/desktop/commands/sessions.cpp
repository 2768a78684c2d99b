#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "tamberlow/commands/all.hpp"
#include "tamberlow/commands/errors.hpp"
#include "tamberlow/commands/store_call.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/desktop/app_state.hpp"
#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/traffic_storage/session.hpp"
#include "tamberlow/traffic_storage/stats.hpp"

namespace tamberlow::commands {
namespace {

namespace ts = traffic_storage;
using boost::asio::awaitable;
using desktop::AppState;

// The session panel shows this many, newest first.
constexpr std::uint32_t kSessionListLimit = 500;

awaitable<ipc::Result<ipc::RawJson>> create_session(ipc::Context& cx, AppState& state,
                                                    std::string name) {
  auto work = [storage = state.storage, name = std::move(name)] {
    return storage.create_session(name);
  };
  co_return co_await store_json(cx, std::move(work), ts::serialize_session);
}

awaitable<ipc::Result<ipc::RawJson>> end_session(ipc::Context& cx, AppState& state,
                                                 std::string session_id) {
  auto id = common::Uuid::parse(session_id);
  if (!id) co_return std::unexpected(invalid_argument_error("invalid session id"));
  auto work = [storage = state.storage, id = *id] { return storage.end_session(id); };
  co_return co_await store_json(cx, std::move(work), ts::serialize_session);
}

awaitable<ipc::Result<ipc::RawJson>> list_sessions(ipc::Context& cx, AppState& state) {
  auto work = [storage = state.storage] { return storage.list_sessions(kSessionListLimit); };
  co_return co_await store_json(cx, std::move(work), ts::serialize_session_list);
}

awaitable<ipc::Result<ipc::RawJson>> get_storage_stats(ipc::Context& cx, AppState& state) {
  auto work = [storage = state.storage] { return ts::stats(storage); };
  co_return co_await store_json(cx, std::move(work), ts::serialize_storage_stats);
}

}  // namespace

void register_session_commands(ipc::CommandRegistry& registry) {
  registry.add_async("create_session", ipc::arguments(ipc::text("name")), create_session);
  registry.add_async("end_session", ipc::arguments(ipc::text("sessionId")), end_session);
  registry.add_async("list_sessions", ipc::arguments(), list_sessions);
  registry.add_async("get_storage_stats", ipc::arguments(), get_storage_stats);
}

}  // namespace tamberlow::commands
