#include <fmt/chrono.h>
#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/commands/all.hpp"
#include "tamberlow/commands/errors.hpp"
#include "tamberlow/commands/exchanges.hpp"
#include "tamberlow/commands/helpers.hpp"
#include "tamberlow/commands/store_call.hpp"
#include "tamberlow/common/atomic_file.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/common/os_error.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/desktop/app_state.hpp"
#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/traffic_model/exchange.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "tamberlow/traffic_storage/deletion.hpp"

namespace tamberlow::commands {

namespace {

namespace ts = traffic_storage;
namespace tm = traffic_model;
namespace code = shared_types::error_code;
using boost::asio::awaitable;
using desktop::AppState;

// A file name has at most 255 bytes; the rest of an export's name takes 34.
constexpr std::size_t kMaxHostField = 221;

}  // namespace

std::string export_host_field(std::string_view host) {
  std::string out;
  bool in_multibyte = false;
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // A lead byte and its continuation bytes are one character, so one "_".
      const bool continuation = (byte & 0xC0) == 0x80;
      if (!(continuation && in_multibyte)) out += '_';
      in_multibyte = true;
      continue;
    }
    in_multibyte = false;
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.';
    out += kept ? c : '_';
  }
  if (out.size() > kMaxHostField) out.resize(kMaxHostField);
  return out;
}

std::string export_file_name(std::string_view host, tm::BodyKind side, common::Timestamp now) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(now);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(ms);
  return fmt::format("{}-{}-{:%Y%m%dT%H%M%S}.{:03}Z.bin", export_host_field(host),
                     tm::body_kind_text(side), seconds, (ms - seconds).count());
}

namespace {

awaitable<ipc::Result<ipc::RawJson>> get_exchange(ipc::Context& cx, AppState& state,
                                                  std::string exchange_id) {
  auto id = common::Uuid::parse(exchange_id);
  if (!id) co_return std::unexpected(invalid_argument_error("invalid exchange id"));
  auto work = [storage = state.storage, id = *id] { return storage.get_exchange(id); };
  co_return co_await store_json(cx, std::move(work), tm::exchange_detail_json);
}

awaitable<ipc::Result<ipc::RawJson>> read_exchange_body(ipc::Context& cx, AppState& state,
                                                        std::string body_id) {
  auto id = common::Uuid::parse(body_id);
  if (!id) co_return std::unexpected(invalid_argument_error("invalid body id"));
  auto read = [storage = state.storage, id = *id] { return ts::read_body(storage, id); };
  co_return co_await store_base64(cx, std::move(read));
}

awaitable<ipc::Result<std::string>> export_exchange_body(ipc::Context& cx, AppState& state,
                                                         std::string exchange_id,
                                                         std::string kind) {
  auto id = common::Uuid::parse(exchange_id);
  if (!id) co_return std::unexpected(invalid_argument_error("invalid exchange id"));
  std::optional<tm::BodyKind> side;
  if (kind == "request") side = tm::BodyKind::Request;
  if (kind == "response") side = tm::BodyKind::Response;
  if (!side) {
    co_return std::unexpected(invalid_argument_error("body kind must be request or response"));
  }
  auto loaded = co_await load_exchange_with_bodies(cx.blocking(), state.storage, *id, *side);
  if (!loaded) co_return std::unexpected(loaded.error());
  if (!loaded->body) {
    co_return std::unexpected(
        CommandError::with(code::kNotFound, "this exchange has no captured body"));
  }
  const std::filesystem::path target =
      state.paths.exports /
      export_file_name(loaded->exchange.request.host, *side, state.clock().now());
  // Written through a temporary sibling, so a failed write leaves no file that looks complete.
  // The temporary has a short name of its own: the export's name may already use all 255 bytes,
  // and two exports of one name at once must not share it.
  common::AtomicWriteOptions options;
  options.temp_path = state.paths.exports / ("." + common::Uuid::v7().to_string() + ".tmp");
  auto write = [&target, &options, body = std::move(*loaded->body)] {
    return common::write_file_atomic(
        target, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), options);
  };
  auto written = co_await cx.blocking().run(std::move(write));
  if (!written) {
    co_return std::unexpected(
        CommandError::with(code::kExport, common::os_error_text(written.error().value())));
  }
  co_return common::lossy_utf8(target.native());
}

awaitable<ipc::Result<bool>> delete_exchange(ipc::Context& cx, AppState& state,
                                             std::string exchange_id) {
  auto id = common::Uuid::parse(exchange_id);
  if (!id) co_return std::unexpected(invalid_argument_error("invalid exchange id"));
  auto work = [storage = state.storage, id = *id] { return ts::delete_exchange(storage, id); };
  auto deleted = co_await store_value(cx, std::move(work));
  if (!deleted) co_return deleted;
  // Told whether or not a row went: a window may still show a row another window deleted.
  const std::string id_text = id->to_string();
  nlohmann::ordered_json payload = {{"exchangeId", id_text}};
  if (auto sent = state.events().emit("traffic://exchange-deleted", payload); !sent) {
    common::log::warn(desktop::kLogTarget, "could not emit exchange deletion event",
                      {{"error", sent.error()}, {"exchange_id", id_text}});
  }
  co_return deleted;
}

}  // namespace

void register_exchange_commands(ipc::CommandRegistry& registry) {
  registry.add_async("get_exchange", ipc::arguments(ipc::text("exchangeId")), get_exchange);
  registry.add_async("read_exchange_body", ipc::arguments(ipc::text("bodyId")), read_exchange_body);
  registry.add_async("export_exchange_body",
                     ipc::arguments(ipc::text("exchangeId"), ipc::text("kind")),
                     export_exchange_body);
  registry.add_async("delete_exchange", ipc::arguments(ipc::text("exchangeId")), delete_exchange);
}

}  // namespace tamberlow::commands
