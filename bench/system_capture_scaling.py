#!/usr/bin/env python3
"""What system capture with exclusion costs while N other processes play, against a plain
recorder of the same sink's monitor in the same run.

For each N (0, 1, 4, 16 by default) N separate `paplay` processes play a quiet tone on the
default sink. With them playing, phases of the given length follow one another:

- idle:   nobody records; the audio server's own cost for the N players (read again after the
          helper's phase, the "idle again" below);
- parec:  `parec` of the sink's monitor (10 ms fragments, as the helper's pace asks);
- helper: the real helper capturing "system" audio through the test peer (the session always
          leaves its own process out; with nothing left out playing, it records the sink's
          monitor);
- idle again: as the first;
- helper, one left out (N >= 1): the same with the first player's process left out as well, so
          that a left-out process plays beside the N - 1 others ("its gap": the longest drop
          of their tone in the capture, with the helper on the mix throughout);
- after speech: the helper capturing "system" plays translated speech (a 1 kHz tone) three
          times: once, again at once (its playback stream still open), and again after it has
          idled; then it idles while its CPU is measured, as in a meeting between utterances.
          Printed beside it: the speech's level in the captured system audio below its level on
          the sink ("excluded", from a plain recorder of the sink's monitor), the longest drop
          of the other players' tone in the capture ("gap"), the same level as "excluded" at
          1.1 kHz, where the speech has nothing (the "floor" that clicks in the other players'
          audio leave), the 50 ms blocks that carry the speech (within 60 dB of it and 10 dB
          over that floor: "leaks"), how much later the speech starts
          on the sink after the idle than while the stream was open ("delay"), and the longest
          wait for queuedMs to come back to 0 after an utterance's end ("drained").

CPU is the time the scheduler ran each process's threads over the phase (nanoseconds, from
/proc; ticks while threads come and go), as a share of one core: the recorder's
(parec or the whole helper process) and the audio server's (pulseaudio, or pipewire +
pipewire-pulse + wireplumber on the private PipeWire). "server+X" is the server's cost over its
idle cost at the same N while X records, that idle cost drawn straight between the two idle
phases to the middle of X's (the first column, "server", is the first idle phase). Speech and
tone levels are measured through a Hann window, so that the jump where the capture switches to
the mix of the other players does not leak into them. The machine's load average is printed
beside each row.
SCALING_ROUNDS=R runs the whole series R times, each round against its own N=0 and parec, and
ends with the medians of the ratios.
SCALING_AGAINST=HELPER runs only the phase with one left out, for OVRA_HELPER and HELPER in
turn (A B A B ...), SCALING_ROUNDS times each, with the same players: the medians, each
round's figures and the load show what a change to the mix path saves.

    scripts/services start DIR && source DIR/env
    OVRA_HELPER=build/src/OvraDavazAzuzed python3 bench/system_capture_scaling.py [seconds] [N ...]
    (on the private PipeWire: PULSE_SERVER="$OVRA_PIPEWIRE_SERVER" OVRA_AUDIO_SERVER=pipewire ...)
"""
import array
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from peer import Peer, AUDIO, CONTROL, PLAYBACK  # noqa: E402
import audio  # noqa: E402
import capture_cost  # noqa: E402

SINK = "ovra_speakers"
SYSTEM = 1


def cpu_reading(pid):
    """capture_cost's reading of the process's CPU; None once it has gone."""
    try:
        return capture_cost.cpu_reading(pid)
    except (FileNotFoundError, ProcessLookupError):
        return None


def server_pids():
    if os.environ.get("OVRA_AUDIO_SERVER") == "pipewire":
        folder = os.path.dirname(os.environ["OVRA_PIPEWIRE_RUNTIME"])
        names = ["pipewire.pid", "pipewire-pulse.pid", "wireplumber.pid"]
    else:
        folder = os.path.dirname(os.environ["OVRA_PULSE_RUNTIME"])
        names = ["pid"]
    pids = []
    for name in names:
        path = os.path.join(folder, name)
        if os.path.exists(path):
            with open(path) as f:
                pids.append(int(f.read().strip()))
    if not pids:
        sys.exit("no audio server pid found under %s" % folder)
    return pids


