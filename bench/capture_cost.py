#!/usr/bin/env python3
"""Uplink latency, dual-capture CPU and playback CPU of the real helper on the private audio
server, each against a plain recorder or player measured in the same run:

- latency: from a tone's onset in the scripted microphone to the first 80 ms uplink frame that
  carries it, with the plain and with the echo-cancelled microphone, against `parec` of the
  same microphone cut into the same 80 ms frames. The onset itself is taken from a third, plain
  10 ms recorder running at the same time, so both figures share one clock and one reference.
  Where the onset falls inside an 80 ms frame spreads those figures by up to 80 ms; a second
  line takes it out (each arrival less the sound after the onset in its chunk) and shows the
  delay each stream adds, with a few ms of noise.
- dual capture: the helper's CPU while it captures the microphone and the system audio (a tone
  plays on the speakers), against two `parec` of the same sources (microphone, sink monitor).
- playback: the helper's CPU while it plays translated speech sent in 200 ms frames, against
  `pacat` playing the same speech at the same rate.

CPU is the time the scheduler ran the processes' threads over the measuring window (counted in
nanoseconds, from /proc), as a share of one core;
anchor and helper alternate, and each figure is the median over the rounds, with the spread
(lowest to highest) beside it. The machine load (the 1-minute load average) is printed with each
round. With --helpers, several binaries take turns in every phase (the order turns each round),
so that two builds are compared under the same load. The dual phase also prints, per thread of
the helper, its wake-ups (context switches) and CPU per second, against the two recorders'; the
playback phase does the same against `pacat`.

    bench/capture_cost.sh [--pipewire]       builds, starts private services, runs this
    OVRA_HELPER=... python3 bench/capture_cost.py [--seconds S] [--rounds R] [--bursts B]
    python3 bench/capture_cost.py --helpers main=/path/a,new=/path/b [...]
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import audio  # noqa: E402
from peer import Peer, AUDIO, PLAYBACK  # noqa: E402

RATE = 16000
FRAME_BYTES = 2560  # 80 ms of 16 kHz mono s16le, the uplink's frame
BLOCK_BYTES = 320  # 10 ms: the granularity at which a frame "carries" the tone
THRESHOLD = 0.05  # RMS of a 10 ms block that carries the tone (the tone is at 0.5)
ONSET_SAMPLE = 0.05 * 32768  # the tone's first samples past zero
MIC = 2


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def cpu_seconds(pid, task=None):
    """CPU time the process (or one of its threads) has run, in seconds. A thread's is counted
    by the scheduler in nanoseconds; the process's in 10 ms ticks, which keep the threads that
    ended."""
    if task is not None:
        with open("/proc/%d/task/%d/schedstat" % (pid, task)) as f:
            return int(f.read().split()[0]) / 1e9
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_reading(pid):
    """(threads, their CPU seconds in nanoseconds' precision, the process's in ticks)."""
    tids = []
    exact = 0.0
    for tid in sorted(int(t) for t in os.listdir("/proc/%d/task" % pid)):
        try:
            exact += cpu_seconds(pid, tid)
            tids.append(tid)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return tids, exact, cpu_seconds(pid)


def cpu_used(before, after):
    """CPU seconds between two readings: exact while the same threads ran, else in ticks (a
    thread that ended takes its time out of the exact sum). A 10 s window of a process at 1-2 %
    of a core is only 10-20 ticks."""
    if before[0] == after[0]:
        return after[1] - before[1]
    return after[2] - before[2]


def threads_of(pid):
    """{tid: (name, context switches, CPU seconds)} of the process's threads now."""
    result = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            switches = 0
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            result[int(tid)] = (name, switches, cpu_seconds(pid, int(tid)))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return result


def thread_rates(pids, before, after, seconds):
    """{thread name: [threads, wake-ups/s, CPU share]} over the window, summed over threads that
    share a name (a connection's loop thread each)."""
    rates = {}
    for pid in pids:
        for tid, (name, switches, cpu) in after[pid].items():
            _, s0, c0 = before[pid].get(tid, (name, 0, 0.0))
            row = rates.setdefault(name, [0, 0.0, 0.0])
            row[0] += 1
            row[1] += (switches - s0) / seconds
            row[2] += (cpu - c0) / seconds
    return rates


THREADS = {}  # the last window's per-thread rates, by what was measured


def carries_tone(pcm):
    return any(audio.rms(pcm[i:i + BLOCK_BYTES]) > THRESHOLD
               for i in range(0, len(pcm) - BLOCK_BYTES + 1, BLOCK_BYTES))


