"""Island figures of the real helper on the private display, each against a baseline measured
in the same run:

- latency: from an "island.update" leaving the peer to the first screen picture whose caption
  strip shows it, against one redraw of a plain window of our own seen by the same screen poll;
- burst: 1,000 snapshots of six long rows within one second: the helper's resident memory
  growth (after 150 snapshots of the same shape have filled the bounded text caches), and the replies to
  pings sent meanwhile, against pings on the idle helper.

Needs DISPLAY (scripts/services) and OVRA_HELPER; prints one JSON line.
"""
import ctypes
import json
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import xdisplay  # noqa: E402
from peer import Peer, CONTROL, encode_control  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from island_cpu import rss_kb  # noqa: E402

MID_X = 960
STRIP = (MID_X - 160, 30, 320, 26)  # the closed island's caption strip on the primary monitor

_x11 = xdisplay._x11
_x11.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
_x11.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]


def signature(x, rect):
    img = x.grab(*rect)
    return img.data


class Reader(threading.Thread):
    """Reads every frame and notes when each reply arrived, by id."""

    def __init__(self, peer):
        super().__init__(daemon=True)
        self.peer = peer
        self.arrived = {}
        self.cond = threading.Condition()
        self.running = True

    def run(self):
        while self.running:
            try:
                frame = self.peer.recv_frame(0.2)
            except AssertionError:
                continue
            if frame is None:
                return
            if frame.type != CONTROL:
                continue
            msg = frame.json()
            if "id" in msg:
                with self.cond:
                    self.arrived[msg["id"]] = time.monotonic()
                    self.cond.notify_all()

    def wait(self, ident, timeout=5.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while ident not in self.arrived:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no reply to %r" % ident)
                self.cond.wait(left)
            return self.arrived[ident]


class Sender:
    def __init__(self, peer):
        self.peer = peer
        self.lock = threading.Lock()
        self.next_id = 0

    def send(self, obj):
        with self.lock:
            self.next_id += 1
            ident = self.next_id
            data = encode_control(dict(obj, id=ident))
            self.peer.send(data)
            return ident, time.monotonic()


def snapshot(rows):
    return {"cmd": "island.update",
            "snapshot": {"sessionId": "s", "status": "recording", "elapsedMs": 0,
                         "display": "bilingual", "ttsEnabled": False, "rows": rows}}


def row(i, length=40):
    text = ("caption %d " % i) * (length // 10)
    return {"id": "r%d" % i, "source": text[:length], "translation": "字幕%d" % i,
            "sourceDone": True, "translationDone": True}


def poll_change(x, rect, before, timeout=2.0):
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if signature(x, rect) != before:
            return time.monotonic()
    raise AssertionError("the screen did not change")


def ping_ms(sender, reader, count=20, pause=0.02):
    out = []
    for _ in range(count):
        ident, t0 = sender.send({"cmd": "ping"})
        out.append((reader.wait(ident) - t0) * 1000)
        time.sleep(pause)
    return out


def main():
    x = xdisplay.Display()
    x.move(1800, 1000)
    peer = Peer()
    peer.start()
    peer.recv_control()
    reader = Reader(peer)
    reader.start()
    sender = Sender(peer)
    try:
        reader.wait(sender.send({"cmd": "island.config", "visible": True})[0])
        reader.wait(sender.send(snapshot([]))[0])
        time.sleep(1.0)  # the fade-in

        # Latency of a new caption, screen to screen.
        latencies = []
        for i in range(40):
            before = signature(x, STRIP)
            _, t0 = sender.send(snapshot([row(i)]))
            latencies.append((poll_change(x, STRIP, before) - t0) * 1000)
            time.sleep(0.25)  # let the strip settle before the next

        # One redraw of a window of our own, seen by the same poll.
        own = x.window(100, 700, 60, 30, 0x000000)
        time.sleep(0.3)
        redraws = []
        for i in range(40):
            rect = (100, 700, 60, 30)
            before = signature(x, rect)
            t0 = time.monotonic()
            _x11.XSetWindowBackground(x.dpy, own, 0xFFFFFF if i % 2 == 0 else 0x000000)
            _x11.XClearWindow(x.dpy, own)
            _x11.XFlush(x.dpy)
            redraws.append((poll_change(x, rect, before) - t0) * 1000)
            time.sleep(0.05)

        # Burst: 1,000 snapshots of six long rows in one second, pings meanwhile.
        idle_pings = ping_ms(sender, reader)
        long_rows = [row(i, 2000) for i in range(6)]
        # The first drawings of long captions load glyphs and fill the cache of text layouts
        # (bounded by 64 KiB of their text; with the glyphs about 4 MB); that is warm-up,
        # reported apart, not growth with the burst.
        rss_cold = rss_kb(peer.proc.pid)
        for i in range(150):
            rows = list(long_rows)
            rows[-1] = dict(rows[-1], source="warm %d %s" % (i, rows[-1]["source"]))
            sender.send(snapshot(rows))
            time.sleep(0.02)
        reader.wait(sender.send({"cmd": "ping"})[0])
        time.sleep(1.0)
        rss_before = rss_kb(peer.proc.pid)
        done = threading.Event()

        def burst():
            start = time.monotonic()
            for i in range(1000):
                rows = list(long_rows)
                rows[-1] = dict(rows[-1], source="%d %s" % (i, rows[-1]["source"]))
                sender.send(snapshot(rows))
                wait = start + (i + 1) / 1000 - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
            done.set()

        threading.Thread(target=burst, daemon=True).start()
        burst_pings = []
        while not done.is_set():
            burst_pings += ping_ms(sender, reader, 1, 0.02)
        last, _ = sender.send({"cmd": "ping"})
        reader.wait(last, 10.0)
        time.sleep(1.0)
        rss_after = rss_kb(peer.proc.pid)

        result = {
            "latency_ms_median": round(statistics.median(latencies), 2),
            "latency_ms_p90": round(sorted(latencies)[int(len(latencies) * 0.9)], 2),
            "own_window_redraw_ms_median": round(statistics.median(redraws), 2),
            "latency_over_redraw": round(statistics.median(latencies) /
                                         max(statistics.median(redraws), 1e-3), 2),
            "ping_ms_idle_max": round(max(idle_pings), 2),
            "ping_ms_burst_max": round(max(burst_pings), 2),
            "ping_ms_burst_median": round(statistics.median(burst_pings), 2),
            "pings_during_burst": len(burst_pings),
            "rss_growth_kb": rss_after - rss_before,
            "rss_warmup_kb": rss_before - rss_cold,
        }
        print(json.dumps(result))
        ok = (result["latency_ms_median"] < 20 and result["ping_ms_burst_max"] < 100 and
              result["rss_growth_kb"] < 5 * 1024)
        return 0 if ok else 1
    finally:
        reader.running = False
        reader.join(1.0)
        peer.cleanup()
        x.close()


if __name__ == "__main__":
    sys.exit(main())
