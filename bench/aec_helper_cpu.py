#!/usr/bin/env python3
"""The helper's CPU during echo-cancelled capture, against a plain capture in the same run.

Each mode runs the real helper against the test peer on the private audio server for the given
time (default 30 s) while translated speech (espeak-ng) arrives in 200 ms playback frames and is
played on the speakers, whose echo reaches the microphone. CPU is the helper process's user and
system time over the capture, as a share of one core.

    scripts/services start DIR && source DIR/env
    OVRA_HELPER=build/src/OvraDavazAzuzed python3 bench/aec_helper_cpu.py [seconds]
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from peer import Peer, AUDIO, PLAYBACK  # noqa: E402
from test_aec import speech  # noqa: E402

MIC = 2


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(echo_cancellation, seconds, pcm, rate):
    peer = Peer()
    try:
        peer.start()
        assert peer.recv_control()["event"] == "ready"
        peer.send_control({"cmd": "play", "id": "p", "sampleRate": rate})
        peer.recv_control()
        peer.send_control({"cmd": "start", "id": "s", "source": "mic",
                           "echoCancellation": echo_cancellation})
        started = peer.recv_control(timeout=10)
        assert started.get("event") == "started", started
        assert started["echoCancellation"] is echo_cancellation, started
        peer.recv_control(timeout=10)

        frame = rate // 5 * 2
        cpu0, wall0 = cpu_seconds(peer.proc.pid), time.monotonic()
        mic_bytes, sent, at = 0, 0, 0
        while time.monotonic() - wall0 < seconds:
            # Frames as the application sends them: 200 ms of speech every 200 ms.
            due = wall0 + sent * 0.2
            if time.monotonic() >= due:
                peer.send_frame(PLAYBACK, pcm[at:at + frame])
                at = (at + frame) % len(pcm)
                sent += 1
            for f in peer.frames_for(0.02):
                if f.type == AUDIO and f.payload[0] == MIC:
                    mic_bytes += len(f.payload) - 1
        cpu1, wall1 = cpu_seconds(peer.proc.pid), time.monotonic()
        peer.send_control({"cmd": "stop", "id": "x"})
        while peer.recv_control(timeout=10).get("id") != "x":
            pass
        return (cpu1 - cpu0) / (wall1 - wall0), mic_bytes / 32000
    finally:
        peer.cleanup()


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    pcm, rate = speech(20.0)
    plain, plain_audio = run(False, seconds, pcm, rate)
    aec, aec_audio = run(True, seconds, pcm, rate)
    print("plain capture:          %5.2f %% of one core (%.1f s of microphone audio)"
          % (100 * plain, plain_audio))
    print("echo-cancelled capture: %5.2f %% of one core (%.1f s of microphone audio)"
          % (100 * aec, aec_audio))
    print("ratio echo-cancelled / plain: %.2f" % (aec / plain if plain > 0 else float("inf")))


if __name__ == "__main__":
    main()