def tone_wav(path, seconds, rate=48000, freq=480, amplitude=0.03):
    """A stereo 16-bit tone: one period (rate / freq frames) repeated."""
    period = rate // freq
    one = array.array("h")
    for i in range(period):
        v = int(round(amplitude * 32767 * math.sin(2 * math.pi * i / period)))
        one.extend((v, v))
    data = one.tobytes() * int(seconds * freq)
    header = b"RIFF" + (36 + len(data)).to_bytes(4, "little") + b"WAVEfmt " + \
        (16).to_bytes(4, "little") + (1).to_bytes(2, "little") + (2).to_bytes(2, "little") + \
        rate.to_bytes(4, "little") + (rate * 4).to_bytes(4, "little") + \
        (4).to_bytes(2, "little") + (16).to_bytes(2, "little") + b"data" + \
        len(data).to_bytes(4, "little")
    with open(path, "wb") as f:
        f.write(header + data)


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


class Sample:
    """CPU of some processes over a stretch of wall time."""

    def __init__(self, pids):
        self.pids = pids
        self.cpu0 = [cpu_reading(p) for p in pids]
        self.t0 = time.monotonic()

    def share(self):
        return self.reading()[0]

    def reading(self):
        """The share, and the middle of the stretch it was taken over."""
        t1 = time.monotonic()
        after = [cpu_reading(p) for p in self.pids]
        return sum(capture_cost.cpu_used(a, b) for a, b in zip(self.cpu0, after)
                   if a is not None and b is not None) / (t1 - self.t0), (self.t0 + t1) / 2


class Baseline:
    """The server's idle cost, read before the recorders and again after them: what another
    phase costs it on top is measured against the idle cost drawn straight between the two at
    that phase's middle (and the nearer one outside them), so that the server's drift over the
    minute between does not count as the recorder's."""

    def __init__(self, before, after):
        self.before, self.after = before, after

    def at(self, middle):
        (v0, t0), (v1, t1) = self.before, self.after
        f = min(max((middle - t0) / (t1 - t0), 0.0), 1.0) if t1 > t0 else 0.0
        return v0 + (v1 - v0) * f

    def extra(self, reading):
        return reading[0] - self.at(reading[1])


