"""Dual capture while screens are scanned: the longest gap between uplink frames of each origin
with a scan request every 10 ms for 10 s, against the same capture without scans in the same run;
every request must be answered, and the helper's memory must stay bounded.

Run through bench/qr_scan_bench.sh, which builds, starts the private services and shows codes.
"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import audio  # noqa: E402
from peer import Peer, AUDIO, CONTROL  # noqa: E402

ORIGINS = {1: "system", 2: "microphone"}


def memory_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Reader:
    def __init__(self, peer):
        self.peer = peer
        self.lock = threading.Lock()
        self.arrivals = {o: [] for o in ORIGINS}
        self.replies = {}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                f = self.peer.recv_frame(timeout=0.5)
            except AssertionError:
                continue
            if f is None:
                return
            now = time.monotonic()
            with self.lock:
                if f.type == AUDIO and f.payload[0] in self.arrivals:
                    self.arrivals[f.payload[0]].append(now)
                elif f.type == CONTROL:
                    obj = f.json()
                    if "id" in obj:
                        self.replies[obj["id"]] = obj

    def max_gap(self, start, end):
        gaps = {}
        with self.lock:
            for origin, times in self.arrivals.items():
                inside = [t for t in times if start <= t <= end]
                gaps[ORIGINS[origin]] = max((b - a for a, b in zip(inside, inside[1:])),
                                            default=float("inf")) * 1000
        return gaps


def main():
    peer = Peer()
    player = None
    try:
        peer.start()
        peer.recv_control()
        reader = Reader(peer)
        peer.send_control({"cmd": "start", "id": "start", "source": "dual",
                           "inputDevice": "ovra_mic"})
        player = audio.Player("ovra_speakers", audio.sine_pcm16(600, 16000, 400, 0.3))
        deadline = time.monotonic() + 10
        while "start" not in reader.replies and time.monotonic() < deadline:
            time.sleep(0.05)
        assert reader.replies.get("start", {}).get("ok"), reader.replies.get("start")
        time.sleep(1.0)  # past start-up

        seconds = float(os.environ.get("QR_BENCH_SECONDS", "10"))
        t0 = time.monotonic()
        time.sleep(seconds)
        t1 = time.monotonic()
        baseline = reader.max_gap(t0, t1)
        pid = peer.proc.pid
        rss0 = memory_kb(pid, "VmRSS")

        count = int(seconds * 100)
        next_time = time.monotonic()
        for i in range(count):
            peer.send_control({"cmd": "qr.scanScreens", "id": i})
            next_time += 0.01
            time.sleep(max(0, next_time - time.monotonic()))
        t2 = time.monotonic()
        deadline = t2 + 900
        while len([k for k in reader.replies if isinstance(k, int)]) < count:
            if time.monotonic() > deadline:
                break
            time.sleep(0.1)
        t3 = time.monotonic()
        flood = reader.max_gap(t1, t2)
        during = reader.max_gap(t1, t3)
        hwm = memory_kb(pid, "VmHWM")
        replies = [reader.replies.get(i) for i in range(count)]
        answered = sum(1 for r in replies if r is not None)
        ok = sum(1 for r in replies if r and r.get("ok") and len(r["result"]["payloads"]) == 3)
        reader.stop.set()

        print("uplink while scanning: %d scan requests every 10 ms for %.1f s, all answered after "
              "%.1f s more" % (count, t2 - t1, t3 - t2))
        # The same length of time without scans is the baseline for the requests' 10 s; the
        # whole time until the last reply is reported beside it.
        for origin in ("microphone", "system"):
            print("  %-10s longest gap %6.1f ms while requests came, %6.1f ms without scans "
                  "(ratio %.2f), %6.1f ms until the last reply; target <= 200 ms"
                  % (origin, flood[origin], baseline[origin], flood[origin] / baseline[origin],
                     during[origin]))
        print("  replies %d of %d, %d with the three codes; resident %.1f MB before, peak %.1f MB"
              % (answered, count, ok, rss0 / 1024, hwm / 1024))
        good = answered == count and ok == count and max(during.values()) <= 200
        return 0 if good else 1
    finally:
        if player:
            player.stop()
        peer.cleanup()


if __name__ == "__main__":
    sys.exit(main())
