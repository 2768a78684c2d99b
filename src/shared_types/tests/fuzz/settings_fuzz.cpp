// The strict JSON reader and the settings reader on arbitrary text. A text either reads or is
// refused with a message; what reads writes back to a text that reads the same. The entry point
// is libFuzzer's; tests/fuzz/fuzz_driver.cpp runs it in the sanitizer build.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/shared_types/settings.hpp"

namespace {

namespace json = tamberlow::common::json;
namespace types = tamberlow::shared_types;

using tamberlow::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto tree = json::parse(text);
  const auto dynamic = json::parse_dynamic(text);
  // Both readers use one grammar.
  require(tree.has_value() == dynamic.has_value());
  if (!tree) require(!tree.error().message().empty());
  if (dynamic) {
    const auto written = json::write_dynamic(*dynamic);
    const auto again = json::parse_dynamic(written);
    require(again && *again == *dynamic);
    require(json::write_dynamic(*again) == written);
    const auto pretty = json::parse_dynamic(json::write_pretty_sorted(*dynamic));
    require(pretty.has_value());
  }

  const auto settings = types::app_settings_from_json(text);
  if (!settings) {
    require(!settings.error().message().empty());
    return 0;
  }
  // A packet loss beyond the f32 range reads as infinity, as the number's f32 conversion gives
  // it; validation refuses it, and the writer writes it as null, which does not read back.
  if (!std::isfinite(settings->network.packet_loss_percent)) {
    require(!settings->validate());
    return 0;
  }
  const auto written = types::serialize_app_settings(*settings);
  const auto again = types::app_settings_from_json(written);
  require(again && *again == *settings);
  require(types::serialize_app_settings(*again) == written);
  return 0;
}
