#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/window_shell/access.hpp"
#include "tamberlow/window_shell/assets.hpp"

namespace tamberlow::window_shell {

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool centered = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorated = true;
  bool light_appearance = true;
  // Files dragged onto the window reach the page as drag-and-drop events.
  bool accepts_dropped_files = true;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  // The base64 text of the two-line public-key file; a deployment setting.
  std::string public_key;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  UpdaterConfig updater;
  // The 32 x 32 RGBA default window icon (4,096 bytes).
  std::span<const unsigned char> icon_rgba;
  AccessTable access;
  AssetTable assets;
};

// Everything the shell is built from, constructed once at start-up from the embedded files.
AppConfig generate_config(const AssetTable& assets);

inline constexpr int kIconSize = 32;
// The default window icon as built into the shell library.
std::span<const unsigned char> default_icon_rgba();

// The served policy, directive by directive; `script_hashes` extend script-src. The development
// form is the looser one used when the page comes from the development server.
std::string content_security_policy(std::span<const std::string_view> script_hashes,
                                    bool development);

}  // namespace tamberlow::window_shell
