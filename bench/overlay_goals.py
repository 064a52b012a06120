"""Counts, from outside, how the overlays behave for a user on a desktop, and prints the table:

    OVRA_HELPER=build/src/OvraDavazAzuzed python3 bench/overlay_goals.py [--wayland] [--trials N]

Plain: on $DISPLAY (the private Xvfb of scripts/services), over an X window.
--wayland: the helper on the nested desktop's XWayland (OVRA_WAYLAND_* of scripts/services), over
a native Wayland window, with the pointer moved by XTest on the Xvfb the compositor reads.

Each row is successes out of trials:
  outside      a click beside the island and on the empty part of the subtitle window reaches
               the window below
  text         a click on the subtitle text reaches the window below
  clickThrough a click on a click-through island reaches the window below
  hoverClose   a hover-opened island has closed (nine tenths of the way) within 1 s of the
               pointer leaving; the medians of that time and of the time to within 2 px follow
  hoverBar     resting on the subtitle text shows the hover bar, leaving hides it again
  firstShow    the island is on screen within 0.5 s of being shown
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from peer import Peer  # noqa: E402
import xdisplay  # noqa: E402
from xdisplay import wait_for  # noqa: E402

SCREEN_W, SCREEN_H = 1920, 1080
MID_X = SCREEN_W // 2
GREY = 0x808080
AWAY = (1700, 400)
HOVER = (MID_X, 15)
PROBE_X = MID_X - 40


def is_black(p):
    return max(p) <= 8


def is_grey(p):
    return all(abs(c - 0x80) <= 10 for c in p)


class Rig:
    def __init__(self):
        self.x = xdisplay.Display()
        self.x.move(*AWAY)
        self.below = self.x.window(0, 0, SCREEN_W, SCREEN_H, GREY)
        self.x.presses(self.below)
        self.peer = Peer()
        self.peer.start()
        assert self.peer.recv_control(timeout=10)["event"] == "ready"
        self.next_id = 0

    def close(self):
        self.peer.cleanup()
        self.x.close()

    def request(self, obj):
        self.next_id += 1
        obj = dict(obj, id=self.next_id)
        self.peer.send_control(obj)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            frame = self.peer.recv_frame(max(0.01, deadline - time.monotonic()))
            msg = frame.json() if frame else None
            if msg and msg.get("id") == self.next_id:
                return msg
        raise RuntimeError("no reply")

    def configure(self, **fields):
        fields.setdefault("visible", True)
        return self.request(dict({"cmd": "island.config", "surface": "both"}, **fields))

    def caption(self, n, text="字幕出现在这里 Subtitles"):
        self.request({"cmd": "island.update", "snapshot": {
            "sessionId": "s", "status": "recording", "elapsedMs": 0, "display": "translation",
            "ttsEnabled": False, "rows": [
                {"id": "r%d" % n, "source": "source %d" % n, "translation": text,
                 "sourceDone": True, "translationDone": True}]}})

    def island_height(self):
        # Left of where the pointer rests on the island: on a nested desktop the compositor
        # draws the pointer into the screenshots.
        img = self.x.grab(PROBE_X, 0, 1, 600)
        if not is_black(img.at(0, 0)):
            return 0
        # Its bottom edge: the island's own content can be grey where it fades.
        h = 600
        while h > 0 and is_grey(img.at(0, h - 1)):
            h -= 1
        return h

    def text_box(self):
        """The bounds of the white caption text in the bottom band, or None."""
        img = self.x.grab(0, SCREEN_H - 400, SCREEN_W, 400)
        xs, ys = [], []
        for y in range(0, img.height, 2):
            for x in range(0, img.width, 3):
                if min(img.at(x, y)) >= 230:
                    xs.append(x)
                    ys.append(y)
        if len(xs) < 20:
            return None
        return (min(xs), img.y + min(ys), max(xs), img.y + max(ys))

    def bar_shown(self, box):
        img = self.x.grab(MID_X - 200, box[1] - 70, 400, 60)
        dark = sum(1 for y in range(img.height) for x in range(0, img.width, 4)
                   if max(img.at(x, y)) <= 40)
        return dark > 200

    def bar_gone(self, box):
        img = self.x.grab(MID_X - 200, box[1] - 70, 400, 60)
        return all(is_grey(img.at(x, y)) for y in range(0, img.height, 2)
                   for x in range(0, img.width, 4))

    def reached(self, point):
        self.x.presses(self.below)
        self.x.click(*point)
        return bool(wait_for(lambda: self.x.presses(self.below), 1.0))


def use_wayland():
    """Points this process at the nested desktop of scripts/services; names it."""
    if not os.environ.get("OVRA_WAYLAND_DISPLAY"):
        sys.exit("no nested Wayland desktop: start scripts/services and source DIR/env")
    os.environ["DISPLAY"] = os.environ["OVRA_WAYLAND_DISPLAY"]
    os.environ["XAUTHORITY"] = os.environ["OVRA_WAYLAND_XAUTHORITY"]
    os.environ["OVRA_TEST_POINTER_DISPLAY"] = os.environ["OVRA_WAYLAND_OUTER_DISPLAY"]
    return "%s (XWayland, native window below)" % os.environ.get(
        "OVRA_WAYLAND_COMPOSITOR", "nested compositor")


def median(values):
    if not values:
        return "-"
    v = sorted(values)
    return "%.2f" % v[len(v) // 2]


def measure(trials):
    r = Rig()
    out = {}
    try:
        r.configure()
        r.caption(1)
        if not wait_for(lambda: r.island_height() >= 40, 5) or not wait_for(r.text_box, 5):
            raise RuntimeError("the overlays did not show:\n" + r.peer.stderr()[-2000:])
        closed = r.island_height()

        # Beside the island (inside where its old full-width window was) and above the text
        # (inside the subtitle window's rectangle), alternately.
        box = r.text_box()
        spots = [(MID_X - 400, 30), (MID_X + 400, 200), (box[0] - 40, box[1] - 40),
                 (box[2] + 40, box[3] - 10)]
        ok = 0
        for i in range(trials):
            r.caption(100 + i)
            ok += r.reached(spots[i % len(spots)])
        out["outside"] = ok

        ok = 0
        for i in range(trials):
            r.caption(200 + i)
            b = wait_for(r.text_box, 3) or box
            ok += r.reached(((b[0] + b[2]) // 2, (b[1] + b[3]) // 2))
            r.x.move(*AWAY)
            time.sleep(1.3)  # any hover bar goes again
        out["text"] = ok

        ok = 0
        for i in range(trials):
            r.caption(300 + i)
            b = wait_for(r.text_box, 3) or box
            centre = ((b[0] + b[2]) // 2, (b[1] + b[3]) // 2)
            r.x.move(centre[0] - 5, centre[1])
            time.sleep(0.05)
            r.x.move(*centre)
            shown = wait_for(lambda: r.bar_shown(b), 2.0)
            r.x.move(*AWAY)
            hidden = shown and wait_for(lambda: not r.bar_shown(b), 2.5)
            ok += bool(shown and hidden)
            # Gone to the last pixel before the next caption, or the next text box would take
            # in the fading bar's icons.
            wait_for(lambda: r.bar_gone(b), 2.0)
        out["hoverBar"] = ok

        ok = 0
        mostly, settled = [], []
        for i in range(trials):
            r.x.move(*HOVER)
            if not wait_for(lambda: r.island_height() > closed + 200, 3):
                r.x.move(*AWAY)
                time.sleep(1.5)
                continue
            time.sleep(0.3)
            opened = r.island_height()
            r.x.move(*AWAY)
            left = time.monotonic()
            # Closed: nine tenths of the way down. The close waits 0.6 s after the pointer
            # leaves and then springs shut (0.45 s response): it takes about 0.55 s more to
            # come within 2 px, so "within 1 s" can only mean most of the way.
            near = closed + (opened - closed) // 10
            done = wait_for(lambda: r.island_height() <= near, 3, interval=0.02)
            mostly.append(time.monotonic() - left)
            ok += bool(done and mostly[-1] <= 1.0)
            wait_for(lambda: r.island_height() <= closed + 2, 3, interval=0.02)
            settled.append(time.monotonic() - left)
            time.sleep(0.3)
        out["hoverClose"] = ok
        out["hoverCloseTimes"] = "closed 9/10 of the way after %s s, within 2 px after %s s" % (
            median(mostly), median(settled))

        r.configure(clickThrough=True)
        time.sleep(0.3)
        ok = 0
        for i in range(trials):
            ok += r.reached((MID_X + (i % 5) * 10 - 20, 15))
        out["clickThrough"] = ok
        r.configure(clickThrough=False)

        ok = 0
        firsts = []
        for i in range(trials):
            r.configure(visible=False)
            wait_for(lambda: r.island_height() == 0, 3)
            time.sleep(0.2)
            shown_at = time.monotonic()
            r.configure(visible=True)
            # Visible: the top of the island has darkened the grey below (it fades in).
            seen = wait_for(lambda: max(r.x.grab(PROBE_X, 4, 1, 1).at(0, 0)) < 0x70, 3,
                            interval=0.02)
            firsts.append(time.monotonic() - shown_at)
            ok += bool(seen and firsts[-1] <= 0.5)
        out["firstShow"] = ok
        out["firstShowTime"] = median(firsts)
    finally:
        r.close()
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wayland", action="store_true")
    parser.add_argument("--trials", type=int, default=10)
    args = parser.parse_args()
    where = use_wayland() if args.wayland else "plain X11"
    counts = measure(args.trials)
    print("| goal | %s |" % where)
    print("|---|---|")
    for key in ("outside", "text", "clickThrough", "hoverClose", "hoverBar", "firstShow"):
        print("| %s | %d/%d |" % (key, counts[key], args.trials))
    print("hoverClose (medians): " + counts["hoverCloseTimes"])
    print("firstShow (median): %s s" % counts["firstShowTime"])


if __name__ == "__main__":
    main()
