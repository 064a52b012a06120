"""What the screen shows while the subtitle captions change, sampled from outside:

    OVRA_HELPER=build/src/OvraDavazAzuzed python3 bench/overlay_swap_frames.py [--wayland]
        [--seconds S] [--every MS]

The captions alternate between two texts every MS milliseconds for S seconds while one pixel of
the subtitle bar's background (beside the text, under both captions) is read again and again.
Each reading is one of: the bar once (as it shows when still), the bar twice (an old picture
still under the new one: darker, and its text shows through), or no bar (neither picture). The
counts and the longest stretch of each follow. --wayland as in bench/overlay_goals.py.
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from overlay_goals import SCREEN_H, Rig, use_wayland  # noqa: E402
from xdisplay import wait_for  # noqa: E402

TEXTS = ("Subtitles appear here, one after another", "Captions follow the speaker as they go")


def left_edge(r, box):
    """Where the bar's dark box begins left of the text, on the text's middle row."""
    y = (box[1] + box[3]) // 2
    img = r.x.grab(0, y, box[0], 1)
    x = box[0] - 1
    while x > 0 and max(img.at(x, 0)) < 0x70:
        x -= 1
    return x + 1, y


def level(p):
    return sum(p) / 3


def measure(seconds, every):
    r = Rig()
    try:
        r.configure()
        boxes, edges = [], []
        for i, text in enumerate(TEXTS):
            r.caption(i, text)
            time.sleep(0.5)
            box = wait_for(r.text_box, 5)
            if not box:
                raise RuntimeError("no subtitle text:\n" + r.peer.stderr()[-2000:])
            boxes.append(box)
            edges.append(left_edge(r, box))
        # Inside both bars, left of both texts.
        spot = (max(e[0] for e in edges) + 4, (boxes[0][1] + boxes[0][3]) // 2)
        if spot[0] >= min(b[0] for b in boxes) - 2:
            raise RuntimeError("no background beside the text: %r %r" % (edges, boxes))
        once = level(r.x.grab(*spot, 1, 1).at(0, 0))
        grey = 0x80
        counts = {"once": 0, "twice": 0, "none": 0}
        longest = {k: 0.0 for k in counts}
        run_kind, run_start = None, 0.0
        end = time.monotonic() + seconds
        next_change, n = time.monotonic(), 0
        while time.monotonic() < end:
            now = time.monotonic()
            if now >= next_change:
                n += 1
                r.caption(10 + n, TEXTS[n % 2])
                next_change = now + every / 1000
            v = level(r.x.grab(*spot, 1, 1).at(0, 0))
            if abs(v - grey) <= 6:
                kind = "none"
            elif v < once - 6:
                kind = "twice"
            else:
                kind = "once"
            counts[kind] += 1
            t = time.monotonic()
            if kind != run_kind:
                run_kind, run_start = kind, t
            longest[kind] = max(longest[kind], t - run_start)
        return {"changes": n, "once": once, "counts": counts, "longest": longest, "spot": spot}
    finally:
        r.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wayland", action="store_true")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--every", type=float, default=150)
    args = parser.parse_args()
    where = use_wayland() if args.wayland else "plain X11"
    f = measure(args.seconds, args.every)
    total = sum(f["counts"].values())
    print("%s: %d caption changes, every %d ms; %d readings of the bar's background at %r "
          "(still: level %.0f)" % (where, f["changes"], args.every, total, f["spot"], f["once"]))
    for kind in ("once", "twice", "none"):
        print("  %-6s %6d (%5.1f %%), longest %3.0f ms" % (
            kind, f["counts"][kind], 100.0 * f["counts"][kind] / max(1, total),
            1000 * f["longest"][kind]))


if __name__ == "__main__":
    main()
