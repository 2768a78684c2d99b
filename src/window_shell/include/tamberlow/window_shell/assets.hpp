#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tamberlow::window_shell {

enum class AssetKind { Html, JavaScript, Css, Png, Woff2, Svg };

// One built interface file, stored brotli-compressed. `script_hashes` holds, for a page, the
// CSP sources ('sha256-...') of its inline scripts.
struct EmbeddedAsset {
  std::string_view path;
  AssetKind kind;
  std::span<const std::uint8_t> compressed;
  std::span<const std::string_view> script_hashes;
};

struct AssetTable {
  std::span<const EmbeddedAsset> entries;

  // The entry of exactly this path, or null.
  const EmbeddedAsset* find(std::string_view path) const;
};

std::string_view content_type(AssetKind kind);

// A file as the interface's scheme answers it.
struct ServedFile {
  std::string content_type;
  std::string body;
  // Set on pages: the security policy extended by the page's script hashes.
  std::string content_security_policy;
};

enum class ServeError { NotFound, Corrupt };

// `path` is the request's path ("/" means "/index.html"). A path that is not in the table is
// NotFound, never another file.
std::expected<ServedFile, ServeError> serve_asset(const AssetTable& table, std::string_view path,
                                                  bool development);

}  // namespace tamberlow::window_shell
