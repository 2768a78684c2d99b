#include "tamberlow/common/json.hpp"

#include <gtest/gtest.h>

namespace demo {
enum class Color { Red, Green };
struct Label {
  std::string label;
  bool operator==(const Label&) const = default;
};
struct Item {
  std::string name;
  std::optional<std::uint16_t> port;
  bool enabled = true;
  Label tag;
  std::vector<Label> tags;
  Color color = Color::Red;
  bool operator==(const Item&) const = default;
};
inline constexpr auto json_enum(tamberlow::common::json::Tag<Color>) {
  namespace j = tamberlow::common::json;
  return j::enumeration("Color", j::unit(Color::Red, "red"), j::unit(Color::Green, "green"));
}
inline constexpr auto json_record(tamberlow::common::json::Tag<Label>) {
  namespace j = tamberlow::common::json;
  return j::record<Label>("Label", j::required("label", &Label::label));
}
inline constexpr auto json_record(tamberlow::common::json::Tag<Item>) {
  namespace j = tamberlow::common::json;
  return j::record<Item>("Item", j::required("name", &Item::name), j::optional("port", &Item::port),
                         j::defaulted("enabled", &Item::enabled), j::required("tag", &Item::tag),
                         j::defaulted("tags", &Item::tags), j::required("color", &Item::color));
}
}  // namespace demo

namespace j = tamberlow::common::json;

TEST(Json, Smoke) {
  auto a = j::from_text<demo::Item>(R"({"name":"x","tag":{"label":"t"},"color":"green"})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(
      j::to_text(*a),
      R"({"name":"x","port":null,"enabled":true,"tag":{"label":"t"},"tags":[],"color":"green"})");
}
