"""The subtitle bar on the private display, driven through the socket against the real binary:
where it appears, its outlined text, the hover bar, dragging, position reset and click-through.
"""
import os
import re
import time
import unittest

from peer import Peer, CONTROL
import xdisplay
from xdisplay import wait_for

SCREEN_W, SCREEN_H = 1920, 1080
BACKGROUND = 0x808080  # the window below the bar: mid grey


def light(p):
    return min(p) >= 225


def dark(p):
    return max(p) <= 60


def text_box(img):
    """Bounding box (x0, y0, x1, y1, in screen pixels) of light pixels that have a dark pixel
    within 3 pixels, i.e. outlined text; None without any."""
    xs, ys = [], []
    for y in range(3, img.height - 3, 2):
        for x in range(3, img.width - 3, 2):
            p = img.at(x, y)
            if not light(p):
                continue
            if any(dark(img.at(x + dx, y + dy)) for dx, dy in
                   ((-3, 0), (3, 0), (0, -3), (0, 3), (-2, -2), (2, 2))):
                xs.append(x)
                ys.append(y)
    if len(xs) < 20:
        return None
    return (img.x + min(xs), img.y + min(ys), img.x + max(xs), img.y + max(ys))


class SubtitleBar(unittest.TestCase):
    def setUp(self):
        if not os.environ.get("DISPLAY"):
            self.skipTest("no private display")
        self.x = xdisplay.Display()
        # A plain window under the bottom of the second monitor, mapped before the bar exists.
        self.below = self.x.window(SCREEN_W, SCREEN_H - 420, SCREEN_W, 420, BACKGROUND)
        self.x.presses(self.below)
        self.peer = Peer()
        self.peer.start()
        self.assertEqual(self.peer.recv_control()["event"], "ready")
        self.rows = 0

    def tearDown(self):
        self.peer.cleanup()
        self.x.close()

    def request(self, obj):
        reply, _ = self.peer.request(obj)
        self.assertTrue(reply.get("ok"), reply)

    def caption(self, text):
        """A new caption row, which shows for 5 s."""
        self.rows += 1
        self.request({"cmd": "island.update", "snapshot": {
            "status": "recording", "display": "translation", "rows": [
                {"id": "r%d" % self.rows, "source": "source %d" % self.rows,
                 "translation": text, "sourceDone": True, "translationDone": True}]}})

    def screens_line(self):
        for line in self.peer.log_lines():
            m = re.search(r"\[subtitles\] preferred=(\S+) main=(\S+) screens=\[([0-9,]*)\] on=",
                          line)
            if m:
                return m
        return None

    def bottom_band(self):
        return self.x.grab(SCREEN_W, SCREEN_H - 400, SCREEN_W, 400)

    def action(self, name, timeout=5.0):
        """Raw payload of the next "island.action" event named `name`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            frame = self.peer.recv_frame(timeout=max(0.01, deadline - time.monotonic()))
            if frame is None:
                break
            if frame.type == CONTROL and b'"island.action"' in frame.payload:
                if ('"action":"%s"' % name).encode() in frame.payload:
                    return frame.payload.decode()
        self.fail("no %s action" % name)

    def test_bar_on_the_second_monitor(self):
        self.request({"cmd": "island.config", "visible": True, "surface": "subtitles"})
        line = wait_for(self.screens_line)
        self.assertIsNotNone(line, self.peer.stderr())
        screens = line.group(3).split(",")
        if len(screens) < 2:
            self.skipTest("the private display has one monitor")
        second = int(screens[1])
        self.request({"cmd": "island.config", "visible": True, "surface": "subtitles",
                      "subtitles": {"preferredDisplayId": second}})
        self.caption("字幕出现在这里 Subtitles")

        # Outlined text at the bottom centre of the second monitor, over the window below.
        box = wait_for(lambda: text_box(self.bottom_band()))
        self.assertIsNotNone(box, "no outlined text on the second monitor")
        centre_x = (box[0] + box[2]) / 2
        self.assertLess(abs(centre_x - (SCREEN_W + SCREEN_W / 2)), 60, box)
        default_bottom = SCREEN_H - 0.08 * SCREEN_H
        self.assertLess(box[3], default_bottom)
        self.assertGreater(box[3], default_bottom - 40, box)

        # A click on the text itself reaches the window below.
        text_point = (int(centre_x), (box[1] + box[3]) // 2)
        self.x.click(*text_point)
        self.assertTrue(wait_for(lambda: self.x.presses(self.below)), "click did not go through")

        # Resting on the text shows the hover bar: a dark capsule above the text.
        self.caption("字幕出现在这里 Subtitles again")
        self.x.move(text_point[0] + 1, text_point[1])

        def bar_rows():
            img = self.x.grab(SCREEN_W + SCREEN_W // 2 - 200, box[1] - 70, 400, 60)
            rows = [y for y in range(img.height)
                    if sum(dark(img.at(x, y)) for x in range(0, img.width, 4)) > 60]
            return (img.y + rows[0], img.y + rows[-1]) if rows else None

        bar = wait_for(bar_rows)
        self.assertIsNotNone(bar, "no hover bar")
        bar_mid_y = (bar[0] + bar[1]) // 2
        # The drag handle is the bar's first item: its glyph is the leftmost bright mark.
        strip = self.x.grab(SCREEN_W + SCREEN_W // 2 - 300, bar_mid_y - 6, 600, 12)
        marks = [x for x in range(strip.width) for y in range(strip.height)
                 if min(strip.at(x, y)) >= 170]
        self.assertTrue(marks, "no drag handle")
        handle = (strip.x + min(marks) + 5, bar_mid_y)

        # Drag the bar 300 right and 200 up.
        self.x.drag(handle, (handle[0] + 300, handle[1] - 200))
        moved = self.action("subtitlesMoved")
        m = re.fullmatch(r'\{"action":"subtitlesMoved","displayId":(\d+),'
                         r'"event":"island.action","x":([0-9.eE-]+),"y":([0-9.eE-]+)\}', moved)
        self.assertIsNotNone(m, moved)
        self.assertEqual(int(m.group(1)), second)
        self.assertAlmostEqual(float(m.group(2)), (SCREEN_W / 2 + 300) / SCREEN_W, delta=0.005)
        self.assertAlmostEqual(float(m.group(3)), (0.08 * SCREEN_H + 200) / SCREEN_H, delta=0.005)

        # Double click on the handle where it now is: back to the default place. The user pauses
        # first, so that the double click is not counted together with the drag's press.
        self.caption("字幕出现在这里 Subtitles moved")
        new_handle = (handle[0] + 300, handle[1] - 200)
        time.sleep(0.6)
        for _ in range(2):
            self.x.click(*new_handle)
        reset = self.action("subtitlesPositionReset")
        # The preferred display is the fallback, so no last display is kept.
        self.assertEqual(reset, '{"action":"subtitlesPositionReset","displayId":%d,'
                                '"event":"island.action","lastDisplayId":null}' % second)
        self.x.move(10, 10)
        self.caption("字幕回到默认位置 Reset")

        def back_home():
            b = text_box(self.bottom_band())
            return b if b and abs(b[3] - box[3]) < 6 else None

        home = wait_for(back_home)
        self.assertIsNotNone(home, "bar did not return: text at %s, first at %s"
                             % (text_box(self.bottom_band()), box))
        self.assertLess(abs((home[0] + home[2]) / 2 - (SCREEN_W + SCREEN_W / 2)), 60, home)

        # The helper stayed responsive throughout.
        self.request({"cmd": "ping"})

    def test_bad_settings_and_a_huge_caption(self):
        # Out-of-range numbers and a placement on a display that does not exist: the bar falls
        # back to the main display and stays inside it.
        self.request({"cmd": "island.config", "visible": True, "surface": "subtitles",
                      "subtitles": {"fontScale": 1e300, "maxLines": -5, "backdropOpacity": 1e300,
                                    "backdrop": True, "preferredDisplayId": 4294967295,
                                    "placement": {"lastDisplayId": 7, "positions": [
                                        {"displayId": 7, "x": 1e300, "y": -1e300}]}}})
        huge = "字幕" * 180000 + "THE END"  # about 1 MB
        # The bounds leave room for a busy machine: the first took 1.4 s under a load of 40 on
        # 8 cores, against a few hundred milliseconds on an idle one.
        started = time.monotonic()
        self.caption(huge)
        self.request({"cmd": "ping"})
        self.assertLess(time.monotonic() - started, 4.0)
        # The main thread keeps up: a ping right after another huge update is quick.
        self.caption(huge + "!")
        started = time.monotonic()
        self.request({"cmd": "ping"})
        self.assertLess(time.monotonic() - started, 0.5)

        def on_main():
            img = self.x.grab(0, SCREEN_H - 400, SCREEN_W, 400)
            return text_box(img)

        box = wait_for(on_main)
        self.assertIsNotNone(box, "no text on the main monitor")
        self.assertGreaterEqual(box[0], 0)
        self.assertLessEqual(box[2], SCREEN_W)


if __name__ == "__main__":
    unittest.main()
