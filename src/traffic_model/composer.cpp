#include "tamberlow/traffic_model/composer.hpp"

#include <array>
#include <type_traits>
#include <utility>

namespace tamberlow::common::json {
namespace {

using traffic_model::ComposerAuth;

// In the order of the variants.
constexpr std::array<std::string_view, 4> kAuthTags = {"none", "basic", "bearer", "apiKey"};
static_assert(std::variant_size_v<decltype(ComposerAuth::value)> == kAuthTags.size());

std::expected<std::size_t, JsonError> read_auth_tag(const Value& tag, ReadContext& cx) {
  if (tag.kind() != Kind::String)
    return std::unexpected(cx.invalid_type(tag, "variant identifier"));
  for (std::size_t i = 0; i < kAuthTags.size(); ++i) {
    if (kAuthTags[i] == tag.as_string()) return i;
  }
  return std::unexpected(cx.unknown_variant(tag, tag.as_string(), kAuthTags));
}

// `members` is the object (its "type" skipped) or the array of the elements after the tag.
template <class A>
Status read_auth_variant(const Value& members, ComposerAuth& out, ReadContext& cx) {
  A variant{};
  constexpr auto desc = json_record(Tag<A>{});
  Status st = members.kind() == Kind::Array
                  ? detail::read_record_fields_array(members, variant, desc, cx)
                  : detail::read_record_fields_object(members, variant, desc, cx, "type");
  if (st) out.value = std::move(variant);
  return st;
}

Status read_auth_members(std::size_t tag, const Value& members, ComposerAuth& out,
                         ReadContext& cx) {
  switch (tag) {
    case 0:
      return read_auth_variant<ComposerAuth::None>(members, out, cx);
    case 1:
      return read_auth_variant<ComposerAuth::Basic>(members, out, cx);
    case 2:
      return read_auth_variant<ComposerAuth::Bearer>(members, out, cx);
    default:
      return read_auth_variant<ComposerAuth::ApiKey>(members, out, cx);
  }
}

}  // namespace

Status Codec<ComposerAuth>::read(const Value& v, ComposerAuth& out, ReadContext& cx) {
  if (v.kind() == Kind::Object) {
    // The tag is checked where it stands, so a bad tag is reported before any later member.
    std::optional<std::size_t> tag;
    for (const Member& m : v.members()) {
      if (m.key != "type") continue;
      if (tag) return std::unexpected(cx.duplicate_field(m, "type"));
      auto found = read_auth_tag(m.value, cx);
      if (!found) return std::unexpected(std::move(found.error()));
      tag = *found;
    }
    if (!tag) return std::unexpected(cx.missing_field(v, "type"));
    return read_auth_members(*tag, v, out, cx);
  }
  if (v.kind() == Kind::Array) {
    const auto& items = v.items();
    if (items.empty()) return std::unexpected(cx.missing_field(v, "type"));
    auto tag = read_auth_tag(items.front(), cx);
    if (!tag) return std::unexpected(std::move(tag.error()));
    // The variant's members alone, placed where the whole array stands for length messages.
    Value rest = Value::make_array(std::vector<Value>(items.begin() + 1, items.end()));
    rest.at_range(v.begin_offset(), v.end_offset());
    return read_auth_members(*tag, rest, out, cx);
  }
  return std::unexpected(cx.invalid_type(v, "internally tagged enum ComposerAuth"));
}

void Codec<ComposerAuth>::write(Writer& w, const ComposerAuth& auth) {
  w.begin_object();
  w.key("type");
  w.string(kAuthTags[auth.value.index()]);
  std::visit(
      [&](const auto& variant) {
        using A = std::decay_t<decltype(variant)>;
        detail::write_record_fields(w, variant, json_record(Tag<A>{}));
      },
      auth.value);
  w.end_object();
}

}  // namespace tamberlow::common::json

namespace tamberlow::traffic_model {

namespace j = common::json;

std::expected<ComposerRequest, JsonError> composer_request_from_json(std::string_view text) {
  return j::from_text<ComposerRequest>(text);
}
std::expected<ComposerRequest, JsonError> composer_request_from_value(
    const nlohmann::ordered_json& value) {
  return j::from_value<ComposerRequest>(value);
}
std::expected<ComposerAuth, JsonError> composer_auth_from_json(std::string_view text) {
  return j::from_text<ComposerAuth>(text);
}
std::expected<ComposerAuth, JsonError> composer_auth_from_value(
    const nlohmann::ordered_json& value) {
  return j::from_value<ComposerAuth>(value);
}
std::expected<Collection, JsonError> collection_from_json(std::string_view text) {
  return j::from_text<Collection>(text);
}
std::expected<Collection, JsonError> collection_from_value(const nlohmann::ordered_json& value) {
  return j::from_value<Collection>(value);
}
std::expected<SavedRequest, JsonError> saved_request_from_json(std::string_view text) {
  return j::from_text<SavedRequest>(text);
}
std::expected<SavedRequest, JsonError> saved_request_from_value(
    const nlohmann::ordered_json& value) {
  return j::from_value<SavedRequest>(value);
}

}  // namespace tamberlow::traffic_model
