#include "tamberlow/commands/helpers.hpp"

#include <fmt/format.h>

#include "tamberlow/commands/errors.hpp"
#include "tamberlow/common/encoding.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/composer/curl.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"

namespace tamberlow::commands {

std::expected<std::vector<ComposerEnvironmentVariableInput>, common::json::JsonError>
deserialize_environment_variable_inputs(const common::json::Value& value,
                                        common::json::ReadContext& cx) {
  std::vector<ComposerEnvironmentVariableInput> out;
  if (auto st = common::json::read(value, out, cx); !st) return std::unexpected(st.error());
  return out;
}

std::expected<traffic_model::EnvironmentWithVariables, shared_types::CommandError>
list_environment_variable_views(const traffic_storage::Storage& storage,
                                composer::SecretStore& secrets,
                                traffic_model::ComposerEnvironment environment) {
  auto rows = storage.list_environment_variables(environment.id);
  if (!rows) return std::unexpected(map_storage(rows.error()));
  traffic_model::EnvironmentWithVariables out{std::move(environment), {}};
  out.variables.reserve(rows->size());
  for (auto& row : *rows) {
    traffic_model::EnvironmentVariableView view{
        row.id, row.environment_id, row.key, std::nullopt, row.is_secret, false, row.created_at};
    if (row.is_secret) {
      view.has_value = composer::has_secret(secrets, row.id);
    } else {
      view.has_value = !row.value.empty();
      view.value = std::move(row.value);
    }
    out.variables.push_back(std::move(view));
  }
  return out;
}

namespace {

template <class Key>
void insertion_sort(std::vector<std::pair<Key, std::size_t>>& entries) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    auto entry = std::move(entries[i]);
    std::size_t j = i;
    // Strictly less moves it: equal keys keep their order.
    for (; j > 0 && entry.first < entries[j - 1].first; --j) entries[j] = std::move(entries[j - 1]);
    entries[j] = std::move(entry);
  }
}

}  // namespace

void insertion_sort_by_uuid(std::vector<std::pair<common::Uuid, std::size_t>>& entries) {
  insertion_sort(entries);
}

void insertion_sort_by_text(std::vector<std::pair<std::string, std::size_t>>& entries) {
  // std::string orders by unsigned bytes (char_traits<char>::compare is memcmp), a prefix first.
  insertion_sort(entries);
}

std::expected<std::string, std::string> required_string_arg(const nlohmann::ordered_json& arguments,
                                                            std::string_view name) {
  if (arguments.is_object()) {
    auto it = arguments.find(name);
    if (it != arguments.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected(fmt::format("{} is required", name));
}

std::expected<ExchangeWithBody, shared_types::CommandError> load_exchange_with_bodies(
    const traffic_storage::Storage& storage, const common::Uuid& exchange_id,
    traffic_model::BodyKind side) {
  auto exchange = storage.get_exchange(exchange_id);
  if (!exchange) return std::unexpected(map_storage(exchange.error()));
  ExchangeWithBody out{std::move(*exchange), std::nullopt};
  const std::optional<traffic_model::BodyReference>* reference = nullptr;
  if (side == traffic_model::BodyKind::Request) {
    reference = &out.exchange.request.body;
  } else if (out.exchange.response) {
    reference = &out.exchange.response->body;
  }
  if (reference == nullptr || !*reference) return out;
  auto bytes = traffic_storage::read_body(storage, (*reference)->id);
  if (!bytes) return std::unexpected(map_storage(bytes.error()));
  out.body = std::move(*bytes);
  return out;
}

boost::asio::awaitable<std::expected<ExchangeWithBody, shared_types::CommandError>>
load_exchange_with_bodies(common::BlockingPool& blocking, traffic_storage::Storage storage,
                          common::Uuid exchange_id, traffic_model::BodyKind side) {
  auto work = [storage = std::move(storage), exchange_id, side] {
    return load_exchange_with_bodies(storage, exchange_id, side);
  };
  co_return co_await blocking.run(std::move(work));
}

boost::asio::awaitable<std::expected<traffic_model::ComposerRequest, shared_types::CommandError>>
load_replay_request(common::BlockingPool& blocking, traffic_storage::Storage storage,
                    std::string exchange_id) {
  auto id = parse_id(exchange_id, "invalid exchange id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto loaded = co_await load_exchange_with_bodies(blocking, std::move(storage), *id,
                                                   traffic_model::BodyKind::Request);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return composer::curl::request_from_exchange(loaded->exchange, loaded->body);
}

std::string base64_payload_json(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kOpen = R"({"dataBase64":")";
  constexpr std::string_view kLength = R"(","byteLength":)";
  std::string out;
  out.reserve(kOpen.size() + (bytes.size() + 2) / 3 * 4 + kLength.size() + 21);
  out += kOpen;
  common::base64_encode_append(
      out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  out += kLength;
  out += std::to_string(bytes.size());
  out += '}';
  return out;
}

std::expected<common::Uuid, shared_types::CommandError> parse_id(std::string_view text,
                                                                 std::string_view message) {
  auto id = common::Uuid::parse(text);
  if (!id) return std::unexpected(invalid_argument_error(message));
  return *id;
}

std::expected<interceptor::InterceptorRule, shared_types::CommandError> normalize_interceptor_rule(
    interceptor::InterceptorRule rule) {
  auto trimmed = [](const std::string& text) {
    return std::string(common::trim_unicode_whitespace(text));
  };
  auto present = [](std::string text) -> std::optional<std::string> {
    if (text.empty()) return std::nullopt;
    return text;
  };
  rule.name = trimmed(rule.name);
  std::string pattern = trimmed(rule.host_pattern);
  while (pattern.ends_with('.')) pattern.pop_back();
  rule.host_pattern = common::ascii_lower(pattern);
  if (rule.path_prefix) rule.path_prefix = present(trimmed(*rule.path_prefix));
  if (rule.method) rule.method = uppercase_optional_text(present(trimmed(*rule.method)));
  if (auto valid = rule.validate(); !valid)
    return std::unexpected(invalid_argument_from_message(valid.error().message()));
  return rule;
}

}  // namespace tamberlow::commands
