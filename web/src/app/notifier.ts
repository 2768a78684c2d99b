// The application's notifier: `await notifier.notify({ title, body, screen })` shows a desktop
// notification unless `general.notifications` is off.

import { createNotifier, type Notifier } from "./notify";
import { navigate } from "./route";
import type { AppStore } from "./store";

// The setting is the app store's; before the settings arrive (or in a shell without them) it
// has its default, on.
export function createAppNotifier(store: AppStore): Notifier {
  return createNotifier({
    enabled: () => store.settings.value?.general.notifications ?? true,
    navigate,
  });
}
