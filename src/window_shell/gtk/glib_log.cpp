#include "tamberlow/window_shell/glib_log.hpp"

#include <glib.h>

#include <atomic>
#include <string_view>

namespace tamberlow::window_shell {
namespace {

namespace log = common::log;

std::atomic<bool> installed{false};
std::atomic<int> forward_from{static_cast<int>(log::Level::Error)};

log::Level level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

GLogWriterOutput forward(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  const log::Level level = level_of(flags);
  if (static_cast<int>(level) < forward_from.load(std::memory_order_relaxed)) {
    return G_LOG_WRITER_HANDLED;
  }
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    // A length of -1 marks a NUL-terminated text.
    const auto* text = static_cast<const char*>(fields[i].value);
    if (text == nullptr) continue;
    const std::string_view value =
        fields[i].length < 0 ? std::string_view(text)
                             : std::string_view(text, static_cast<size_t>(fields[i].length));
    if (key == "GLIB_DOMAIN") {
      domain = value;
    } else if (key == "MESSAGE") {
      message = value;
    }
  }
  if (log::enabled(level, domain)) log::emit(level, domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::expected<void, std::string> install_glib_log_bridge(log::Level most_verbose) {
  if (installed.exchange(true)) return std::unexpected("the GLib log bridge is already installed");
  forward_from.store(static_cast<int>(most_verbose), std::memory_order_relaxed);
  g_log_set_writer_func(forward, nullptr, nullptr);
  return {};
}

}  // namespace tamberlow::window_shell
