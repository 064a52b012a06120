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

CPU is user and system time from /proc over the measuring window, as a share of one core;
anchor and helper alternate, and each figure is the median over the rounds. The machine load
(the 1-minute load average) is printed with each round.

    bench/capture_cost.sh [--pipewire]       builds, starts private services, runs this
    OVRA_HELPER=... python3 bench/capture_cost.py [--seconds S] [--rounds R] [--bursts B]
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


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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


def measure(pids, seconds, during=None):
    """Share of one core that the processes used over the window."""
    cpu0, t0 = sum(cpu_seconds(p) for p in pids), time.monotonic()
    deadline = t0 + seconds
    while time.monotonic() < deadline:
        if during:
            during()
        else:
            time.sleep(0.05)
    cpu1, t1 = sum(cpu_seconds(p) for p in pids), time.monotonic()
    return (cpu1 - cpu0) / (t1 - t0)


def dual_anchor(seconds):
    # Delivered every 10 ms like the helper's two streams: a recorder left at the server's
    # default fragment wakes a few times a second and says nothing about the same work.
    procs = [subprocess.Popen(["parec", "-d", d, "--rate=%d" % RATE, "--channels=1",
                               "--format=s16le", "--raw", "--latency-msec=10"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
             for d in ("ovra_mic", "ovra_speakers.monitor")]
    try:
        time.sleep(1.0)
        return measure([p.pid for p in procs], seconds)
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
        share = measure([peer.proc.pid], seconds, drain)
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
        return measure([proc.pid], seconds)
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
        return measure([peer.proc.pid], seconds, feed)
    finally:
        peer.cleanup()


def speech(seconds):
    from test_aec import speech as espeak  # noqa: E402
    return espeak(seconds)


def report_latency(name, bursts, rng, rows):
    (helper, helper_delay), (framed, framed_delay), onsets = latency(
        name == "echo-cancelled", bursts, rng)
    if len(helper) < bursts // 2 or len(framed) < bursts // 2:
        print("latency %-15s: too few onsets matched (reference %d, helper %d, framed %d)"
              % (name, onsets, len(helper), len(framed)))
        rows.append(False)
        return
    hm, hp = statistics.median(helper), percentile(helper, 95)
    fm, fp = statistics.median(framed), percentile(framed, 95)
    ok = hm <= fm + 20 and hp <= fp + 30
    rows.append(ok)
    print("latency %-15s: helper median %5.1f ms p95 %5.1f ms | framed parec median %5.1f ms "
          "p95 %5.1f ms | excess %+5.1f / %+5.1f ms (goal <= +20 / +30) %s  [%d onsets, load %.1f]"
          % (name, hm, hp, fm, fp, hm - fm, hp - fp, "ok" if ok else "OVER", len(helper), load()))
    # Where the onset fell in each 80 ms frame spreads the figures above by up to 80 ms; with it
    # taken out, the difference of the two streams' delays is what the helper adds.
    dh, df = statistics.median(helper_delay), statistics.median(framed_delay)
    print("        %-15s  onset delay past the 10 ms recorder, frame phase taken out: helper "
          "median %5.1f ms p95 %5.1f ms | framed parec median %5.1f ms | helper adds %+5.1f ms"
          % (name, dh, percentile(helper_delay, 95), df, dh - df))


def report_cpu(name, goal, anchor, helper, rounds, rows):
    ratios, hs, as_ = [], [], []
    for r in range(rounds):
        a = anchor()
        h = helper()
        as_.append(a)
        hs.append(h)
        ratios.append(h / a if a > 0 else float("inf"))
        print("  %s round %d: helper %.2f %%, anchor %.2f %%, ratio %.2f  [load %.1f]"
              % (name, r + 1, 100 * h, 100 * a, ratios[-1], load()))
    ratio = statistics.median(ratios)
    ok = ratio <= goal
    rows.append(ok)
    print("%-16s: helper %.2f %% of a core, anchor %.2f %%, median ratio %.2f (goal <= %.1f) %s"
          % (name, 100 * statistics.median(hs), 100 * statistics.median(as_), ratio, goal,
             "ok" if ok else "OVER"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=20.0, help="CPU window per round")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--bursts", type=int, default=40, help="tone onsets per latency run")
    parser.add_argument("--only", choices=("latency", "dual", "playback"))
    args = parser.parse_args()
    rng = random.Random(19)
    rows = []
    print("server: %s" % os.environ.get("OVRA_AUDIO_SERVER", "pulseaudio"))
    if args.only in (None, "latency"):
        for name in ("plain", "echo-cancelled"):
            report_latency(name, args.bursts, rng, rows)
    if args.only in (None, "dual"):
        report_cpu("dual capture", 1.5, lambda: dual_anchor(args.seconds),
                   lambda: dual_helper(args.seconds), args.rounds, rows)
    if args.only in (None, "playback"):
        pcm, rate = speech(args.seconds + 5)
        report_cpu("playback", 2.0, lambda: playback_anchor(args.seconds, pcm, rate),
                   lambda: playback_helper(args.seconds, pcm, rate), args.rounds, rows)
    return 0 if all(rows) else 1


if __name__ == "__main__":
    sys.exit(main())
