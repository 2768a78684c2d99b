#include "tamberlow/updater/manifest.hpp"

namespace tamberlow::updater {
namespace {

std::unexpected<std::string> invalid(std::string_view reason) {
  return std::unexpected("invalid update manifest: " + std::string(reason));
}

}  // namespace

std::expected<std::optional<Offer>, std::string> read_offer(std::string_view manifest_text,
                                                            const Version& running) {
  auto manifest = common::json::from_text<Manifest>(manifest_text);
  if (!manifest) return invalid(manifest.error().message());
  auto version = Version::parse(manifest->version);
  if (!version) return invalid("version " + manifest->version + ": " + version.error());
  std::optional<std::string> date;
  if (manifest->date) {
    auto text = release_date_text(*manifest->date);
    if (!text) return invalid("date " + *manifest->date + ": " + text.error());
    date = std::move(*text);
  }
  if (!is_offered(running, *version)) return std::nullopt;
  const auto archive = manifest->archives.find(std::string(kPlatform));
  if (archive == manifest->archives.end()) return std::nullopt;
  return Offer{
      .version = std::move(manifest->version),
      .date = std::move(date),
      .notes = std::move(manifest->notes),
      .archive = archive->second,
  };
}

}  // namespace tamberlow::updater
