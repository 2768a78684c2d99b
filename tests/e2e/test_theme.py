"""The colour theme in the real window: a fresh data root opens dark, and the saved theme
switches the palette at once, without a reload."""

import unittest

from traffic_harness import TrafficCase

# The background token of each palette, as the computed style gives it.
BACKGROUND = {"dark": "rgb(20, 23, 28)", "light": "rgb(246, 247, 249)"}

PALETTE = """const root = document.documentElement;
return { theme: root.dataset.theme, background: getComputedStyle(root).backgroundColor,
         systemDark: matchMedia('(prefers-color-scheme: dark)').matches };"""


class ThemeTest(TrafficCase):
    def palette(self):
        return self.js(PALETTE)

    def save_theme(self, theme):
        # The whole record, so that only the theme changes.
        settings = self.invoke_ok("get_bootstrap")["settings"]
        settings["general"]["theme"] = theme
        self.invoke_ok("save_settings", {"settings": settings})

    def test_1_a_fresh_data_root_opens_dark(self):
        self.session.wait_for("document.querySelector('.traffic-proxy-state')")
        shown = self.palette()
        self.assertEqual((shown["theme"], shown["background"]), ("dark", BACKGROUND["dark"]))

    def test_2_system_and_light_switch_the_palette_without_a_reload(self):
        self.js("window.notReloaded = true;")
        for theme in ("system", "light", "dark"):
            with self.subTest(theme):
                self.save_theme(theme)
                expected = theme
                if theme == "system":
                    expected = "dark" if self.palette()["systemDark"] else "light"
                self.session.wait_for(
                    f"document.documentElement.dataset.theme === {expected!r} && "
                    "getComputedStyle(document.documentElement).backgroundColor === "
                    f"{BACKGROUND[expected]!r}")
        self.assertTrue(self.js("return window.notReloaded === true"))

    def test_3_the_saved_theme_applies_at_load(self):
        self.save_theme("light")
        self.session.command("POST", "/refresh", {})
        self.session.wait_for("window.tamberlow && document.documentElement.dataset.theme === 'light'",
                              timeout=30)
        self.assertEqual(self.palette()["background"], BACKGROUND["light"])
        self.save_theme("dark")


if __name__ == "__main__":
    unittest.main()
