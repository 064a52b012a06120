"""The island on the private display, driven through the socket against the real binary: the
caption in the closed island, click-through, hover opening, and the opened island's controls
sending their actions back as "island.action" events."""
import os
import socket
import time
import unittest

from peer import Peer, CONTROL
import xdisplay
from xdisplay import wait_for

SCREEN_W = 1920  # the primary (left) monitor; the island hangs from the middle of its top
MID_X = SCREEN_W // 2
BACKGROUND = 0x808080  # the window below the island: mid grey
GREY = (0x80, 0x80, 0x80)


def is_black(p):
    return max(p) <= 8


def is_grey(p):
    return all(abs(c - 0x80) <= 8 for c in p)


def near(p, rgb, tolerance=12):
    return all(abs(a - b) <= tolerance for a, b in zip(p, rgb))


class Island(unittest.TestCase):
    def setUp(self):
        if not os.environ.get("DISPLAY"):
            self.skipTest("no private display")
        self.x = xdisplay.Display()
        self.x.move(1800, 1000)  # away from the island
        # A grey window under the whole top of the primary monitor.
        self.below = self.x.window(0, 0, SCREEN_W, 600, BACKGROUND)
        self.x.presses(self.below)
        self.peer = Peer()
        self.peer.start()
        self.assertEqual(self.peer.recv_control()["event"], "ready")
        self.next_id = 0
        self.frames = []  # control frames read while waiting for replies

    def tearDown(self):
        self.peer.cleanup()
        self.x.close()

    # -- requests --------------------------------------------------------------------------
    def request(self, obj):
        self.next_id += 1
        obj = dict(obj, id=self.next_id)
        self.peer.send_control(obj)
        deadline = time.monotonic() + 5
        while True:
            frame = self.peer.recv_frame(max(0.01, deadline - time.monotonic()))
            self.assertIsNotNone(frame, "the helper closed the socket")
            if frame.type != CONTROL:
                continue
            msg = frame.json()
            if msg.get("id") == self.next_id:
                self.assertTrue(msg.get("ok"), msg)
                return msg
            self.frames.append(frame)

    def configure(self, **fields):
        fields.setdefault("visible", True)
        return self.request(dict({"cmd": "island.config"}, **fields))

    def update(self, status="recording", rows=()):
        return self.request({"cmd": "island.update",
                             "snapshot": {"sessionId": "s", "status": status,
                                          "elapsedMs": 0, "display": "bilingual",
                                          "ttsEnabled": False, "rows": list(rows)}})

    def actions(self, seconds):
        """The raw payloads of the "island.action" events that arrive within the time."""
        out = [f.payload for f in self.frames if b'"island.action"' in f.payload]
        self.frames = []
        for f in self.peer.frames_for(seconds):
            if f.type == CONTROL and b'"island.action"' in f.payload:
                out.append(f.payload)
        return out

    def wait_action(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.actions(0.1)
            if got:
                return got
        return []

    # -- pixels ----------------------------------------------------------------------------
    def island_height(self):
        """Rows of island (anything but the grey window) below the top edge at the middle of
        the screen; 0 while the top pixel is not the island's black."""
        # Left of where the tests rest the pointer: a nested Wayland desktop draws the pointer
        # into the screenshots.
        img = self.x.grab(MID_X - 40, 0, 1, 600)
        if not is_black(img.at(0, 0)):
            return 0
        h = 0
        while h < 600 and not is_grey(img.at(0, h)):
            h += 1
        return h

    def shown(self):
        return wait_for(lambda: self.island_height() >= 40, 5.0)

    def still(self, measure, timeout=5.0):
        """Waits until two readings 0.1 s apart agree (an animation has settled)."""
        last = [None]

        def same():
            now = measure()
            agree = now == last[0]
            last[0] = now
            return agree
        return wait_for(same, timeout, 0.1)

    def open_island(self):
        self.x.move(MID_X, 20)
        self.assertTrue(wait_for(lambda: self.island_height() > 300, 5.0),
                        "the island did not open")
        # The opening spring settles before a control is aimed at.
        self.assertTrue(self.still(self.island_height), "the island did not settle")

    def find_control(self, y, colour, start=600, end=1320):
        """The left edge of the first capsule of the colour on row y of the opened island."""
        img = self.x.grab(start, y, end - start, 1)
        for i in range(img.width):
            if near(img.at(i, 0), colour):
                return start + i
        return None

    def control_row_y(self):
        """The middle row of the control capsules: the first row below the header where the
        card-coloured open-main button shows at the right side."""
        for y in range(34, 90):
            img = self.x.grab(MID_X, y, 300, 1)
            if any(near(img.at(i, 0), (24, 24, 24), 3) for i in range(img.width)):
                return y + 10
        return None

    def opened_while_recording(self):
        """Shows and opens the island of a recording session; the control row's middle y."""
        self.configure()
        self.update(status="recording")
        self.assertTrue(self.shown(), "the island did not appear")
        self.open_island()
        # A loaded compositor can hold a picture back past the settle check: the row counts
        # once the stop button is drawn on it.
        found = []

        def stop_drawn():
            y = self.control_row_y()
            if y is not None and self.find_control(y, (54, 20, 20), 10) is not None:
                found.append(y)
            return bool(found)
        self.assertTrue(wait_for(stop_drawn, 3.0), "no control row with a stop button")
        return found[0]

    # -- tests -----------------------------------------------------------------------------
    def test_caption_shows_in_the_closed_island(self):
        self.configure()
        self.update(rows=[])
        self.assertTrue(self.shown(), "the island did not appear")
        self.assertTrue(self.still(self.island_height), "the island did not settle")
        h = self.island_height()

        def light_count():
            img = self.x.grab(MID_X - 160, 28, 320, h - 28)
            return sum(1 for yy in range(img.height) for xx in range(img.width)
                       if min(img.at(xx, yy)) >= 150)

        empty = light_count()
        self.update(rows=[{"id": "r1", "source": "HELLO WORLD CAPTION",
                           "translation": "你好世界字幕", "sourceDone": True,
                           "translationDone": True}])
        self.assertTrue(wait_for(lambda: light_count() > empty + 50, 5.0),
                        "no caption text appeared in the strip")

    def test_click_through_lets_clicks_reach_the_window_below(self):
        self.configure(clickThrough=True)
        self.update()
        self.assertTrue(self.shown())
        self.x.click(MID_X, 15)
        self.assertTrue(wait_for(lambda: self.x.presses(self.below), 3.0),
                        "the click did not reach the window below")
        # Nothing opens by hovering while click-through is on.
        time.sleep(1.0)
        self.assertLess(self.island_height(), 200)

        # Without click-through the island takes the click itself, once the change is through
        # to the display.
        self.configure(clickThrough=False)

        def island_takes_click():
            self.x.presses(self.below)
            self.x.click(MID_X, 15)
            return not wait_for(lambda: self.x.presses(self.below), 0.5)
        self.assertTrue(wait_for(island_takes_click, 5.0, 0.1),
                        "clicks still reach the window below")

    def test_hover_opens_and_leaving_closes(self):
        self.configure()
        self.update()
        self.assertTrue(self.shown())
        self.assertTrue(self.still(self.island_height), "the island did not settle")
        closed = self.island_height()
        self.x.move(MID_X, 20)
        self.assertTrue(wait_for(lambda: self.island_height() > closed + 200, 5.0),
                        "hovering did not open the island")
        self.x.move(1800, 1000)
        self.assertTrue(wait_for(lambda: self.island_height() <= closed + 2, 5.0),
                        "leaving did not close the hover-opened island")

    def test_pause_click_sends_the_exact_action_bytes(self):
        y = self.opened_while_recording()
        x = self.find_control(y, (24, 24, 24), 3)  # pause: the first card-coloured capsule
        self.assertIsNotNone(x, "no pause button")
        self.x.click(x + 6, y)
        self.assertEqual(self.wait_action(), [b'{"action":"pause","event":"island.action"}'])

    def test_two_taps_on_stop_send_one_stop(self):
        y = self.opened_while_recording()
        # The stop button: recording red at 0.22 over black, then solid red once armed.
        x = self.find_control(y, (54, 20, 20), 10)
        self.assertIsNotNone(x, "no stop button")
        self.x.click(x + 6, y)
        self.assertTrue(wait_for(lambda: self.find_control(y, (245, 90, 90), 10), 3.0),
                        "the first tap did not arm the stop")
        self.assertEqual(self.actions(0.2), [])
        self.x.click(x + 6, y)
        self.assertEqual(self.wait_action(), [b'{"action":"stop","event":"island.action"}'])
        self.assertEqual(self.actions(1.0), [])

    def test_bad_input_keeps_the_helper_answering(self):
        """Huge rows, thousands of rows, unknown words and a flood of configurations: pings are
        answered within 100 ms throughout and the island still draws afterwards."""
        self.configure()
        huge = "字" * 100000
        bad = [
            {"rows": [{"id": "h", "source": huge, "translation": huge}]},
            {"rows": [{"id": "r%d" % i, "source": "row %d" % i} for i in range(5000)]},
            {"status": "dancing", "display": "sideways", "kind": "party", "microphone": "loud",
             "rows": [{"id": "u", "source": "x", "origin": "moon"}]},
        ]
        for snapshot in bad:
            self.request({"cmd": "island.update", "snapshot": snapshot})
        worst = 0.0
        deadline = time.monotonic() + 1.0
        n = 0
        while time.monotonic() < deadline:
            n += 1
            self.peer.send_control({"cmd": "island.config", "visible": True,
                                    "clickThrough": n % 3 == 0, "fontScale": 0.75 + (n % 5) / 4,
                                    "display": ("source", "translation")[n % 2],
                                    "surface": "island"})
            if n % 50 == 0:
                t0 = time.monotonic()
                self.request({"cmd": "ping"})
                worst = max(worst, time.monotonic() - t0)
            time.sleep(0.001)
        self.assertLess(worst, 0.1)
        self.configure(clickThrough=False, fontScale=1.0)
        self.update(rows=[])
        self.assertTrue(self.shown(), "the island no longer draws")
        time.sleep(0.4)
        before = self.x.grab(MID_X - 160, 28, 320, 24).data
        self.update(rows=[{"id": "ok", "source": "STILL DRAWING"}])
        self.assertTrue(wait_for(lambda: self.x.grab(MID_X - 160, 28, 320, 24).data != before,
                                 2.0), "a new caption did not show after the flood")
        self.assertIsNone(self.peer.proc.poll())

    def test_a_flood_of_toggles_ends_promptly_in_the_newest_state(self):
        """1,000 alternating visibility configurations within a quarter second: the island
        settles in the last one's state soon after it (it used to take seconds)."""
        self.configure()
        self.assertTrue(self.shown())
        for ends_visible in (False, True):
            start = time.monotonic()
            for i in range(1000):
                self.peer.send_control({"cmd": "island.config",
                                        "visible": ((999 - i) % 2 == 0) == ends_visible})
                wait = start + 0.25 * (i + 1) / 1000 - time.monotonic()
                if wait > 0 and i < 999:
                    time.sleep(wait)
            if ends_visible:
                settled = lambda: self.island_height() >= 40
            else:
                settled = lambda: is_grey(self.x.grab(MID_X, 10, 1, 1).at(0, 0))
            # The fade-in takes 0.25 s; the rest is a generous bound for a loaded machine.
            self.assertTrue(wait_for(settled, 1.5, 0.01),
                            "the island did not end %s" % ("shown" if ends_visible else "hidden"))
        self.request({"cmd": "ping"})  # still answering

    def test_no_action_after_the_connection_closes(self):
        y = self.opened_while_recording()
        x = self.find_control(y, (24, 24, 24), 3)
        self.assertIsNotNone(x, "no pause button")
        # Closing: the peer stops writing; a click raised meanwhile may still arrive before the
        # close is seen, but nothing may follow the helper's end of the stream.
        self.peer.conn.shutdown(socket.SHUT_WR)
        self.x.click(x + 6, y)
        self.peer.frames_for(3.0)
        self.assertEqual(self.peer.wait(5.0), 0)
        self.assertIsNone(self.peer.recv_frame(0.5))


if __name__ == "__main__":
    unittest.main()
