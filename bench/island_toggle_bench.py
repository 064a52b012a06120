"""How soon the island is back after a flood of visibility toggles, against one toggle measured in
the same run.

From a hidden island, N "island.config" requests alternate hidden and visible within 0.25 s, the
last one visible. The island's body pixel is polled until it has stayed off the grey background
for half a second; the figure is the time from the last request leaving the peer to the last
moment the pixel left the background. The baseline is N = 1 (a single "show"). Pings are sent
during each flood.

Needs DISPLAY (scripts/services) and OVRA_HELPER; prints one JSON line. Arguments: the flood
sizes (default 200 1000).
"""
import json
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import xdisplay  # noqa: E402
from peer import Peer  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from island_bench import Reader, Sender  # noqa: E402

PROBE = (960, 12)  # inside the closed island's black body on the primary monitor
BACKGROUND = 0x808080
SPREAD = 0.25
STABLE = 0.5


def off_background(x):
    r, g, b = x.grab(PROBE[0], PROBE[1], 1, 1).at(0, 0)
    return max(abs(c - 0x80) for c in (r, g, b)) > 12


def wait_state(x, shown, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if off_background(x) == shown:
            return True
        time.sleep(0.005)
    raise AssertionError("the island did not become %s" % ("shown" if shown else "hidden"))


def back_after(x, t_last, timeout=10.0):
    """The time from t_last to the last moment the probe left the background, once it has
    stayed off it for STABLE seconds."""
    deadline = t_last + timeout
    back = None
    while time.monotonic() < deadline:
        now = time.monotonic()
        if off_background(x):
            if back is None:
                back = now
            elif now - back >= STABLE:
                return max(0.0, back - t_last)
        else:
            back = None
    raise AssertionError("the island did not come back")


def flood(sender, reader, x, n):
    """Sends n alternating configurations within SPREAD seconds, the last one visible, with a
    ping every 20 ms; returns (seconds until the island is back, ping times in ms)."""
    reader.wait(sender.send({"cmd": "island.config", "visible": False})[0])
    wait_state(x, False)
    time.sleep(0.2)
    pings = []
    done = threading.Event()

    def pinger():
        while not done.is_set():
            ident, t0 = sender.send({"cmd": "ping"})
            pings.append((reader.wait(ident) - t0) * 1000)
            time.sleep(0.02)

    thread = threading.Thread(target=pinger, daemon=True)
    thread.start()
    start = time.monotonic()
    t_last = start
    for i in range(n):
        _, t_last = sender.send({"cmd": "island.config", "visible": (n - 1 - i) % 2 == 0})
        wait = start + SPREAD * (i + 1) / n - time.monotonic()
        if wait > 0 and i + 1 < n:
            time.sleep(wait)
    back = back_after(x, t_last)
    done.set()
    thread.join(2.0)
    return back, pings


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [200, 1000]
    x = xdisplay.Display()
    x.move(1800, 1000)  # away from the island, so hovering does not open it
    x.window(0, 0, 1920, 200, BACKGROUND)
    peer = Peer()
    peer.start()
    peer.recv_control()
    reader = Reader(peer)
    reader.start()
    sender = Sender(peer)
    try:
        reader.wait(sender.send({"cmd": "island.config", "visible": True})[0])
        reader.wait(sender.send({"cmd": "island.update", "snapshot": {
            "sessionId": "s", "status": "recording", "elapsedMs": 0, "display": "bilingual",
            "ttsEnabled": False, "rows": []}})[0])
        wait_state(x, True)
        single = []
        for _ in range(5):
            single.append(flood(sender, reader, x, 1)[0] * 1000)
        baseline = statistics.median(single)
        result = {"single_toggle_ms_median": round(baseline, 1)}
        ok = True
        for n in sizes:
            back, pings = flood(sender, reader, x, n)
            result["back_ms_%d" % n] = round(back * 1000, 1)
            result["ratio_%d" % n] = round(back * 1000 / max(baseline, 1.0), 2)
            result["ping_ms_max_%d" % n] = round(max(pings), 1) if pings else None
            ok = ok and back < 0.1 and (not pings or max(pings) < 100)
        print(json.dumps(result))
        return 0 if ok else 1
    finally:
        reader.running = False
        reader.join(1.0)
        peer.cleanup()
        x.close()


if __name__ == "__main__":
    sys.exit(main())
