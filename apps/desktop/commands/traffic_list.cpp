#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamberlow/commands/all.hpp"
#include "tamberlow/commands/errors.hpp"
#include "tamberlow/commands/store_call.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/desktop/app_state.hpp"
#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/traffic_storage/query.hpp"
#include "tamberlow/traffic_storage/saved_filters.hpp"
#include "tamberlow/traffic_storage/summary.hpp"

namespace tamberlow::commands {
namespace {

namespace ts = traffic_storage;
using boost::asio::awaitable;
using desktop::AppState;

awaitable<ipc::Result<ipc::RawJson>> list_exchanges(ipc::Context& cx, AppState& state,
                                                    ts::ExchangeQuery query) {
  auto work = [storage = state.storage, query = std::move(query)] {
    return ts::query_exchanges(storage, query);
  };
  co_return co_await store_json(cx, std::move(work), ts::serialize_exchange_page);
}

awaitable<ipc::Result<ipc::RawJson>> search_exchange_suggestions(
    ipc::Context& cx, AppState& state, std::string prefix, std::optional<std::string> session_id,
    std::optional<std::uint32_t> limit) {
  // The session is checked before the prefix: a short prefix with a bad id is still an error.
  std::optional<common::Uuid> session;
  if (session_id) {
    session = common::Uuid::parse(*session_id);
    if (!session) co_return std::unexpected(invalid_argument_error("invalid session id"));
  }
  auto work = [storage = state.storage, prefix = std::move(prefix), session, limit] {
    return ts::search_exchange_suggestions(storage, prefix, session, limit);
  };
  co_return co_await store_json(cx, std::move(work), ts::serialize_search_suggestions);
}

std::string serialize_saved_filters(const std::vector<ts::SavedFilter>& filters) {
  std::string out = "[";
  for (const auto& filter : filters) {
    if (out.size() > 1) out += ',';
    out += ts::serialize_saved_filter(filter);
  }
  out += ']';
  return out;
}

awaitable<ipc::Result<ipc::RawJson>> list_saved_filters(ipc::Context& cx, AppState& state) {
  auto work = [storage = state.storage] { return ts::list_saved_filters(storage); };
  co_return co_await store_json(cx, std::move(work), serialize_saved_filters);
}

awaitable<ipc::Result<ipc::RawJson>> save_saved_filter(ipc::Context& cx, AppState& state,
                                                       ts::SavedFilterInput input) {
  auto work = [storage = state.storage, input = std::move(input)] {
    return ts::save_saved_filter(storage, input);
  };
  co_return co_await store_json(cx, std::move(work), ts::serialize_saved_filter);
}

awaitable<ipc::Result<bool>> delete_saved_filter(ipc::Context& cx, AppState& state,
                                                 std::string filter_id) {
  auto id = common::Uuid::parse(filter_id);
  if (!id) co_return std::unexpected(invalid_argument_error("invalid saved filter id"));
  auto work = [storage = state.storage, id = *id] { return ts::delete_saved_filter(storage, id); };
  co_return co_await store_value(cx, std::move(work));
}

}  // namespace

void register_traffic_list_commands(ipc::CommandRegistry& registry) {
  registry.add_async("list_exchanges", ipc::arguments(ipc::record<ts::ExchangeQuery>("query")),
                     list_exchanges);
  registry.add_async("search_exchange_suggestions",
                     ipc::arguments(ipc::text("prefix"), ipc::optional_text("sessionId"),
                                    ipc::optional_count("limit")),
                     search_exchange_suggestions);
  registry.add_async("list_saved_filters", ipc::arguments(), list_saved_filters);
  registry.add_async("save_saved_filter",
                     ipc::arguments(ipc::record<ts::SavedFilterInput>("input")), save_saved_filter);
  registry.add_async("delete_saved_filter", ipc::arguments(ipc::text("filterId")),
                     delete_saved_filter);
}

}  // namespace tamberlow::commands
