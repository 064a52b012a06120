#!/usr/bin/env python3
"""The helper's CPU and memory with the island shown, against the same helper with the island
hidden, in one run on the private display.

Phases (each `seconds` long, the pointer kept away from the island):
  hidden     the island configured invisible, nothing arriving (the baseline)
  idle       the island shown, status idle, no snapshot arriving: nothing moves
  recording  the island shown while recording: the dot breathes and the clock ticks
  captions   recording with a snapshot every 100 ms whose caption grows as live translation does

CPU is the helper's user and system time as a share of one core; memory is its resident set at
the end of the phase. Targets: idle under 0.2 %, recording under 1 %, captions under 3 %,
resident memory under 60 MB.

    scripts/services start DIR && source DIR/env
    OVRA_HELPER=build/src/OvraDavazAzuzed python3 bench/island_cpu.py [seconds]
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from peer import Peer  # noqa: E402
import xdisplay  # noqa: E402

WORDS = ["会议", "字幕", "正在", "翻译", "内容", "继续", "今天", "讨论"]
ENGLISH = ["the", "meeting", "captions", "keep", "coming", "while", "we", "talk"]
TARGETS = {"idle": 0.002, "recording": 0.01, "captions": 0.03}
RSS_TARGET_KB = 60 * 1024


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def caption(n):
    """The n-th update of a caption that grows by a few words, a new row every 30 updates."""
    row, k = n // 30, n % 30 + 1
    source = " ".join(ENGLISH[(row + i) % 8] for i in range(3 * k))
    translation = "".join(WORDS[(row + i) % 8] for i in range(2 * k))
    return {"status": "recording", "elapsedMs": n * 100, "display": "bilingual",
            "rows": [{"id": "r%d" % row, "source": source, "translation": translation,
                      "sourceDone": False, "translationDone": False}]}


def measure(peer, seconds, captions, first):
    """The helper's share of one core over `seconds`, sending caption(n) every 100 ms from n =
    `first` when `captions` is set; also the next n."""
    pid = peer.proc.pid
    cpu0, wall0 = cpu_seconds(pid), time.monotonic()
    n = first
    while time.monotonic() - wall0 < seconds:
        if not captions:
            time.sleep(min(0.5, max(0.0, seconds - (time.monotonic() - wall0))))
            continue
        due = wall0 + (n - first) * 0.1
        if time.monotonic() < due:
            time.sleep(due - time.monotonic())
        peer.send_control({"cmd": "island.update", "id": n, "snapshot": caption(n)})
        n += 1
        while peer.frames_for(0):
            pass
    cpu1, wall1 = cpu_seconds(pid), time.monotonic()
    return (cpu1 - cpu0) / (wall1 - wall0), n


def run(phase, seconds):
    peer = Peer()
    try:
        peer.start()
        assert peer.recv_control()["event"] == "ready"
        peer.send_control({"cmd": "island.config", "id": "c", "visible": phase != "hidden",
                           "surface": "island"})
        assert peer.recv_control()["id"] == "c"
        status = "idle" if phase in ("hidden", "idle") else "recording"
        peer.send_control({"cmd": "island.update", "id": "u", "snapshot": {
            "status": status, "elapsedMs": 0, "display": "bilingual", "rows": [
                {"id": "r", "source": "a caption", "translation": "一条字幕",
                 "sourceDone": True, "translationDone": True}]}})
        assert peer.recv_control()["id"] == "u"
        time.sleep(1.0)  # the fade-in and the first springs settle
        share, _ = measure(peer, seconds, phase == "captions", 0)
        return share, rss_kb(peer.proc.pid)
    finally:
        peer.cleanup()


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    display = xdisplay.Display()
    display.move(100, 1000)  # away from the island, which hangs from the top
    display.close()
    results = {phase: run(phase, seconds) for phase in ("hidden", "idle", "recording", "captions")}
    base = results["hidden"][0]
    ok = True
    for phase, (cpu, rss) in results.items():
        target = TARGETS.get(phase)
        verdict = ""
        if target is not None:
            good = cpu < target and rss < RSS_TARGET_KB
            ok = ok and good
            verdict = "%s (under %.1f %%)" % ("PASS" if good else "FAIL", 100 * target)
        extra = " (+%.2f %% over hidden)" % (100 * (cpu - base)) if phase != "hidden" else ""
        print("%-10s %5.2f %% of one core%s, resident %5.1f MB %s"
              % (phase, 100 * cpu, extra, rss / 1024, verdict))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
