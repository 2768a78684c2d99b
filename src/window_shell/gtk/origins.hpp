#pragma once

#include <string_view>

namespace tamberlow::window_shell {

inline constexpr std::string_view kAppOrigin = "tamberlow://app";
#ifdef TAMBERLOW_WEB_DEV_SERVER
inline constexpr bool kDevelopment = true;
inline constexpr std::string_view kDevOrigin = "http://127.0.0.1:1420";
// The origin whose pages may call: the development server's in that build only.
inline constexpr std::string_view kPageOrigin = kDevOrigin;
#else
inline constexpr bool kDevelopment = false;
inline constexpr std::string_view kPageOrigin = kAppOrigin;
#endif

inline bool has_origin(std::string_view uri, std::string_view origin) {
  return uri.starts_with(origin) && uri.size() > origin.size() && uri[origin.size()] == '/';
}

inline bool is_app_document(std::string_view uri) {
#ifdef TAMBERLOW_WEB_DEV_SERVER
  if (has_origin(uri, kDevOrigin)) return true;
#endif
  return has_origin(uri, kAppOrigin);
}

// A `blob:` URL that a page of the interface made: the blob's origin is written into it.
inline bool is_page_blob(std::string_view uri) {
  constexpr std::string_view kBlob = "blob:";
  return uri.starts_with(kBlob) && has_origin(uri.substr(kBlob.size()), kPageOrigin);
}

}  // namespace tamberlow::window_shell
