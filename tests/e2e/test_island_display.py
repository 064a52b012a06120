"""Where and how the closed island shows on the private display, against the real binary: its
place and size measured from a screenshot, its black body, a click beside it reaching the window
below, the hover delay, and following the primary monitor when the monitors change. Also: with
no display the helper still answers island requests."""
import os
import subprocess
import time
import unittest

from peer import Peer
import xdisplay
from xdisplay import wait_for

MONITOR_W, MONITOR_H = 1920, 1080
BACKGROUND = 0x3366CC  # the windows below the island
BACKGROUND_RGB = (0x33, 0x66, 0xCC)
# The closed island without a notch: 340 wide; a bilingual caption adds 15 + 19 under the
# 30-point header, plus 10.
CLOSED_W = 340
CLOSED_H_BILINGUAL = 15 + 19 + 30 + 10
OPENED_H = 82 + 330 + 14

ROW = {"id": "r1", "source": "HELLO WORLD CAPTION", "translation": "你好世界字幕",
       "sourceDone": True, "translationDone": True}


def differs(p, tolerance=8):
    return any(abs(a - b) > tolerance for a, b in zip(p, BACKGROUND_RGB))


def xrandr(*args):
    subprocess.run(["xrandr"] + list(args), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=10)


def monitors(primary_left):
    """The test display's two monitors, with the given one primary."""
    for name in ("LEFT", "RIGHT"):
        subprocess.run(["xrandr", "--delmonitor", name], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=10)
    left, right = ("*LEFT", "RIGHT") if primary_left else ("LEFT", "*RIGHT")
    xrandr("--setmonitor", left, "1920/508x1080/286+0+0", "screen")
    xrandr("--setmonitor", right, "1920/508x1080/286+1920+0", "none")
    # Monitors set by hand send no notice on this server; a desktop announces a new layout with
    # a new work area as well, and that notice makes the helper read the monitors again.
    subprocess.run(["xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA",
                    "0, 0, 3840, 1080"], check=True, timeout=10)
    subprocess.run(["xprop", "-root", "-remove", "_NET_WORKAREA"], check=True, timeout=10)


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs the private X display")
class IslandOnScreen(unittest.TestCase):
    def setUp(self):
        self.x = xdisplay.Display()
        self.x.move(MONITOR_W - 100, MONITOR_H - 100)  # away from the island
        # Windows under the top of both monitors, so the island is judged against one colour.
        self.left = self.x.window(0, 0, MONITOR_W, 600, BACKGROUND)
        self.right = self.x.window(MONITOR_W, 0, MONITOR_W, 600, BACKGROUND)
        self.x.presses(self.left)
        self.peer = Peer()
        self.peer.start()
        self.assertEqual(self.peer.recv_control()["event"], "ready")

    def tearDown(self):
        self.peer.cleanup()
        self.x.close()

    def request(self, obj):
        reply, _ = self.peer.request(obj)
        self.assertTrue(reply.get("ok"), reply)

    def show(self, rows=(ROW,)):
        self.request({"cmd": "island.config", "visible": True, "surface": "island"})
        self.request({"cmd": "island.update", "snapshot": {
            "sessionId": "s", "status": "idle", "display": "bilingual", "rows": list(rows)}})

    def island_box(self, x0=0, width=2 * MONITOR_W, height=500):
        """(left, top, right, bottom) in root pixels of everything that is not the windows'
        colour along the top of the display (its top row is the island's widest); None when
        nothing is there."""
        img = self.x.grab(x0, 0, width, height)
        # Columns first, on a coarse grid, then exact edges around what was found.
        cols = [x for x in range(0, width, 4) if differs(img.at(x, 0))]
        if not cols:
            return None
        left = min(cols)
        while left > 0 and differs(img.at(left - 1, 0)):
            left -= 1
        right = max(cols)
        while right + 1 < width and differs(img.at(right + 1, 0)):
            right += 1
        mid = (left + right) // 2
        bottom = 0
        while bottom + 1 < height and differs(img.at(mid, bottom + 1)):
            bottom += 1
        return (x0 + left, 0, x0 + right + 1, bottom + 1)

    def wait_box(self, condition, timeout=5.0):
        found = []

        def check():
            box = self.island_box()
            found[:] = [box]
            return box is not None and condition(box)
        wait_for(check, timeout)
        return found[0] if found else None

    def test_closed_island_hangs_at_the_top_centre_with_its_size_and_black_body(self):
        self.show()
        box = self.wait_box(lambda b: abs((b[3] - b[1]) - CLOSED_H_BILINGUAL) <= 2)
        self.assertIsNotNone(box, "the island did not appear")
        left, top, right, bottom = box
        self.assertEqual(top, 0)
        self.assertLessEqual(abs((right - left) - CLOSED_W), 2, box)
        self.assertLessEqual(abs((bottom - top) - CLOSED_H_BILINGUAL), 2, box)
        self.assertLessEqual(abs((left + right) / 2 - MONITOR_W / 2), 2, box)

        # The body is black once the 0.25 s fade-in has ended (the size shows from its first
        # frame): sample the margin between the outline and the content.
        samples = []

        def body_black():
            img = self.x.grab(left, 0, right - left, bottom)
            samples[:] = [img.at(x, y) for x in (12, 16, right - left - 17)
                          for y in (5, 20, 40, 55)]
            return all(max(p) <= 10 for p in samples)
        self.assertTrue(wait_for(body_black, 2.0), samples)
        # The caption is drawn: light pixels in the strip below the 30-point header.
        strip = self.x.grab(left + 22, 32, right - left - 44, bottom - 34)
        light = sum(1 for y in range(strip.height) for x in range(strip.width)
                    if min(strip.at(x, y)) >= 150)
        self.assertGreater(light, 50)

    def test_a_click_beside_the_island_reaches_the_window_below(self):
        self.show()
        box = self.wait_box(lambda b: True)
        self.assertIsNotNone(box, "the island did not appear")
        # Inside the island's panel (the strip across the top) but outside the island.
        self.x.click(box[0] - 60, 20)
        self.assertTrue(wait_for(lambda: self.x.presses(self.left), 3.0),
                        "the click beside the island did not reach the window below")
        # On the island the click is the island's.
        self.x.move(MONITOR_W - 100, MONITOR_H - 100)
        time.sleep(0.2)
        self.x.presses(self.left)
        self.x.click((box[0] + box[2]) // 2, 10)
        time.sleep(0.5)
        self.assertEqual(self.x.presses(self.left), 0)

    def test_resting_pointer_opens_the_island_after_the_delay(self):
        self.show()
        box = self.wait_box(lambda b: True)
        self.assertIsNotNone(box, "the island did not appear")
        closed = box[3]
        self.x.move((box[0] + box[2]) // 2, 20)
        start = time.monotonic()
        opened = self.wait_box(lambda b: b[3] > closed + 100)
        took = time.monotonic() - start
        self.assertIsNotNone(opened, "resting on the island did not open it")
        self.assertGreaterEqual(took, 0.5, "the island opened before the hover delay")
        # It settles at the opened size (its shadow adds a few pixels).
        settled = self.wait_box(lambda b: abs(b[3] - OPENED_H) <= 8)
        self.assertIsNotNone(settled, "the island did not reach its opened size")

    def test_island_follows_the_primary_monitor(self):
        self.show()
        box = self.wait_box(lambda b: True)
        self.assertIsNotNone(box, "the island did not appear")
        self.assertLess(box[2], MONITOR_W)
        try:
            monitors(primary_left=False)
            moved = self.wait_box(lambda b: b[0] >= MONITOR_W)
            self.assertIsNotNone(moved, "the island did not move to the new primary monitor")
            self.assertLessEqual(abs((moved[0] + moved[2]) / 2 - MONITOR_W * 1.5), 2, moved)
            self.assertLessEqual(abs((moved[2] - moved[0]) - CLOSED_W), 2, moved)
        finally:
            monitors(primary_left=True)
        back = self.wait_box(lambda b: b[2] <= MONITOR_W)
        self.assertIsNotNone(back, "the island did not come back")


class IslandWithoutDisplay(unittest.TestCase):
    def test_island_requests_are_answered_and_the_helper_exits_cleanly(self):
        peer = Peer()
        try:
            peer.start(env={"DISPLAY": ""})
            self.assertEqual(peer.recv_control()["event"], "ready")
            peer.send_control({"cmd": "island.config", "id": 1, "visible": True})
            self.assertEqual(peer.recv_control(), {"id": 1, "ok": True,
                                                   "result": {"visible": True}})
            peer.send_control({"cmd": "island.update", "id": 2,
                               "snapshot": {"status": "recording", "rows": [ROW]}})
            self.assertEqual(peer.recv_control(), {"id": 2, "ok": True, "result": {}})
            peer.close()
            self.assertEqual(peer.wait(), 0)
        finally:
            peer.cleanup()


if __name__ == "__main__":
    unittest.main()
