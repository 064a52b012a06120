#!/usr/bin/env python3
"""What system capture with exclusion costs while N other processes play, against a plain
recorder of the same sink's monitor in the same run.

For each N (0, 1, 4, 16 by default) N separate `paplay` processes play a quiet tone on the
default sink. With them playing, three phases of the given length follow one another:

- idle:   nobody records; the audio server's own cost for the N players;
- parec:  `parec` of the sink's monitor (10 ms fragments, as the helper's pace asks);
- helper: the real helper capturing "system" audio through the test peer (the session always
          leaves its own process out, so the filtered path is the one measured);
- helper, one left out (N >= 1): the same with the first player's process left out as well, so
          that a left-out process plays beside the N - 1 others.

CPU is user + system time from /proc over the phase, as a share of one core: the recorder's
(parec or the whole helper process) and the audio server's (pulseaudio, or pipewire +
pipewire-pulse + wireplumber on the private PipeWire). "extra" is the server's cost over the
idle phase of the same N. The machine's load average is printed beside each row.

    scripts/services start DIR && source DIR/env
    OVRA_HELPER=build/src/OvraDavazAzuzed python3 bench/system_capture_scaling.py [seconds] [N ...]
    (on the private PipeWire: PULSE_SERVER="$OVRA_PIPEWIRE_SERVER" OVRA_AUDIO_SERVER=pipewire ...)
"""
import array
import math
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from peer import Peer, AUDIO  # noqa: E402

SINK = "ovra_speakers"
SYSTEM = 1


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except FileNotFoundError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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
        self.cpu0 = [cpu_seconds(p) for p in pids]
        self.t0 = time.monotonic()

    def share(self):
        elapsed = time.monotonic() - self.t0
        return sum(cpu_seconds(p) - c for p, c in zip(self.pids, self.cpu0)) / elapsed


def measure_parec(seconds, servers):
    proc = subprocess.Popen(["parec", "-d", SINK + ".monitor", "--format=float32le",
                             "--channels=2", "--rate=48000", "--raw", "--latency-msec=10"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)  # past connecting
        own, server = Sample([proc.pid]), Sample(servers)
        time.sleep(seconds)
        return own.share(), server.share()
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
        for f in peer.frames_for(seconds):
            if f.type == AUDIO and f.payload[0] == SYSTEM:
                frames += 1
        result = own.share(), server.share(), frames
        peer.send_control({"cmd": "stop", "id": "x"})
        while peer.recv_control(timeout=10).get("id") != "x":
            pass
        return result
    finally:
        peer.cleanup()


def main():
    args = sys.argv[1:]
    seconds = float(args[0]) if args else 10.0
    counts = [int(a) for a in args[1:]] or [0, 1, 4, 16]
    servers = server_pids()
    folder = tempfile.mkdtemp(prefix="ovra-scaling-")
    wav = os.path.join(folder, "tone.wav")
    tone_wav(wav, 4 * seconds + 20)
    rows = []
    try:
        for n in counts:
            players = [subprocess.Popen(["paplay", "-d", SINK, wav], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL) for _ in range(n)]
            try:
                time.sleep(1.5)
                load0 = loadavg()
                idle = Sample(servers)
                time.sleep(seconds)
                idle = idle.share()
                parec, parec_server = measure_parec(seconds, servers)
                helper, helper_server, frames = measure_helper(seconds, servers)
                left_out = left_out_server = None
                if players:
                    left_out, left_out_server, _ = measure_helper(seconds, servers,
                                                                  [players[0].pid])
                    left_out_server -= idle
                alive = sum(p.poll() is None for p in players)
                rows.append((n, idle, parec, parec_server - idle, helper, helper_server - idle,
                             left_out, left_out_server, frames, alive,
                             (load0 + loadavg()) / 2))
            finally:
                for p in players:
                    p.terminate()
                for p in players:
                    p.wait(timeout=5)
    finally:
        os.unlink(wav)
        os.rmdir(folder)

    print("server: %s; %.0f s per phase; CPU in %% of one core"
          % (os.environ.get("OVRA_AUDIO_SERVER") or "pulseaudio", seconds))
    print("server+X: the server's CPU over its idle phase while X records")
    print("%4s %8s %7s %13s %7s %13s %12s %10s %9s %16s %6s %5s"
          % ("N", "server", "parec", "server+parec", "helper", "server+helper", "helper/parec",
             "helper/N=0", "left out", "server+left out", "frames", "load"))
    base = rows[0][4] if rows and rows[0][0] == 0 else None

    def share(x):
        return "-" if x is None else "%.2f%%" % (100 * x)

    for n, idle, parec, pextra, helper, hextra, lo, lo_server, frames, alive, load in rows:
        print("%4d %8s %7s %13s %7s %13s %12.2f %10s %9s %16s %6d %5.1f%s"
              % (n, share(idle), share(parec), share(pextra), share(helper), share(hextra),
                 helper / parec if parec > 0 else float("inf"),
                 "%.2f" % (helper / base) if base else "-", share(lo), share(lo_server), frames,
                 load, "" if alive == n else "  (only %d players still playing)" % alive))
    print("goals: helper at N=16 <= 2 x helper at N=0; server+helper at N=16 < 5%")
    return 0


if __name__ == "__main__":
    sys.exit(main())
