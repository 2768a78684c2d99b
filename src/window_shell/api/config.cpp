#include "tamberlow/window_shell/config.hpp"

#include <array>
#include <string>

#include "tamberlow/common/version.hpp"

namespace tamberlow::window_shell {

namespace {

// A teal disc on transparent ground with a light ring, computed at compile time so the icon
// needs no file at run time.
constexpr std::array<unsigned char, kIconSize * kIconSize * 4> make_icon() {
  std::array<unsigned char, kIconSize * kIconSize * 4> px{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const int dx = 2 * x + 1 - kIconSize;
      const int dy = 2 * y + 1 - kIconSize;
      const int d2 = dx * dx + dy * dy;
      unsigned char* p = &px[static_cast<size_t>((y * kIconSize + x) * 4)];
      if (d2 > 30 * 30) continue;
      const bool ring = d2 > 22 * 22 && d2 <= 26 * 26;
      p[0] = ring ? 0xe8 : 0x14;
      p[1] = ring ? 0xf4 : 0x8c;
      p[2] = ring ? 0xf2 : 0x86;
      p[3] = 0xff;
    }
  }
  return px;
}

constexpr auto kIcon = make_icon();

}  // namespace

std::span<const unsigned char> default_icon_rgba() {
  return kIcon;
}

std::string content_security_policy(std::span<const std::string_view> script_hashes,
                                    bool development) {
  std::string script_src = development ? "'self' 'unsafe-inline'" : "'self'";
  for (auto hash : script_hashes) {
    script_src += ' ';
    script_src += hash;
  }
  // connect-src names only the ipc: scheme: the shell opens no HTTP endpoint, and a loopback
  // origin here would let the page reach whatever else listens on that port.
  std::string policy = "default-src 'self'; script-src " + script_src +
                       "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
                       "font-src 'self' data:; connect-src ipc:";
  if (development) policy += " http://127.0.0.1:1420 ws://127.0.0.1:1420";
  policy += "; object-src 'none'; base-uri 'self'; form-action 'self'";
  if (!development) policy += "; frame-ancestors 'none'";
  return policy;
}

AppConfig generate_config(const AssetTable& assets) {
  AppConfig config;
  config.product_name = std::string(common::kProductName);
  config.version = std::string(common::version());
  config.identifier = "com.oxbrindle.tamberlow";
  config.window = WindowConfig{
      .label = "main",
      .url = "tamberlow://app/index.html",
      .title = config.product_name,
      .width = 1440,
      .height = 900,
      .min_width = 1080,
      .min_height = 680,
  };
  config.updater.endpoints = {std::string(common::update_endpoint())};
  config.updater.public_key = std::string(common::update_public_key());
  config.icon_rgba = default_icon_rgba();
  config.access = main_window_access();
  config.assets = assets;
  return config;
}

}  // namespace tamberlow::window_shell
