#pragma once

// The HAR commands: import a document into a new session, export a session or one exchange.

#include <cstdint>

#include "tamberlow/ipc/registry.hpp"

namespace tamberlow::commands {

// The largest HAR text an export answers; past it the export stops with an error.
inline constexpr std::uint64_t kHarExportLimitBytes = 256ull * 1024 * 1024;

// Lowers the export limit while it lives, for tests.
class ScopedHarExportLimit {
 public:
  explicit ScopedHarExportLimit(std::uint64_t bytes);
  ~ScopedHarExportLimit();
  ScopedHarExportLimit(const ScopedHarExportLimit&) = delete;
  ScopedHarExportLimit& operator=(const ScopedHarExportLimit&) = delete;

 private:
  std::uint64_t previous_;
};

}  // namespace tamberlow::commands
