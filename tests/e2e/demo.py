"""The demonstration run by scripts/demo: plays the application's part against the real helper."""
import os
import signal
import subprocess
import sys
import tempfile
import time
import wave

import audio
from peer import Peer, CONTROL


# Every line goes to the trace file; the terminal gets all but the per-frame ones.
TRACE_PATH = os.path.join(os.environ.get("OVRA_DEMO_OUT", tempfile.gettempdir()),
                          "ovra-demo-trace.txt")
_trace = None


def show(prefix, text, terminal=True):
    global _trace
    if _trace is None:
        _trace = open(TRACE_PATH, "w")
    line = "%-6s %s" % (prefix, text)
    _trace.write(line + "\n")
    _trace.flush()
    if terminal:
        print(line, flush=True)


def speech_clip(text):
    """A spoken sentence as mono 16-bit PCM and its rate (espeak-ng), or a tone without it."""
    espeak = "/usr/bin/espeak-ng"
    if os.path.exists(espeak):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "clip.wav")
            subprocess.run([espeak, "-w", path, text], check=True, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, timeout=30)
            with wave.open(path) as w:
                return w.readframes(w.getnframes()), w.getframerate()
    return audio.sine_pcm16(440, 24000, 2.0), 24000


def request(peer, obj):
    show("->", obj)
    peer.send_control(obj)
    reply = peer.recv_control()
    show("<-", reply)
    return reply


def write_wav(path, pcm):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(pcm)


def capture_demo(peer, seconds=4.0):
    """Captures the microphone and the system's audio while somebody speaks into the scripted
    microphone and another program plays; the peer writes each origin to a WAV file."""
    started = request(peer, {"cmd": "start", "id": 6, "source": "dual", "inputDevice": "ovra_mic"})
    peer.recv_control()  # the reply repeats the "started" object
    if started.get("event") != "started":
        return
    speech, rate = speech_clip("This is the microphone speaking.")
    mic = audio.Player("ovra_mic_feed", speech, rate)
    music = audio.Player("ovra_speakers", audio.sine_pcm16(523, 16000, seconds, 0.2))
    pcm = {1: bytearray(), 2: bytearray()}
    levels = {}  # (second, origin): dBFS of each level event in that second
    began = time.monotonic()
    while time.monotonic() < began + seconds:
        try:
            frame = peer.recv_frame(max(0.01, began + seconds - time.monotonic()))
        except AssertionError:  # nothing more within the time
            break
        if frame is None:
            break
        if frame.type == CONTROL:
            event = frame.json()
            if event.get("event") == "level":
                show("<-", "level %-10s rms %.4f  %6.1f dBFS" %
                     (event["origin"], event["rms"], event["dbfs"]), terminal=False)
                second = int(time.monotonic() - began)
                levels.setdefault((second, event["origin"]), []).append(event["dbfs"])
            else:
                show("<-", event)
        else:
            pcm[frame.payload[0]] += frame.payload[1:]
    for (second, origin), dbfs in sorted(levels.items()):
        show("<-", "levels %d-%d s %-10s %2d events, %6.1f to %6.1f dBFS" %
             (second, second + 1, origin, len(dbfs), min(dbfs), max(dbfs)))
    request(peer, {"cmd": "stop", "id": 7})
    mic.stop()
    music.stop()
    out = os.environ.get("OVRA_DEMO_OUT", tempfile.gettempdir())
    for origin, name in ((2, "microphone"), (1, "system")):
        path = os.path.join(out, "ovra-demo-%s.wav" % name)
        write_wav(path, bytes(pcm[origin]))
        show("peer", "wrote %s: %.2f s, level %.1f dBFS" %
             (path, len(pcm[origin]) / 32000, audio.dbfs(audio.rms(bytes(pcm[origin])))))


def main():
    peer = Peer()
    try:
        show("peer", "listening on %s" % peer.path)
        peer.start()
        show("peer", "helper pid %d connected" % peer.proc.pid)
        show("<-", peer.recv_control())

        request(peer, {"cmd": "listDevices", "id": 1})
        output = "ovra_speakers"
        request(peer, {"cmd": "setOutput", "id": 2, "device": output})

        pcm, rate = speech_clip("Good morning. The translation of this meeting starts now.")
        request(peer, {"cmd": "play", "id": 3, "sampleRate": rate, "volume": 0.8})
        recorder = audio.Recorder(output + ".monitor")
        for i in range(0, len(pcm), rate // 5 * 2):  # 200 ms frames, as the application sends
            peer.send_frame(3, pcm[i:i + rate // 5 * 2])
        show("->", "%.2f s of translated speech at %d Hz in playback frames" % (len(pcm) / 2 / rate, rate))
        request(peer, {"cmd": "ping", "id": 4})
        time.sleep(len(pcm) / 2 / rate + 0.5)
        heard = recorder.stop()
        show("peer", "heard on %s: %.2f s, level %.1f dBFS" %
             (output, len(heard) / 2 / recorder.rate, audio.dbfs(audio.rms(heard))))
        request(peer, {"cmd": "ping", "id": 5})

        capture_demo(peer)

        show("peer", "sending SIGTERM")
        peer.signal(signal.SIGTERM)
        status = peer.wait(timeout=5)
        show("peer", "helper exited with status %d" % status)
        lines = peer.log_lines()
        for line in lines:
            show("log", line, terminal=False)
        notable = [line for line in lines if "WARN" in line or "ERROR" in line]
        show("peer", "helper log: %d lines, %d warnings or errors%s" %
             (len(lines), len(notable), ":" if notable else ""))
        for line in notable:
            print("  " + line)
        print("full trace (every level event, the helper's log): %s" % TRACE_PATH)
        return 0 if status == 0 else 1
    finally:
        peer.cleanup()


if __name__ == "__main__":
    sys.exit(main())
