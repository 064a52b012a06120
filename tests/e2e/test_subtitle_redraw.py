"""The subtitle bar leaves nothing of an earlier drawing behind when its window changes size:
after a change of the line count, the width or the text size, what shows is what a helper started
with the final settings draws, nothing more, measured on screenshots of the private display."""
import os
import time
import unittest

from peer import Peer
import xdisplay
from xdisplay import wait_for

SCREEN_W, SCREEN_H = 1920, 1080
BAND_H = 420
# Where the bar shows on the primary monitor: its window is at most 1204 wide, centred, near
# the bottom.
GRAB_X, GRAB_W, GRAB_H = 300, 1320, 320
BACKGROUND = 0x808080
LONG = ("字幕在这里换行，第一行的文字很长很长很长，第二行的文字也很长很长很长很长很长 "
        "Subtitles that run over two lines of the bar")


def drawn_pixels(img):
    """(x, y) in screen pixels of everything that is not exactly the window below."""
    out = set()
    for y in range(img.height):
        row = memoryview(img.data)[y * img.stride:y * img.stride + img.width * 4].cast("I")
        out.update((img.x + x, img.y + y) for x, v in enumerate(row)
                   if v & 0xFFFFFF != BACKGROUND)
    return frozenset(out)


class SubtitleRedraw(unittest.TestCase):
    def setUp(self):
        if not os.environ.get("DISPLAY"):
            self.skipTest("no private display")
        self.x = xdisplay.Display()
        self.x.move(SCREEN_W + 100, 100)  # away from the bar, so no hover bar shows
        self.below = self.x.window(0, SCREEN_H - BAND_H, SCREEN_W, BAND_H, BACKGROUND)
        self.start()
        self.rows = 0

    def tearDown(self):
        self.peer.cleanup()
        self.x.close()

    def request(self, obj):
        reply, _ = self.peer.request(obj)
        self.assertTrue(reply.get("ok"), reply)

    def configure(self, settings):
        self.request({"cmd": "island.config", "visible": True, "surface": "subtitles",
                      "subtitles": dict(settings, backdrop=True, backdropOpacity=0.85)})

    def caption(self):
        self.rows += 1
        self.request({"cmd": "island.update", "snapshot": {
            "status": "recording", "display": "translation", "rows": [
                {"id": "r%d" % self.rows, "source": "source", "translation": LONG,
                 "sourceDone": True, "translationDone": True}]}})

    def drawn(self):
        """The set of (x, y) in the band that differ from the window below, once two grabs in a
        row agree (fades and the text's appearance have ended)."""
        def grab():
            return drawn_pixels(self.x.grab(GRAB_X, SCREEN_H - GRAB_H, GRAB_W, GRAB_H))
        last = [None]

        def settled():
            now = grab()
            same = now == last[0] and now
            last[0] = now
            return same
        self.assertTrue(wait_for(settled, timeout=4, interval=0.2), "the bar did not settle")
        return last[0]

    def extent(self, pixels):
        xs = [x for x, _ in pixels]
        ys = [y for _, y in pixels]
        return (min(xs), min(ys), max(xs) + 1, max(ys) + 1)

    def start(self):
        self.peer = Peer()
        self.peer.start()
        self.assertEqual(self.peer.recv_control()["event"], "ready")

    def check_changes(self, *steps):
        for settings in steps:
            self.configure(settings)
            self.caption()
            changed = self.drawn()
        # The same bar drawn by a helper that never showed other settings.
        self.peer.cleanup()
        self.assertTrue(wait_for(lambda: not self.drawn_now(), timeout=5))
        self.start()
        self.configure(steps[-1])
        self.caption()
        fresh = self.drawn()
        stale = changed - fresh
        self.assertEqual(len(stale), 0, "%d pixels left after %s, extent %s; the bar now draws %s"
                         % (len(stale), steps, self.extent(stale) if stale else None,
                            self.extent(fresh)))
        self.assertEqual(self.extent(changed), self.extent(fresh))

    def drawn_now(self):
        return drawn_pixels(self.x.grab(GRAB_X, SCREEN_H - GRAB_H, GRAB_W, GRAB_H))

    def test_two_lines_to_one(self):
        self.check_changes({"maxLines": 2}, {"maxLines": 1})

    def test_one_line_to_two_and_back(self):
        self.check_changes({"maxLines": 1}, {"maxLines": 2}, {"maxLines": 1})

    def test_wide_to_narrow(self):
        self.check_changes({"width": "wide"}, {"width": "narrow"})

    def test_large_text_to_small(self):
        self.check_changes({"fontScale": 1.6}, {"fontScale": 0.8})


if __name__ == "__main__":
    unittest.main()
