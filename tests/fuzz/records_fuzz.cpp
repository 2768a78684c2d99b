// Every stored record's reader on arbitrary text: the settings, the composer's records, the
// breakpoint, interceptor and script records, the system proxy and device state files, saved
// filters, the update manifest and the assistant's settings. The first byte picks the record.
// A text either reads or is refused with a message; what reads writes back to a text that reads
// the same, and the streaming reader, which skips unknown members without building them, reads
// it to the same record.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "tamberlow/ai_debugger/settings.hpp"
#include "tamberlow/breakpoints/records.hpp"
#include "tamberlow/capture_devices/state_file.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/interceptor/rules.hpp"
#include "tamberlow/platform/proxy_model.hpp"
#include "tamberlow/scripting/script.hpp"
#include "tamberlow/shared_types/settings.hpp"
#include "tamberlow/system_proxy/state_file.hpp"
#include "tamberlow/traffic_model/composer.hpp"
#include "tamberlow/traffic_storage/saved_filters.hpp"
#include "tamberlow/updater/manifest.hpp"

namespace {

namespace json = tamberlow::common::json;

using tamberlow::fuzz::require;

// Whether the writer's text of the record reads back. An f32 member beyond its range reads as
// infinity, which the writer writes as null.
template <class T>
bool writes_back(const T&) {
  return true;
}
template <>
bool writes_back(const tamberlow::shared_types::AppSettings& settings) {
  return std::isfinite(settings.network.packet_loss_percent);
}

template <class T>
void check(std::string_view text) {
  const auto record = json::from_text<T>(text);
  const auto streamed = json::from_text_streaming<T>(text);
  if (!record) {
    require(!record.error().message().empty());
    if (!streamed) require(!streamed.error().message().empty());
    return;
  }
  const std::string written = json::to_text(*record);
  require(streamed && json::to_text(*streamed) == written);
  if (!writes_back(*record)) return;
  const auto again = json::from_text<T>(written);
  require(again && json::to_text(*again) == written);
  const auto pretty = json::from_text<T>(json::to_pretty_text(*record));
  require(pretty && json::to_text(*pretty) == written);
}

using Check = void (*)(std::string_view);

constexpr Check kChecks[] = {
    check<tamberlow::shared_types::AppSettings>,
    check<tamberlow::traffic_model::ComposerRequest>,
    check<tamberlow::traffic_model::SavedRequest>,
    check<tamberlow::traffic_model::EnvironmentWithVariables>,
    check<tamberlow::breakpoints::BreakpointRule>,
    check<tamberlow::breakpoints::PausedBreakpoint>,
    check<tamberlow::breakpoints::BreakpointDecision>,
    check<tamberlow::interceptor::InterceptorRule>,
    check<tamberlow::scripting::UserScript>,
    check<tamberlow::platform::SystemProxyConfiguration>,
    check<tamberlow::capture_devices::DeviceSetupState>,
    check<tamberlow::system_proxy::OwnershipState>,
    check<tamberlow::traffic_storage::SavedTrafficFilterSet>,
    check<tamberlow::traffic_storage::SavedFilter>,
    check<tamberlow::updater::Manifest>,
    check<tamberlow::ai_debugger::AiSettings>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.empty()) return 0;
  const auto which = static_cast<unsigned char>(text.front()) % std::size(kChecks);
  text.remove_prefix(1);
  kChecks[which](text);
  return 0;
}
