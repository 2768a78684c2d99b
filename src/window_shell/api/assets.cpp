#include "tamberlow/window_shell/assets.hpp"

#include <brotli/decode.h>

#include "tamberlow/window_shell/config.hpp"

namespace tamberlow::window_shell {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  for (const auto& entry : entries) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

std::string_view content_type(AssetKind kind) {
  switch (kind) {
    case AssetKind::Html:
      return "text/html; charset=utf-8";
    case AssetKind::JavaScript:
      return "text/javascript; charset=utf-8";
    case AssetKind::Css:
      return "text/css; charset=utf-8";
    case AssetKind::Png:
      return "image/png";
    case AssetKind::Woff2:
      return "font/woff2";
    case AssetKind::Svg:
      return "image/svg+xml";
  }
  return "application/octet-stream";
}

namespace {

bool decompress(std::span<const std::uint8_t> in, std::string& out) {
  auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return false;
  size_t available_in = in.size();
  const uint8_t* next_in = in.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  char buffer[64 * 1024];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t available_out = sizeof buffer;
    auto* next_out = reinterpret_cast<uint8_t*>(buffer);
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(buffer, sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  return result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
}

}  // namespace

std::expected<ServedFile, ServeError> serve_asset(const AssetTable& table, std::string_view path,
                                                  bool development) {
  if (path.empty() || path == "/") path = "/index.html";
  const auto* entry = table.find(path);
  if (!entry) return std::unexpected(ServeError::NotFound);
  ServedFile file;
  file.content_type = content_type(entry->kind);
  if (!decompress(entry->compressed, file.body)) return std::unexpected(ServeError::Corrupt);
  if (entry->kind == AssetKind::Html) {
    file.content_security_policy = content_security_policy(entry->script_hashes, development);
  }
  return file;
}

}  // namespace tamberlow::window_shell
