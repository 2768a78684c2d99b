#pragma once

// Map Local: where a stored path points and how its file becomes a rule's answer.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tamberlow/traffic_rules/rules.hpp"

namespace tamberlow::traffic_rules {

// The largest file served, in bytes (50 MiB).
inline constexpr std::uint64_t kMapLocalLimit = 52'428'800;

// Reads an environment variable; injected so tests choose HOME and USERPROFILE.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
EnvironmentLookup process_environment();

// The absolute path a stored Map Local path names: trimmed, "~/" resolved against HOME (else
// USERPROFILE). Nothing is normalised and the file system is not consulted.
std::expected<std::string, std::string> resolve_path(std::string_view path,
                                                     const EnvironmentLookup& environment);

// The content type of a file by its extension; "application/octet-stream" when none fits.
std::string_view guess_content_type(std::string_view path);

// The local file's answer, or the rule error text. Blocking: run it off the I/O threads. The file
// is opened once and what is read is bounded, so a file growing meanwhile cannot be read past
// `limit`; only tests pass a smaller one.
std::expected<MockPlan, std::string> load_map_local(const MapLocalLoad& load,
                                                    const EnvironmentLookup& environment,
                                                    std::uint64_t limit = kMapLocalLimit);

}  // namespace tamberlow::traffic_rules
