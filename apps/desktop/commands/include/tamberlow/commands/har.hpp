#pragma once

// The HAR commands: import a document into a new session, export a session or one exchange.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/common/uuid.hpp"
#include "tamberlow/composer/har.hpp"
#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/shared_types/error.hpp"
#include "tamberlow/traffic_storage/session.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::commands {

// The largest HAR text an export answers; past it the export stops with an error.
inline constexpr std::uint64_t kHarExportLimitBytes = 256ull * 1024 * 1024;

// A bound on the bytes of stored bodies that one export reads in all, with the message of the
// invalid_argument error that stops the export once they pass it.
struct HarBodyBudget {
  std::uint64_t max_bytes;
  std::string_view message;
};

// Loads the exchanges one at a time with their stored bodies, in the order given, and writes them
// as one HAR document into `sink`. The first storage error ends it; past `max_bytes` it stops
// with "HAR document exceeds the 256 MiB limit; export fewer exchanges" (invalid_argument), and
// once the bodies read pass the budget, with the budget's message. Blocks: run it on a blocking
// pool.
std::expected<void, shared_types::CommandError> write_exchanges_har(
    const traffic_storage::Storage& storage, std::span<const common::Uuid> ids,
    composer::har::HarSink sink, std::optional<std::uint64_t> max_bytes,
    std::optional<HarBodyBudget> bodies = std::nullopt);

struct HarImportOutcome {
  traffic_storage::Session session;
  std::size_t imported = 0;
  std::vector<std::string> warnings;
};

// The import command's work: checks the whole document, then stores its entries in a new session,
// which it closes. Problems of single entries become warnings. Blocks.
std::expected<HarImportOutcome, shared_types::CommandError> import_har_document(
    const traffic_storage::Storage& storage, std::string_view payload);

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
