#pragma once

#include <string_view>

namespace tamberlow::window_shell {

// The shell's own page script, added at document start of every frame: the `__shell` object
// the interface's IPC client sits on. Being a user script, it runs under the page's policy
// without a hash.
extern const std::string_view kPageGlue;

}  // namespace tamberlow::window_shell
