#include <limits>

#include "tamberlow/common/text.hpp"
#include "tamberlow/mcp_server/stdio.hpp"

namespace tamberlow::mcp_server::stdio {

namespace {

const Json* member(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(name);
  return it == arguments.end() ? nullptr : &*it;
}

// Integers as the reader gives them: unsigned when not negative, signed when negative; values
// built in code may hold a non-negative signed integer.
std::optional<std::uint64_t> unsigned_integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto signed_value = value->get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> argument_string(const Json& arguments, std::string_view name) {
  const Json* value = member(arguments, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view trimmed =
      common::trim_unicode_whitespace(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::uint32_t> argument_u32(const Json& arguments, std::string_view name) {
  const auto value = unsigned_integer(member(arguments, name));
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint64_t> argument_u64(const Json& arguments, std::string_view name) {
  return unsigned_integer(member(arguments, name));
}

std::expected<std::optional<common::Uuid>, std::string> optional_uuid(const Json& arguments,
                                                                      std::string_view name) {
  const Json* value = member(arguments, name);
  if (value == nullptr || value->is_null()) return std::optional<common::Uuid>{};
  if (!value->is_string()) return std::unexpected(std::string(name) + " must be a UUID string");
  auto parsed = common::Uuid::parse(value->get_ref<const std::string&>());
  if (!parsed) return std::unexpected(std::string(name) + " must be a valid UUID");
  return std::optional<common::Uuid>{*parsed};
}

std::expected<common::Uuid, std::string> required_uuid(const Json& arguments,
                                                       std::string_view name) {
  auto value = optional_uuid(arguments, name);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(std::string(name) + " is required");
  return **value;
}

}  // namespace tamberlow::mcp_server::stdio