class Feeder:
    """Keeps the scripted microphone fed in real time with silence, and tone on request."""

    def __init__(self):
        self.proc = subprocess.Popen(
            ["pacat", "--playback", "-d", "ovra_mic_feed", "--rate=%d" % RATE, "--channels=1",
             "--format=s16le", "--raw", "--latency-msec=10"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.tone_until = 0.0
        self.running = True
        self.tone = audio.sine_pcm16(1000, RATE, 0.01)
        self.silence = bytes(len(self.tone))
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        next_time = time.monotonic()
        while self.running:
            chunk = self.tone if time.monotonic() < self.tone_until else self.silence
            try:
                self.proc.stdin.write(chunk)
                self.proc.stdin.flush()
            except (BrokenPipeError, ValueError):
                return
            next_time += 0.01
            time.sleep(max(0, next_time - time.monotonic()))

    def burst(self, seconds):
        self.tone_until = time.monotonic() + seconds

    def stop(self):
        self.running = False
        self.thread.join(timeout=2)
        self.proc.terminate()
        self.proc.wait()


def samples_from_onset(pcm):
    """Samples from the chunk's first sample of tone to its end."""
    values = audio.samples(pcm)
    for i, v in enumerate(values):
        if abs(v) > ONSET_SAMPLE:
            return len(values) - i
    return 0


class Onsets:
    """Arrival times of the chunks at which a stream turns from silence to tone, and each
    arrival less the sound that followed the onset in its chunk: when the onset would have
    arrived had the stream been delivered sample by sample. The second is free of where the
    onset fell inside the chunk, so it shows a stream's delay with little noise."""

    def __init__(self):
        self.times = []
        self.starts = []
        self.loud = False
        self.lock = threading.Lock()

    def chunk(self, pcm, arrived):
        loud = carries_tone(pcm)
        with self.lock:
            if loud and not self.loud:
                self.times.append(arrived)
                self.starts.append(arrived - samples_from_onset(pcm) / RATE)
            self.loud = loud


def recorder(onsets, stop, chunk_bytes):
    """parec of the microphone, read in chunks of the given size as they fill."""
    proc = subprocess.Popen(["parec", "-d", "ovra_mic", "--rate=%d" % RATE, "--channels=1",
                             "--format=s16le", "--raw", "--latency-msec=10"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        while not stop.is_set():
            data = proc.stdout.read(chunk_bytes)
            if len(data) < chunk_bytes:
                break
            onsets.chunk(data, time.monotonic())
    finally:
        proc.terminate()
        proc.wait()


def request(peer, obj):
    peer.send_control(obj)
    while True:
        reply = peer.recv_control(timeout=10)
        assert reply is not None, "helper closed the connection"
        if reply.get("id") == obj["id"]:
            assert reply.get("ok", True), reply
            return reply


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def latency(echo_cancellation, bursts, rng):
    """Latencies (ms) of the helper's and the framed recorder's first frame after each onset."""
    peer = Peer()
    feeder = Feeder()
    stop = threading.Event()
    threads = []
    try:
        peer.start()
        peer.recv_control()
        request(peer, {"cmd": "start", "id": "s", "source": "mic", "inputDevice": "ovra_mic",
                       "echoCancellation": echo_cancellation})
        reference, framed, helper = Onsets(), Onsets(), Onsets()
        for onsets, size in ((reference, BLOCK_BYTES), (framed, FRAME_BYTES)):
            threads.append(threading.Thread(target=recorder, args=(onsets, stop, size),
                                             daemon=True))

        def helper_reader():
            while not stop.is_set():
                try:
                    f = peer.recv_frame(timeout=0.5)
                except AssertionError:
                    continue
                if f is None:
                    return
                if f.type == AUDIO and f.payload[0] == MIC:
                    helper.chunk(f.payload[1:], time.monotonic())

        threads.append(threading.Thread(target=helper_reader, daemon=True))
        for t in threads:
            t.start()
        time.sleep(1.5)  # past start-up (and the canceller's first adaptation)
        for _ in range(bursts):
            time.sleep(0.5 + rng.random() * 0.08)  # onsets at every place inside a frame
            feeder.burst(0.25)
        time.sleep(1.0)
        stop.set()
        for t in threads:
            t.join(timeout=3)

        def matched(onsets):
            frames, delays = [], []
            for r, start in zip(reference.times, reference.starts):
                later = [i for i, t in enumerate(onsets.times) if r - 0.005 <= t <= r + 0.4]
                if later:
                    frames.append((onsets.times[later[0]] - r) * 1000)
                    delays.append((onsets.starts[later[0]] - start) * 1000)
            return frames, delays

        return matched(helper), matched(framed), len(reference.times)
    finally:
        stop.set()
        feeder.stop()
        peer.cleanup()


def measure(pids, seconds, during=None, threads=None):
    """Share of one core that the processes used over the window."""
    tasks0 = {p: threads_of(p) for p in pids} if threads else None
    cpu0, t0 = [cpu_reading(p) for p in pids], time.monotonic()
    deadline = t0 + seconds
    while time.monotonic() < deadline:
        if during:
            during()
        else:
            time.sleep(0.05)
    cpu1, t1 = [cpu_reading(p) for p in pids], time.monotonic()
    if threads:
        THREADS[threads] = thread_rates(pids, tasks0, {p: threads_of(p) for p in pids}, t1 - t0)
    return sum(cpu_used(a, b) for a, b in zip(cpu0, cpu1)) / (t1 - t0)


def dual_anchor(seconds):
    # Delivered every 10 ms like the helper's two streams: a recorder left at the server's
    # default fragment wakes a few times a second and says nothing about the same work.
    procs = [subprocess.Popen(["parec", "-d", d, "--rate=%d" % RATE, "--channels=1",
                               "--format=s16le", "--raw", "--latency-msec=10"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
             for d in ("ovra_mic", "ovra_speakers.monitor")]
    try:
        time.sleep(1.0)
        return measure([p.pid for p in procs], seconds, threads="anchor")
    finally:
        for p in procs:
            p.terminate()
            p.wait()


def dual_helper(seconds):
    peer = Peer()
    try:
        peer.start()
        peer.recv_control()
        request(peer, {"cmd": "start", "id": "s", "source": "dual", "inputDevice": "ovra_mic"})
        time.sleep(1.0)
        frames = [0]

        def drain():
            for f in peer.frames_for(0.05):
                frames[0] += f.type == AUDIO
        share = measure([peer.proc.pid], seconds, drain, threads="helper")
        assert frames[0] > seconds * 12 * 2 * 0.8, "too few audio frames: %d" % frames[0]
        return share
    finally:
        peer.cleanup()


def playback_anchor(seconds, pcm, rate):
    proc = subprocess.Popen(["pacat", "--playback", "-d", "ovra_speakers", "--rate=%d" % rate,
                             "--channels=1", "--format=s16le", "--raw"],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    feeder = threading.Thread(target=lambda: _write(proc, pcm), daemon=True)
    feeder.start()
    try:
        time.sleep(1.0)
        return measure([proc.pid], seconds, threads="anchor")
    finally:
        proc.terminate()
        proc.wait()


def _write(proc, pcm):
    try:
        proc.stdin.write(pcm)
        proc.stdin.close()
    except (BrokenPipeError, ValueError):
        pass


def playback_helper(seconds, pcm, rate):
    peer = Peer()
    try:
        peer.start()
        peer.recv_control()
        request(peer, {"cmd": "play", "id": "p", "sampleRate": rate})
        frame = rate // 5 * 2
        state = {"sent": 0, "at": 0, "t0": time.monotonic()}

        def feed():
            # Frames as the application sends them: 200 ms of speech every 200 ms.
            while time.monotonic() >= state["t0"] + state["sent"] * 0.2:
                peer.send_frame(PLAYBACK, pcm[state["at"]:state["at"] + frame])
                state["at"] = (state["at"] + frame) % len(pcm)
                state["sent"] += 1
            peer.frames_for(0.02)
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            feed()
        return measure([peer.proc.pid], seconds, feed, threads="helper")
    finally:
        peer.cleanup()


def speech(seconds):
    from test_aec import speech as espeak  # noqa: E402
    return espeak(seconds)


def use(path):
    os.environ["OVRA_HELPER"] = path


def spread(values, fmt="%.2f"):
    return (fmt + "-" + fmt) % (min(values), max(values))


def report_latency(name, bursts, rng, helpers, rounds, rows):
    excess = {label: ([], [], []) for label, _ in helpers}
    for r in range(rounds):
        order = helpers[r % len(helpers):] + helpers[:r % len(helpers)]
        for label, path in order:
            use(path)
            (helper, helper_delay), (framed, framed_delay), onsets = latency(
                name == "echo-cancelled", bursts, rng)
            if len(helper) < bursts // 2 or len(framed) < bursts // 2:
                print("latency %-15s %-8s: too few onsets matched (reference %d, helper %d, "
                      "framed %d)" % (name, label, onsets, len(helper), len(framed)))
                rows.append(False)
                continue
            hm, hp = statistics.median(helper), percentile(helper, 95)
            fm, fp = statistics.median(framed), percentile(framed, 95)
            # Where the onset fell in each 80 ms frame spreads the figures by up to 80 ms; with
            # it taken out, the difference of the two streams' delays is what the helper adds.
            dh, df = statistics.median(helper_delay), statistics.median(framed_delay)
            for values, v in zip(excess[label], (hm - fm, hp - fp, dh - df)):
                values.append(v)
            print("latency %-15s %-8s: helper median %5.1f ms p95 %5.1f ms | framed parec median "
                  "%5.1f ms p95 %5.1f ms | excess %+5.1f / %+5.1f ms | phase-free: helper "
                  "adds %+5.1f ms  [%d onsets, load %.1f]"
                  % (name, label, hm, hp, fm, fp, hm - fm, hp - fp, dh - df, len(helper), load()))
    for label, _ in helpers:
        med, p95, adds = excess[label]
        if not med:
            continue
        ok = statistics.median(med) <= 20 and statistics.median(p95) <= 30
        rows.append(ok)
        print("latency %-15s %-8s: excess median %+5.1f ms (%s), p95 %+5.1f ms (%s) (goal <= "
              "+20 / +30) %s; helper adds %+5.1f ms phase-free (%s)"
              % (name, label, statistics.median(med), spread(med, "%+.1f"),
                 statistics.median(p95), spread(p95, "%+.1f"), "ok" if ok else "OVER",
                 statistics.median(adds), spread(adds, "%+.1f")))


def print_threads(label):
    helper, anchor = THREADS.pop("helper", None), THREADS.pop("anchor", None)
    if not helper:
        return
    total = sum(row[1] for row in helper.values())
    parts = ["%s x%d %.0f/s %.2f%%" % (name, n, wakes, 100 * cpu)
             for name, (n, wakes, cpu) in sorted(helper.items(), key=lambda i: -i[1][1])
             if wakes >= 0.5 or cpu >= 0.0005]
    print("    %s threads: %.0f wake-ups/s (%s)" % (label, total, "; ".join(parts)))
    if anchor:
        print("    anchor: %.0f wake-ups/s" % sum(row[1] for row in anchor.values()))


def report_cpu(name, goal, anchor, helper, helpers, rounds, rows):
    ratios = {label: ([], []) for label, _ in helpers}
    anchors = []
    for r in range(rounds):
        order = helpers[r % len(helpers):] + helpers[:r % len(helpers)]
        for label, path in order:
            # Each binary gets an anchor of its own just before it, under the same load.
            a = anchor()
            use(path)
            h = helper()
            anchors.append(a)
            ratios[label][0].append(h)
            ratios[label][1].append(h / a if a > 0 else float("inf"))
            print("  %s round %d %-8s: helper %.2f %%, anchor %.2f %%, ratio %.2f  [load %.1f]"
                  % (name, r + 1, label, 100 * h, 100 * a, ratios[label][1][-1], load()))
            print_threads(label)
    for label, _ in helpers:
        hs, rs = ratios[label]
        ratio = statistics.median(rs)
        ok = ratio <= goal
        rows.append(ok)
        print("%-16s %-8s: helper %.2f %% of a core, anchor %.2f %%, median ratio %.2f (%s over "
              "%d rounds) (goal <= %.1f) %s"
              % (name, label, 100 * statistics.median(hs), 100 * statistics.median(anchors),
                 ratio, spread(rs), len(rs), goal, "ok" if ok else "OVER"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=20.0, help="CPU window per round")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--bursts", type=int, default=40, help="tone onsets per latency run")
    parser.add_argument("--only", choices=("latency", "plain", "dual", "playback"),
                        help="one phase; plain: the plain microphone's latency only")
    parser.add_argument("--helpers", help="label=binary,... taking turns (default: $OVRA_HELPER)")
    args = parser.parse_args()
    if args.helpers:
        helpers = [tuple(item.split("=", 1)) for item in args.helpers.split(",")]
    else:
        helpers = [("helper", os.environ.get("OVRA_HELPER", ""))]
    rng = random.Random(19)
    rows = []
    print("server: %s" % os.environ.get("OVRA_AUDIO_SERVER", "pulseaudio"))
    if args.only in (None, "latency", "plain"):
        for name in ("plain",) if args.only == "plain" else ("plain", "echo-cancelled"):
            report_latency(name, args.bursts, rng, helpers, args.rounds, rows)
    if args.only in (None, "dual"):
        report_cpu("dual capture", 1.5, lambda: dual_anchor(args.seconds),
                   lambda: dual_helper(args.seconds), helpers, args.rounds, rows)
    if args.only in (None, "playback"):
        pcm, rate = speech(args.seconds + 5)
        report_cpu("playback", 2.0, lambda: playback_anchor(args.seconds, pcm, rate),
                   lambda: playback_helper(args.seconds, pcm, rate), helpers, args.rounds, rows)
    return 0 if all(rows) else 1


if __name__ == "__main__":
    sys.exit(main())
