#pragma once

#include <expected>
#include <string>

#include "tamberlow/common/log.hpp"

namespace tamberlow::window_shell {

// GTK, GLib, libsoup and WebKit log through GLib's structured writer: this installs a writer that
// forwards their records, up to `most_verbose`, into the process's log as events whose target is
// the GLib log domain. Once per process: GLib aborts on a second writer, so a second call is
// refused here first.
std::expected<void, std::string> install_glib_log_bridge(common::log::Level most_verbose);

}  // namespace tamberlow::window_shell
