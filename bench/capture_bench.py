"""Capture figures of the real helper on the private audio server, each against a baseline
measured in the same run:

- latency: from a tone's onset in the scripted microphone to the first uplink frame carrying it
  at the peer, against a plain 10 ms recorder of the same microphone (which stands for the onset);
- CPU: the helper's own CPU time during dual capture, as a share of one core;
- memory: the helper's resident set during that capture.

Run through bench/capture_bench.sh, which builds and starts the private services.
"""
import array
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import audio  # noqa: E402
from peer import Peer, AUDIO  # noqa: E402
from capture_cost import Feeder, Onsets, cpu_seconds  # noqa: E402

RATE = 16000


def baseline_reader(onsets, stop):
    proc = subprocess.Popen(["parec", "-d", "ovra_mic", "--rate=%d" % RATE, "--channels=1",
                             "--format=s16le", "--raw", "--latency-msec=10"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    while not stop.is_set():
        data = proc.stdout.read(320)  # 10 ms
        if not data:
            break
        onsets.chunk(data, time.monotonic())
    proc.terminate()
    proc.wait()


def memory_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def start(peer, source):
    peer.send_control({"cmd": "start", "id": 1, "source": source, "inputDevice": "ovra_mic"})
    while True:
        obj = peer.recv_control(timeout=10)
        if obj.get("id") == 1:
            assert obj["ok"], obj
            return


def measure_latency(bursts):
    peer = Peer()
    feeder = Feeder()
    try:
        peer.start()
        peer.recv_control()
        start(peer, "mic")
        helper, base = Onsets(), Onsets()
        stop = threading.Event()
        threading.Thread(target=baseline_reader, args=(base, stop), daemon=True).start()

        def helper_reader():
            while not stop.is_set():
                try:
                    f = peer.recv_frame(timeout=0.5)
                except AssertionError:
                    continue
                if f is None:
                    return
                if f.type == AUDIO and f.payload[0] == 2:
                    helper.chunk(f.payload[1:], time.monotonic())

        threading.Thread(target=helper_reader, daemon=True).start()
        time.sleep(1.0)
        for i in range(bursts):
            # Onsets at varying places inside the helper's 80 ms frames.
            time.sleep(0.6 + (i % 8) * 0.01)
            feeder.burst(0.3)
        time.sleep(1.0)
        stop.set()
        pairs = []
        for b in base.times:
            later = [h for h in helper.times if b - 0.02 <= h <= b + 0.5]
            if later:
                pairs.append((later[0] - b) * 1000)
        return pairs, len(base.times), len(helper.times)
    finally:
        feeder.stop()
        peer.cleanup()


def measure_cpu(seconds):
    peer = Peer()
    player = None
    try:
        peer.start()
        peer.recv_control()
        start(peer, "dual")
        player = audio.Player("ovra_speakers", audio.sine_pcm16(600, RATE, seconds + 5, 0.3))
        time.sleep(2.0)  # past start-up
        pid = peer.proc.pid
        cpu0, t0 = cpu_seconds(pid), time.monotonic()
        frames = 0
        deadline = t0 + seconds
        while time.monotonic() < deadline:
            try:
                f = peer.recv_frame(timeout=1.0)
            except AssertionError:
                continue
            if f is not None and f.type == AUDIO:
                frames += 1
        cpu1, t1 = cpu_seconds(pid), time.monotonic()
        rss, hwm = memory_kb(pid, "VmRSS"), memory_kb(pid, "VmHWM")
        return (cpu1 - cpu0) / (t1 - t0), frames, t1 - t0, rss, hwm
    finally:
        if player:
            player.stop()
        peer.cleanup()


def main():
    seconds = float(os.environ.get("CAPTURE_BENCH_SECONDS", "30"))
    pairs, nbase, nhelper = measure_latency(bursts=16)
    if not pairs:
        print("latency: no tone onsets matched (baseline %d, helper %d)" % (nbase, nhelper))
        return 1
    median = statistics.median(pairs)
    print("latency: onset in the microphone -> first uplink frame carrying it, over a plain "
          "10 ms recorder: median %.1f ms (min %.1f, max %.1f, %d onsets); ratio to the 80 ms "
          "frame %.2f; target median <= 120 ms" % (median, min(pairs), max(pairs), len(pairs),
                                                  median / 80.0))
    share, frames, elapsed, rss, hwm = measure_cpu(seconds)
    print("cpu: dual capture for %.1f s (%d audio frames): %.2f%% of one core; target < 2%%"
          % (elapsed, frames, share * 100))
    print("memory: resident %.1f MB (peak %.1f MB); target < 40 MB" % (rss / 1024, hwm / 1024))
    return 0 if median <= 120 and share < 0.02 and rss < 40 * 1024 else 1


if __name__ == "__main__":
    sys.exit(main())
