"""The "island-demo" tool with the real binary: its summary on the private display (the overlays'
own geometry, checked against the island's sizes and a screenshot), clicks on the opened island
recorded as actions, and the report without a display."""
import math
import os
import time
import unittest

import xdisplay
from tools import ToolRun, run_tool
from xdisplay import wait_for

MONITOR_W, MONITOR_H = 1920, 1080
MID_X = MONITOR_W // 2
BACKGROUND = 0x3366CC  # a window below the island
BACKGROUND_RGB = (0x33, 0x66, 0xCC)
BRAND = (127, 191, 128)  # the selected display mode, and the raised-hand button
CARD = (24, 24, 24)
STEP = 0.35
CLICK_SECONDS = 8
SHADOW = 6  # the island's shadow below its body
OPENED_FLARE = 19  # the opened body is this much narrower than its top edge on each side


def near(p, rgb, tolerance=12):
    return all(abs(a - b) <= tolerance for a, b in zip(p, rgb))


def differs(p):
    return not near(p, BACKGROUND_RGB, 8)


def rows_after(seconds):
    """Rows in the sample snapshot after the run: 12 steps at once, one per timer beat, a new
    line every fourth step, six kept."""
    steps = 12 + math.floor(seconds / STEP + 1e-9)
    return min(6, (steps - 1) // 4 + 1)


def closed_size(font_scale, lines):
    """The closed island without a notch; `lines` are the strip's line heights at scale 1."""
    s = 0.95 * font_scale
    width = s * 340 if s >= 1 else 340
    return width, sum(lines) * font_scale + 30 + 10


def opened_size(font_scale):
    sc = max(font_scale, 1)
    return max(260, 580 * min(sc, 1.4)), 82 + 330 * min(sc, 1.5) + 14


class NoDisplay(unittest.TestCase):
    def test_without_a_display_the_demo_fails_as_such(self):
        status, report, run = run_tool(self, ["island-demo", "--seconds", "1"], timeout=20,
                                       env={"DISPLAY": ""})
        self.assertEqual(status, 2)
        self.assertEqual(set(report), {"error", "detail"})
        self.assertEqual(report["error"], "no_display")
        self.assertTrue(report["detail"])


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs the private X display")
class IslandDemo(unittest.TestCase):
    def setUp(self):
        self.x = xdisplay.Display()
        self.x.move(MONITOR_W - 100, MONITOR_H - 100)  # away from the island
        self.below = self.x.window(0, 0, MONITOR_W, 700, BACKGROUND)

    def tearDown(self):
        self.x.close()

    def demo(self, *args, seconds=3):
        """Runs the demonstration to its end; its summary."""
        status, report, run = run_tool(
            self, ["island-demo", "--seconds", str(seconds)] + list(args), timeout=seconds + 20)
        self.assertEqual(status, 0, run.stderr())
        self.assertIs(report.get("ok"), True, report)
        return report

    def start(self, *args, seconds):
        run = ToolRun(["island-demo", "--seconds", str(seconds)] + list(args))
        self.addCleanup(run.cleanup)
        return run

    def finish(self, run, seconds):
        self.assertEqual(run.wait(seconds + 20), 0, run.stderr())
        return run.report()

    # -- pixels ----------------------------------------------------------------------------
    def island_box(self):
        """(left, right, bottom) of the opened island on the window: its black body 20 pixels
        below the top, and the lowest row that differs from the window down the middle (the
        shadow included); None when nothing is there."""
        img = self.x.grab(0, 0, MONITOR_W, 700)
        cols = [x for x in range(MONITOR_W) if max(img.at(x, 20)) <= 10]
        if not cols:
            return None
        bottom = 0
        while bottom + 1 < 700 and differs(img.at(MID_X, bottom + 1)):
            bottom += 1
        return min(cols), max(cols) + 1, bottom + 1

    def control_row_y(self):
        """The middle row of the opened island's controls: the first row below the header where
        a card-coloured button shows on the right half."""
        for y in range(34, 90):
            img = self.x.grab(MID_X, y, 300, 1)
            if any(near(img.at(i, 0), CARD, 3) for i in range(img.width)):
                return y + 10
        return None

    def first_brand_x(self, y):
        img = self.x.grab(0, y, MONITOR_W, 1)
        for x in range(img.width):
            if near(img.at(x, 0), BRAND):
                return x
        return None

    def opened_on_screen(self):
        """The island's box once it stands opened (at scale 1) on the screen; None if never."""
        height = opened_size(1)[1]
        found = []

        def opened():
            found[:] = [self.island_box()]
            return found[0] is not None and abs(found[0][2] - SHADOW - height) <= 2
        return found[0] if wait_for(opened, 8.0) else None

    def click_taken(self, x, y, shown):
        """Clicks until the island takes the click instead of the window below: on a busy
        machine its input region follows its opened picture a moment later. Taken once
        `shown()` holds (what the click changes on screen); True then."""
        def taken():
            self.x.click(x, y)
            # The nested desktop passes clicks on later than X itself, and later still when
            # loaded: a click that has not reached the window below may still be on its way.
            return wait_for(shown, 1.0, 0.05)
        return wait_for(taken, 5.0, 0.1)

    # -- tests -----------------------------------------------------------------------------
    def test_closed_island_summary(self):
        s = self.demo()
        self.assertEqual(s["seconds"], 3)
        self.assertIs(s["open"], False)
        self.assertEqual(s["display"], "bilingual")
        self.assertEqual(s["rows"], rows_after(3))
        self.assertEqual(s["screen"], {"width": MONITOR_W, "height": MONITOR_H,
                                       "hasNotch": False, "notchWidth": 0, "notchHeight": 0})
        # The last line ends complete: its source and translation in the strip.
        self.assertEqual(s["islandSize"], dict(zip(("width", "height"), closed_size(1, [15, 19]))))
        self.assertEqual(s["surface"], "island")
        self.assertEqual(s["subtitles"], {"armed": False, "shown": False})
        self.assertIsNone(s["meeting"])
        self.assertEqual(s["actions"], [])
        self.assertEqual(s["actionEvents"], [])
        # The island is hidden once the summary is out (a Wayland compositor shows that with its
        # next frame).
        if xdisplay.wayland():
            wait_for(lambda: self.island_box() is None, 1.0)
        self.assertIsNone(self.island_box())

    def test_island_sizes_closed_and_opened_at_two_font_scales(self):
        # One source line in the strip, whatever step the script ends on.
        for scale in (1, 2):
            for opened in (False, True):
                with self.subTest(scale=scale, opened=opened):
                    args = ["--display", "source", "--font-scale", str(scale)]
                    s = self.demo(*(args + (["--open"] if opened else [])), seconds=1)
                    self.assertIs(s["open"], opened)
                    size = opened_size(scale) if opened else closed_size(scale, [19])
                    self.assertEqual((s["islandSize"]["width"], s["islandSize"]["height"]), size)

    def test_opened_island_shows_on_screen(self):
        run = self.start("--open", seconds=3)
        box = self.opened_on_screen()
        self.assertIsNotNone(box, "the opened island did not show")
        s = self.finish(run, 3)
        self.assertIs(s["open"], True)
        width, height = s["islandSize"]["width"], s["islandSize"]["height"]
        self.assertEqual((width, height), opened_size(1))
        left, right, bottom = box
        self.assertLessEqual(abs(bottom - SHADOW - height), 2, box)
        self.assertLessEqual(abs((right - left) - (width - 2 * OPENED_FLARE)), 2, box)
        self.assertLessEqual(abs((left + right) / 2 - MID_X), 2, box)

    def test_both_surfaces_arm_and_show_the_bar_at_the_bottom(self):
        s = self.demo("--surface", "both")
        self.assertEqual(s["surface"], "both")
        bar = s["subtitles"]
        self.assertEqual(len(bar), 17)
        self.assertIs(bar["armed"], True)
        self.assertIs(bar["shown"], True)
        self.assertEqual(bar["visibleContent"], "text")
        self.assertIsNotNone(bar["displayId"])
        frame = bar["frame"]
        # Points with y upwards: the bar stands in the bottom part of the primary monitor.
        self.assertGreaterEqual(frame["x"], 0)
        self.assertLessEqual(frame["x"] + frame["width"], MONITOR_W)
        self.assertGreaterEqual(frame["y"], 0)
        self.assertLess(frame["y"] + frame["height"], MONITOR_H / 2)
        self.assertEqual(bar["visibleFrame"], {"x": 0, "y": 0, "width": MONITOR_W,
                                               "height": MONITOR_H})

    # The clicking cases run the demonstration long enough that a busy machine, slow to show
    # the island, still leaves it on screen for the clicks.
    def test_display_picker_click_is_recorded_and_changes_the_display(self):
        run = self.start("--open", seconds=CLICK_SECONDS)
        self.assertIsNotNone(self.opened_on_screen(), "the opened island did not show")
        y = self.control_row_y()
        self.assertIsNotNone(y, "no control row")
        selected = self.first_brand_x(y)  # "bilingual", the last segment
        self.assertIsNotNone(selected, "no selected display mode")
        self.x.click(selected - 12, y)  # the segment before it: "translation"
        self.assertTrue(wait_for(lambda: (self.first_brand_x(y) or selected) < selected - 12,
                                 3.0), "the picked mode is not shown as selected")
        s = self.finish(run, CLICK_SECONDS)
        self.assertEqual(s["actions"], ["setDisplay"])
        self.assertEqual(s["actionEvents"], [{"event": "island.action", "action": "setDisplay",
                                              "display": "translation"}])
        self.assertEqual(s["display"], "translation")

    def test_locked_meeting_microphone_click_asks_to_speak(self):
        run = self.start("--open", "--meeting", "locked", seconds=CLICK_SECONDS)
        self.assertIsNotNone(self.opened_on_screen(), "the opened island did not show")
        y = self.control_row_y()
        self.assertIsNotNone(y, "no control row")
        button = self.first_brand_x(y)  # the raised hand, first in the row
        self.assertIsNotNone(button)
        # Asked: the button dims.
        self.assertTrue(self.click_taken(button + 12, y, lambda: self.first_brand_x(y) != button),
                        "the island never took the click")
        time.sleep(0.3)
        self.x.click(button + 12, y)  # asked already: the button is off
        self.x.move(MONITOR_W - 100, MONITOR_H - 100)
        s = self.finish(run, CLICK_SECONDS)
        self.assertEqual(s["actions"], ["resume"])
        self.assertEqual(s["meeting"]["microphone"], "requested")
        self.assertIsNone(s["meeting"]["barWidth"])  # no bar on the island surface


if __name__ == "__main__":
    unittest.main()
