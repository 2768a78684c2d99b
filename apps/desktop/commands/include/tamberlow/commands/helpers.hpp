#pragma once

// Routines the commands of several areas share.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamberlow/common/blocking_pool.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/composer/secrets.hpp"
#include "tamberlow/interceptor/rules.hpp"
#include "tamberlow/shared_types/error.hpp"
#include "tamberlow/traffic_model/composer.hpp"
#include "tamberlow/traffic_model/exchange.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::commands {

// One incoming variable of a composer environment being saved.
struct ComposerEnvironmentVariableInput {
  std::optional<std::string> id;  // an existing variable's id; none for a new one
  std::string key;
  std::optional<std::string> value;
  bool is_secret = false;

  friend bool operator==(const ComposerEnvironmentVariableInput&,
                         const ComposerEnvironmentVariableInput&) = default;
};

inline constexpr auto json_record(common::json::Tag<ComposerEnvironmentVariableInput>) {
  namespace j = common::json;
  using R = ComposerEnvironmentVariableInput;
  return j::record<R>("ComposerEnvironmentVariableInput", j::optional("id", &R::id),
                      j::required("key", &R::key), j::optional("value", &R::value),
                      j::required("isSecret", &R::is_secret));
}

// The `variables` member of a saved environment: an array of objects or of four-element arrays.
// The first failing element ends the reading.
std::expected<std::vector<ComposerEnvironmentVariableInput>, common::json::JsonError>
deserialize_environment_variable_inputs(const common::json::Value& value,
                                        common::json::ReadContext& cx);

// The environment record, unchanged, with one view per stored variable in the store's order (key,
// then id): a plain variable's value, with hasValue when it is not empty; for a secret variable
// no value, and hasValue when the secret store holds an item for it (a failing store counts as
// none). A storage failure is its command error. Blocks on the store and the secret store.
std::expected<traffic_model::EnvironmentWithVariables, shared_types::CommandError>
list_environment_variable_views(const traffic_storage::Storage& storage,
                                composer::SecretStore& secrets,
                                traffic_model::ComposerEnvironment environment);

// Stable insertion sorts of (key, position) pairs, the lookup tables of an environment save: by
// the UUID's 16 bytes, most significant first, and by the key's bytes, a text before any longer
// text it begins.
void insertion_sort_by_uuid(std::vector<std::pair<common::Uuid, std::size_t>>& entries);
void insertion_sort_by_text(std::vector<std::pair<std::string, std::size_t>>& entries);

// The string member `name` of an object, unchanged; else "{name} is required".
std::expected<std::string, std::string> required_string_arg(const nlohmann::ordered_json& arguments,
                                                            std::string_view name);

// An exchange with the captured body of one side: none when that side has no stored body (no
// response, or a metadata-only capture).
struct ExchangeWithBody {
  traffic_model::TrafficExchange exchange;
  std::optional<std::vector<std::uint8_t>> body;
};

// Loads the exchange and reads the side's body with the store's size, digest and zstd rules. A
// missing exchange or body, or a body that fails its checks, is the storage command error
// ("not found: exchange {id} was not found", "storage error: body {id} failed its integrity
// check", ...). Blocks: run it on a blocking pool, or use the awaitable form.
std::expected<ExchangeWithBody, shared_types::CommandError> load_exchange_with_bodies(
    const traffic_storage::Storage& storage, const common::Uuid& exchange_id,
    traffic_model::BodyKind side);
boost::asio::awaitable<std::expected<ExchangeWithBody, shared_types::CommandError>>
load_exchange_with_bodies(common::BlockingPool& blocking, traffic_storage::Storage storage,
                          common::Uuid exchange_id, traffic_model::BodyKind side);

// The composer request that replays a captured exchange, built from the exchange and its stored
// request body: {invalid_argument, "invalid exchange id"} for an id that is no UUID, else the
// storage command errors of load_exchange_with_bodies. Only reads.
boost::asio::awaitable<std::expected<traffic_model::ComposerRequest, shared_types::CommandError>>
load_replay_request(common::BlockingPool& blocking, traffic_storage::Storage storage,
                    std::string exchange_id);

// {"dataBase64","byteLength"}: the bytes in padded standard base64, written into the answer
// text directly.
std::string base64_payload_json(std::span<const std::uint8_t> bytes);

// A UUID in any standard text form, or {invalid_argument, `message`}.
std::expected<common::Uuid, shared_types::CommandError> parse_id(std::string_view text,
                                                                 std::string_view message);

// The rule as it is stored: name trimmed; host pattern trimmed, stripped of trailing dots and
// ASCII-lower-cased; path prefix trimmed and method trimmed and ASCII-upper-cased, each absent
// when nothing is left. Then validated: {invalid_argument, "invalid interceptor rule: ..."}.
std::expected<interceptor::InterceptorRule, shared_types::CommandError> normalize_interceptor_rule(
    interceptor::InterceptorRule rule);

}  // namespace tamberlow::commands
