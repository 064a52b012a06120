"""What the screen shows while the subtitle captions change, sampled from outside:

    OVRA_HELPER=build/src/OvraDavazAzuzed python3 bench/overlay_swap_frames.py [--wayland]
        [--seconds S] [--every MS]

The captions alternate between two texts every MS milliseconds for S seconds while the band
holding them is read again and again. Each reading shows one text (once), both at the same time
(twice: an old picture still under the new one), neither (none), or something between (a text
partly drawn). The counts and the longest stretch of each follow. --wayland as in
bench/overlay_goals.py.
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from overlay_goals import Rig, use_wayland  # noqa: E402
from xdisplay import wait_for  # noqa: E402

TEXTS = ("Subtitles appear here, one after another", "Captions follow the speaker as they go")


def white(p):
    return min(p) >= 230


def measure(seconds, every):
    r = Rig()
    try:
        r.configure()
        boxes = []
        for i, text in enumerate(TEXTS):
            r.caption(i, text)
            time.sleep(0.5)
            box = wait_for(r.text_box, 5)
            if not box:
                raise RuntimeError("no subtitle text:\n" + r.peer.stderr()[-2000:])
            boxes.append(box)
        # One band holding both texts; which of its pixels are white under each text alone.
        x0 = min(b[0] for b in boxes) - 4
        y0 = min(b[1] for b in boxes) - 4
        band = (x0, y0, max(b[2] for b in boxes) + 5 - x0, max(b[3] for b in boxes) + 5 - y0)
        masks = []
        for i, text in enumerate(TEXTS):
            r.caption(2 + i, text)
            time.sleep(0.5)
            img = r.x.grab(*band)
            masks.append({(x, y) for y in range(img.height) for x in range(img.width)
                          if white(img.at(x, y))})
        only = [sorted(masks[0] - masks[1])[::7], sorted(masks[1] - masks[0])[::7]]
        if min(len(o) for o in only) < 20:
            raise RuntimeError("the two texts hardly differ on screen")
        counts = {"once": 0, "twice": 0, "none": 0, "between": 0}
        longest = {k: 0.0 for k in counts}
        run_kind, run_start = None, 0.0
        end = time.monotonic() + seconds
        next_change, n = time.monotonic(), 0
        last_text, switches = None, -1
        while time.monotonic() < end:
            now = time.monotonic()
            if now >= next_change:
                n += 1
                r.caption(10 + n, TEXTS[n % 2])
                next_change = now + every / 1000
            img = r.x.grab(*band)
            shown = [sum(white(img.at(x, y)) for x, y in o) / len(o) for o in only]
            if min(shown) > 0.25:
                kind = "twice"
            elif max(shown) > 0.8 and min(shown) < 0.1:
                kind = "once"
                which = shown.index(max(shown))
                switches += which != last_text
                last_text = which
            elif max(shown) < 0.05:
                kind = "none"
            else:
                kind = "between"
            counts[kind] += 1
            t = time.monotonic()
            if kind != run_kind:
                run_kind, run_start = kind, t
            longest[kind] = max(longest[kind], t - run_start)
        return {"changes": n, "seen": switches, "counts": counts, "longest": longest, "band": band}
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
    print("%s: %d caption changes, every %d ms, %d seen; %d readings of the text band %r" % (
        where, f["changes"], args.every, f["seen"], total, f["band"]))
    for kind in ("once", "twice", "none", "between"):
        print("  %-6s %6d (%5.1f %%), longest %3.0f ms" % (
            kind, f["counts"][kind], 100.0 * f["counts"][kind] / max(1, total),
            1000 * f["longest"][kind]))


if __name__ == "__main__":
    main()
