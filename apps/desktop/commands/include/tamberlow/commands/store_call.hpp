#pragma once

// Running one store operation for a command: on the router's blocking pool, its storage error
// turned into the command error.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "tamberlow/commands/errors.hpp"
#include "tamberlow/commands/helpers.hpp"
#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/traffic_storage/error.hpp"

namespace tamberlow::commands {

template <class E>
struct StoreValue;
template <class T>
struct StoreValue<std::expected<T, traffic_storage::StorageError>> {
  using type = T;
};

// `work` returns expected<T, StorageError>; its value is answered as `serialize` writes it
// (the store's own writer, so a record is written once, straight from the record).
template <class Work, class Serialize>
boost::asio::awaitable<ipc::Result<ipc::RawJson>> store_json(ipc::Context& cx, Work work,
                                                             Serialize serialize) {
  auto outcome = co_await cx.blocking().run(std::move(work));
  if (!outcome) co_return std::unexpected(map_storage(outcome.error()));
  co_return ipc::RawJson{serialize(*outcome)};
}

// The same for a value the common writer answers (bool, records with a json_record).
template <class Work>
boost::asio::awaitable<ipc::Result<typename StoreValue<std::invoke_result_t<Work>>::type>>
store_value(ipc::Context& cx, Work work) {
  auto outcome = co_await cx.blocking().run(std::move(work));
  if (!outcome) co_return std::unexpected(map_storage(outcome.error()));
  co_return std::move(*outcome);
}

// `read` returns expected<vector<uint8_t>, StorageError>: the bytes are read and encoded on the
// pool and dropped there; only the {"dataBase64","byteLength"} text comes back.
template <class Read>
boost::asio::awaitable<ipc::Result<ipc::RawJson>> store_base64(ipc::Context& cx, Read read) {
  auto work = [read =
                   std::move(read)]() -> std::expected<std::string, traffic_storage::StorageError> {
    auto bytes = read();
    if (!bytes) return std::unexpected(bytes.error());
    return base64_payload_json(*bytes);
  };
  co_return co_await store_json(cx, std::move(work),
                                [](std::string& text) { return std::move(text); });
}

}  // namespace tamberlow::commands
