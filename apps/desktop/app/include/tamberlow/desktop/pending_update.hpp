#pragma once

namespace tamberlow::desktop {

// The slot of a downloaded update waiting to be installed, registered empty before the window
// exists. The update check and its download fill it once the updater is built.
struct PendingUpdate {};

}  // namespace tamberlow::desktop
