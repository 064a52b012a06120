#!/usr/bin/env python3
"""The helper's CPU with both caption overlays shown (island and subtitle bar) and a caption every
100 ms, against the same helper with the overlays hidden, in one run on the private display.

The captions grow as live translation does (island_cpu.caption); the pointer rests away from
both overlays. CPU is the helper's user and system time as a share of one core. Target: under
4 % with both overlays shown.

    scripts/services start DIR && source DIR/env
    OVRA_HELPER=build/src/OvraDavazAzuzed python3 bench/overlay_cpu.py [seconds]
"""
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))

from peer import Peer  # noqa: E402
import xdisplay  # noqa: E402
from island_cpu import caption, measure, rss_kb  # noqa: E402

TARGET = 0.04


def run(shown, seconds):
    peer = Peer()
    try:
        peer.start()
        assert peer.recv_control()["event"] == "ready"
        peer.send_control({"cmd": "island.config", "id": "c", "visible": shown,
                           "surface": "both"})
        assert peer.recv_control()["id"] == "c"
        peer.send_control({"cmd": "island.update", "id": "u", "snapshot": caption(0)})
        assert peer.recv_control()["id"] == "u"
        time.sleep(1.0)  # the fade-ins settle
        share, n = measure(peer, seconds, True, 1)
        return share, rss_kb(peer.proc.pid), n
    finally:
        peer.cleanup()


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    display = xdisplay.Display()
    display.move(960, 540)  # away from the island at the top and the bar at the bottom
    display.close()
    hidden, _, _ = run(False, seconds)
    shown, rss, updates = run(True, seconds)
    good = shown < TARGET
    print("overlays hidden          %5.2f %% of one core" % (100 * hidden))
    print("island and subtitle bar  %5.2f %% of one core (+%.2f %% over hidden), resident %.1f MB,"
          " %d caption updates" % (100 * shown, 100 * (shown - hidden), rss / 1024, updates))
    print("%s (under %.0f %% with both overlays shown)" % ("PASS" if good else "FAIL", 100 * TARGET))
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