def measure_parec(seconds, servers):
    proc = subprocess.Popen(["parec", "-d", SINK + ".monitor", "--format=float32le",
                             "--channels=2", "--rate=48000", "--raw", "--latency-msec=10"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)  # past connecting
        own, server = Sample([proc.pid]), Sample(servers)
        time.sleep(seconds)
        return own.share(), server.reading()
    finally:
        proc.terminate()
        proc.wait(timeout=5)


def measure_helper(seconds, servers, exclude=()):
    peer = Peer()
    try:
        peer.start()
        assert peer.recv_control()["event"] == "ready"
        peer.send_control({"cmd": "start", "id": "s", "source": "system",
                           "excludePids": list(exclude)})
        started = peer.recv_control(timeout=10)
        assert started.get("event") == "started", started
        peer.recv_control(timeout=10)
        for _ in peer.frames_for(1.0):  # past start-up
            pass
        own, server = Sample([peer.proc.pid]), Sample(servers)
        frames = 0
        pcm = bytearray()
        for f in peer.frames_for(seconds):
            if f.type == AUDIO and f.payload[0] == SYSTEM:
                frames += 1
                pcm += f.payload[1:]
        result = own.share(), server.reading(), frames, longest_drop(bytes(pcm))
        peer.send_control({"cmd": "stop", "id": "x"})
        while peer.recv_control(timeout=10).get("id") != "x":
            pass
        return result
    finally:
        peer.cleanup()


SPEECH_RATE = 24000
SPEECH_HZ = 1000
CAPTURE_RATE = 16000
# Longer than the player's idle close (1.5 s) with room for the tail's drain.
IDLE_SECONDS = 3.0


def block_levels(pcm, freq, block, windowed=False):
    """Per block: the tone's amplitude (Goertzel) and the block's RMS, mono s16le. Windowed, the
    blocks overlap by half and the tone is weighed with a Hann window, so that a jump in a
    louder tone elsewhere in the spectrum does not leak into the tone's measure."""
    s = audio.samples(pcm)
    c = 2 * math.cos(2 * math.pi * freq / CAPTURE_RATE)
    weights = [0.5 - 0.5 * math.cos(2 * math.pi * (i + 0.5) / block) if windowed else 1.0
               for i in range(block)]
    gain = sum(weights)
    out = []
    for start in range(0, len(s) - block + 1, block // 2 if windowed else block):
        s1 = s2 = energy = 0.0
        for x, w in zip(s[start:start + block], weights):
            x /= 32768.0
            s1, s2 = c * s1 + x * w - s2, s1
            energy += x * x
        power = max(s1 * s1 + s2 * s2 - c * s1 * s2, 0.0)
        out.append((2 * math.sqrt(power) / gain, math.sqrt(energy / block)))
    return out


def longest_drop(pcm):
    """Milliseconds: the longest run of 10 ms blocks below a tenth of the median level (the
    other players' tone lost), None when there is nothing to lose."""
    rms = [r for _, r in block_levels(pcm, 480, CAPTURE_RATE // 100)]
    median = sorted(rms)[len(rms) // 2] if rms else 0.0
    if median < 1e-4:
        return None
    gap = run = 0
    for r in rms:
        run = run + 1 if r < median / 10 else 0
        gap = max(gap, run)
    return gap * 10


def onset(pcm, start):
    """Samples after `start` until the speech tone first shows in a 5 ms block, or None."""
    block = CAPTURE_RATE // 200
    for i, (tone, _) in enumerate(block_levels(pcm[start * 2:], SPEECH_HZ, block)):
        if tone > 0.05:
            return i * block
    return None


class Session:
    """The helper capturing "system" while the test peer reads every frame it sends."""

    def __init__(self):
        self.peer = Peer()
        self.peer.start()
        assert self.peer.recv_control()["event"] == "ready"
        self.peer.send_control({"cmd": "start", "id": "s", "source": "system"})
        started = self.peer.recv_control(timeout=10)
        assert started.get("event") == "started", started
        self.peer.recv_control(timeout=10)
        self.pcm = bytearray()
        self.frames = 0
        self.replies = []

    def pump(self, seconds):
        for f in self.peer.frames_for(seconds):
            if f.type == AUDIO and f.payload[0] == SYSTEM:
                self.pcm += f.payload[1:]
                self.frames += 1
            elif f.type == CONTROL and "result" in f.json():
                self.replies.append(f.json())

    def speak(self, seconds):
        speech = audio.sine_pcm16(SPEECH_HZ, SPEECH_RATE, seconds)
        for i in range(0, len(speech), SPEECH_RATE // 5 * 2):  # 200 ms frames
            self.peer.send_frame(PLAYBACK, speech[i:i + SPEECH_RATE // 5 * 2])

    def queued_ms(self):
        self.replies.clear()
        self.peer.send_control({"cmd": "ping", "id": "q"})
        deadline = time.monotonic() + 5
        while not self.replies and time.monotonic() < deadline:
            self.pump(0.01)
        return self.replies[0]["result"]["queuedMs"]

    def drain(self, speech_end):
        """Seconds from the speech's end on the sink (as sent) until queuedMs reads 0."""
        deadline = time.monotonic() + 10
        while self.queued_ms() > 0 and time.monotonic() < deadline:
            self.pump(0.02)
        return time.monotonic() - speech_end

    def close(self):
        try:
            self.peer.send_control({"cmd": "stop", "id": "x"})
            while self.peer.recv_control(timeout=10).get("id") != "x":
                pass
        finally:
            self.peer.cleanup()


def measure_after_speech(seconds, servers):
    """CPU while the helper idles after speaking, with what its speech did to the capture."""
    session = Session()
    recorder = None
    try:
        session.pump(1.0)
        recorder = audio.Recorder(SINK + ".monitor", rate=CAPTURE_RATE)
        first_capture = len(session.pcm) // 2
        delays, drained = [], []
        for pause in (0.0, 0.0, IDLE_SECONDS):
            session.pump(pause)
            mark = len(recorder.data) // 2
            sent = time.monotonic()
            session.speak(1.0)
            drained.append(session.drain(sent + 1.0))
            session.pump(0.2)
            delays.append(onset(bytes(recorder.data), mark))
        heard = recorder.stop()
        recorder = None
        session.pump(IDLE_SECONDS)
        own, server = Sample([session.peer.proc.pid]), Sample(servers)
        frames0 = session.frames
        session.pump(seconds)
        cpu, server_cpu = own.share(), server.reading()
        frames = session.frames - frames0
    finally:
        if recorder:
            recorder.stop()
        session.close()
    block = CAPTURE_RATE // 20
    captured_pcm = bytes(session.pcm[first_capture * 2:])
    played = max(t for t, _ in block_levels(heard, SPEECH_HZ, block, True))
    captured = block_levels(captured_pcm, SPEECH_HZ, block, True)
    leaked = max(t for t, _ in captured)
    excluded = 20 * math.log10(played / max(leaked, 1e-9))
    # The same at a frequency the speech does not have: what clicks and jumps in the other
    # players' audio leave there, the floor under which a leak cannot be told apart.
    beside = [t for t, _ in block_levels(captured_pcm, SPEECH_HZ + 100, block, True)]
    floor = 20 * math.log10(played / max(max(beside, default=0.0), 1e-9))
    # Blocks that carry the speech: within 60 dB of it and 10 dB over the floor beside it.
    leaks = sum(t > played / 1000 and t > 3.16 * b for (t, _), b in zip(captured, beside))
    gap = longest_drop(captured_pcm)
    delay = (delays[2] - delays[1]) / CAPTURE_RATE if None not in delays[1:] else None
    return cpu, server_cpu, frames, min(excluded, 120.0), min(floor, 120.0), leaks, gap, delay, \
        max(drained)


def measure_round(counts, seconds, servers, wav):
    rows = []
    for n in counts:
        players = [subprocess.Popen(["paplay", "-d", SINK, wav], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL) for _ in range(n)]
        try:
            time.sleep(1.5)
            load0 = loadavg()
            before = Sample(servers)
            time.sleep(seconds)
            before = before.reading()
            parec, parec_server = measure_parec(seconds, servers)
            helper, helper_server, frames, _ = measure_helper(seconds, servers)
            time.sleep(1.5)  # past the server's own work on the helper's leaving
            after = Sample(servers)
            time.sleep(seconds)
            idle = Baseline(before, after.reading())
            left_out = left_out_server = left_out_gap = None
            if players:
                left_out, left_out_server, _, left_out_gap = measure_helper(
                    seconds, servers, [players[0].pid])
                left_out_server = idle.extra(left_out_server)
            spoke = measure_after_speech(seconds, servers)
            spoke = (spoke[0], idle.extra(spoke[1])) + spoke[2:]
            alive = sum(p.poll() is None for p in players)
            rows.append((n, before[0], parec, idle.extra(parec_server), helper,
                         idle.extra(helper_server),
                         left_out, left_out_server, frames, alive,
                         (load0 + loadavg()) / 2, spoke, left_out_gap))
        finally:
            for p in players:
                p.terminate()
            for p in players:
                p.wait(timeout=5)
    return rows


def compare_helpers(counts, seconds, rounds, servers, wav, helpers):
    """Helper CPU with one left out, the helpers alternated in every round."""
    for n in [n for n in counts if n >= 1]:
        players = [subprocess.Popen(["paplay", "-d", SINK, wav], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL) for _ in range(n)]
        cpu = {h: [] for h in helpers}
        loads = []
        try:
            time.sleep(1.5)
            for _ in range(rounds):
                for helper in helpers:
                    os.environ["OVRA_HELPER"] = helper
                    load0 = loadavg()
                    cpu[helper].append(measure_helper(seconds, servers, [players[0].pid])[0])
                    loads.append((load0 + loadavg()) / 2)
        finally:
            os.environ["OVRA_HELPER"] = helpers[0]
            for p in players:
                p.terminate()
            for p in players:
                p.wait(timeout=5)
        print("N=%d, one left out; load %.1f-%.1f" % (n, min(loads), max(loads)))
        base = statistics.median(cpu[helpers[0]])
        for helper in helpers:
            values = cpu[helper]
            print("  %s: median %s (%s), %.2f x the first"
                  % (helper, share(statistics.median(values)), " ".join(share(v) for v in values),
                     statistics.median(values) / base if base > 0 else float("inf")))


def share(x):
    return "-" if x is None else "%.2f%%" % (100 * x)


def print_round(rows):
    print("%4s %8s %7s %13s %7s %13s %12s %10s %9s %16s %8s %6s %5s"
          % ("N", "server", "parec", "server+parec", "helper", "server+helper", "helper/parec",
             "helper/N=0", "left out", "server+left out", "its gap", "frames", "load"))
    base = rows[0][4] if rows and rows[0][0] == 0 else None
    for n, idle, parec, pextra, helper, hextra, lo, lo_server, frames, alive, load, _, lo_gap \
            in rows:
        print("%4d %8s %7s %13s %7s %13s %12.2f %10s %9s %16s %8s %6d %5.1f%s"
              % (n, share(idle), share(parec), share(pextra), share(helper), share(hextra),
                 helper / parec if parec > 0 else float("inf"),
                 "%.2f" % (helper / base) if base else "-", share(lo), share(lo_server),
                 "-" if lo_gap is None else "%dms" % lo_gap, frames,
                 load, "" if alive == n else "  (only %d players still playing)" % alive))
    print("after speech: the helper idling once its own speech has played")
    print("%4s %7s %13s %10s %6s %9s %9s %6s %8s %8s %8s"
          % ("N", "helper", "server+helper", "helper/N=0", "frames", "excluded", "floor",
             "leaks", "gap", "delay", "drained"))
    spoke_base = rows[0][11][0] if rows and rows[0][0] == 0 else None
    for row in rows:
        cpu, server_cpu, frames, excluded, floor, leaks, gap, delay, drained = row[11]
        print("%4d %7s %13s %10s %6d %7.1fdB %7.1fdB %6d %8s %8s %7.2fs"
              % (row[0], share(cpu), share(server_cpu),
                 "%.2f" % (cpu / spoke_base) if spoke_base else "-", frames, excluded, floor,
                 leaks,
                 "-" if gap is None else "%dms" % gap,
                 "-" if delay is None else "%+.0fms" % (1000 * delay), drained))


def print_summary(rounds):
    """Medians over the rounds: each round's ratios are against its own N=0 and parec."""
    print("over %d rounds (median, and each round's in brackets)" % len(rounds))
    print("%4s %12s %24s %24s %24s %24s %24s"
          % ("N", "helper", "helper/N=0", "helper/parec", "server+helper", "server+parec",
             "after speech /N=0"))
    for i, n in enumerate(r[0] for r in rounds[0]):
        rows = [r[i] for r in rounds]
        scaled = [row[4] / r[0][4] for row, r in zip(rows, rounds)
                  if r[0][0] == 0 and r[0][4] > 0]
        vs_parec = [row[4] / row[2] for row in rows if row[2] > 0]
        spoke = [row[11][0] / r[0][11][0] for row, r in zip(rows, rounds)
                 if r[0][0] == 0 and r[0][11][0] > 0]

        def listed(values, fmt):
            if not values:
                return "-"
            return "%s (%s)" % (fmt % statistics.median(values),
                                " ".join(fmt % v for v in values))
        print("%4d %12s %24s %24s %24s %24s %24s"
              % (n, share(statistics.median([row[4] for row in rows])), listed(scaled, "%.2f"),
                 listed(vs_parec, "%.2f"), listed([100 * row[5] for row in rows], "%.2f%%"),
                 listed([100 * row[3] for row in rows], "%.2f%%"), listed(spoke, "%.2f")))


def main():
    args = sys.argv[1:]
    seconds = float(args[0]) if args else 10.0
    counts = [int(a) for a in args[1:]] or [0, 1, 4, 16]
    # Several rounds, each with its own N=0 and parec, show how far one round's ratio drifts.
    rounds = max(1, int(os.environ.get("SCALING_ROUNDS", "1")))
    servers = server_pids()
    folder = tempfile.mkdtemp(prefix="ovra-scaling-")
    wav = os.path.join(folder, "tone.wav")
    tone_wav(wav, 5 * seconds + 60)
    against = os.environ.get("SCALING_AGAINST")
    results = []
    try:
        if against:
            tone_wav(wav, 2 * rounds * (seconds + 5) + 60)
            print("server: %s; %.0f s per phase; CPU in %% of one core"
                  % (os.environ.get("OVRA_AUDIO_SERVER") or "pulseaudio", seconds))
            compare_helpers(counts, seconds, rounds, servers, wav,
                            [os.environ["OVRA_HELPER"], against])
            return 0
        for _ in range(rounds):
            results.append(measure_round(counts, seconds, servers, wav))
    finally:
        os.unlink(wav)
        os.rmdir(folder)

    print("server: %s; %.0f s per phase; CPU in %% of one core"
          % (os.environ.get("OVRA_AUDIO_SERVER") or "pulseaudio", seconds))
    print("server+X: the server's CPU over its idle cost while X records")
    for i, rows in enumerate(results):
        if rounds > 1:
            print("round %d" % (i + 1))
        print_round(rows)
    if rounds > 1:
        print_summary(results)
    print("goals: helper at N=16 <= 2 x helper at N=0; server+helper at N=16 < 5%; "
          "excluded >= 60 dB; gap <= 20 ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
