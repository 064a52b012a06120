"""Echo-cancelled capture through the session, on the private audio server whose microphone hears
the speaker sink through a loopback standing in for the room."""
import math
import os
import subprocess
import tempfile
import time
import unittest
import wave

import audio
from peer import Peer, AUDIO, CONTROL, PLAYBACK

MIC = 2
ESPEAK = "/usr/bin/espeak-ng"
TEXT = ("Good morning everyone and thank you for joining. Today we look at the results of the "
        "last quarter, the plans for the new office and the schedule of the product launch. "
        "Please keep your questions for the end of each part, we will take them one by one.")


def speech(min_seconds):
    """Translated speech as the application sends it: espeak-ng's mono 16-bit PCM and its rate,
    repeated to at least the given length."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "speech.wav")
        subprocess.run([ESPEAK, "-w", path, TEXT], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, timeout=60)
        with wave.open(path) as w:
            pcm, rate = w.readframes(w.getnframes()), w.getframerate()
    while len(pcm) < min_seconds * rate * 2:
        pcm += pcm
    return pcm[: int(min_seconds * rate) * 2], rate


class LongRecorder:
    """Records a source of the private server as 16 kHz mono s16le into a file, so that a long
    recording never waits on a full pipe."""

    def __init__(self, source, folder):
        self.path = os.path.join(folder, "plain.raw")
        self.file = open(self.path, "wb")
        self.proc = subprocess.Popen(
            ["parec", "-d", source, "--rate=16000", "--channels=1", "--format=s16le", "--raw",
             "--latency-msec=20"], stdout=self.file, stderr=subprocess.DEVNULL)
        time.sleep(0.3)  # let the stream connect before the signal starts

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)
        self.file.close()
        with open(self.path, "rb") as f:
            return f.read()


def tone_amplitude(pcm, rate, freq):
    """Amplitude of the component at the frequency (Goertzel over the whole piece)."""
    s = audio.samples(pcm)
    if not s:
        return 0.0
    c = 2 * math.cos(2 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for x in s:
        s1, s2 = c * s1 + x / 32768.0 - s2, s1
    return 2 * math.sqrt(max(s1 * s1 + s2 * s2 - c * s1 * s2, 0.0)) / len(s)


def onset(pcm, rate, freq, level):
    """Start (in samples) of the first second in which every 50 ms block holds the tone at no
    less than a third of the level: speech never holds one frequency that long."""
    block = rate // 20
    run = 0
    for at in range(0, len(pcm) // 2 - block, block):
        if tone_amplitude(pcm[2 * at: 2 * (at + block)], rate, freq) >= level / 3:
            run += 1
            if run == 20:
                return at - 19 * block
        else:
            run = 0
    return None


def window(pcm, rate, start, seconds):
    a = max(0, int(start * rate))
    return pcm[2 * a: 2 * (a + int(seconds * rate))]


def db(ratio):
    return 20 * math.log10(max(ratio, 1e-12))


@unittest.skipUnless(audio.have_server() and os.path.exists(ESPEAK),
                     "needs the private audio server (scripts/services) and espeak-ng")
class EchoCancellation(unittest.TestCase):
    def setUp(self):
        self.peer = Peer()
        self.peer.start()
        self.assertEqual(self.peer.recv_control()["event"], "ready")
        self.players = []

    def tearDown(self):
        for p in self.players:
            p.stop()
        self.peer.cleanup()

    def test_played_speech_is_removed_and_a_voice_over_it_kept(self):
        # The same run is captured twice: by the helper with echo cancellation, and plainly from
        # the same microphone. 14 s of speech play through the helper's player; 8.5 s in, a tone
        # is also written into the microphone (double talk).
        pcm, rate = speech(14.0)
        self.peer.send_control({"cmd": "play", "id": "p", "sampleRate": rate})
        reply = self.peer.recv_control(skip=("level", "devicesChanged"))
        self.assertEqual(reply.get("result"), {"sampleRate": rate}, reply)
        plain = LongRecorder("ovra_mic", self.peer.dir)
        self.peer.send_control({"cmd": "start", "id": "s", "source": "mic",
                                "echoCancellation": True})
        started = self.peer.recv_control(timeout=10)
        self.assertEqual(started.get("event"), "started", started)
        self.assertIs(started["echoCancellation"], True)
        self.assertEqual(started["inputDevice"], "ovra_mic")
        self.assertEqual(started["aecOutputDevice"], "ovra_speakers")
        self.assertNotIn("echoCancellationError", started)
        self.assertEqual(self.peer.recv_control(timeout=10)["result"], started)

        frame = rate // 5 * 2  # 200 ms playback frames, as the application sends them
        for i in range(0, len(pcm), frame):
            self.peer.send_frame(PLAYBACK, pcm[i:i + frame])
        cancelled = bytearray()
        for f in self.peer.frames_for(8.5):
            if f.type == AUDIO and f.payload[0] == MIC:
                cancelled += f.payload[1:]
        mark = len(cancelled) / 32000  # where the tone starts in the helper's stream
        self.players.append(audio.Player("ovra_mic_feed",
                                         audio.sine_pcm16(1000, 16000, 5.0, amplitude=0.1)))
        for f in self.peer.frames_for(5.5):
            if f.type == AUDIO and f.payload[0] == MIC:
                cancelled += f.payload[1:]
        heard = plain.stop()
        self.peer.send_control({"cmd": "stop", "id": "x"})
        while self.peer.recv_control(timeout=10).get("id") != "x":
            pass

        # Both recordings are aligned on the tone's start (found in the plain one, known in the
        # helper's stream, whose frames came as they were captured): the speech began 8.5 s
        # before it.
        cancelled = bytes(cancelled)
        tone_plain = onset(heard, 16000, 1000, 0.1)
        self.assertIsNotNone(tone_plain)
        t_plain, t_cancelled = tone_plain / 16000, mark
        echo_plain = audio.rms(window(heard, 16000, t_plain - 5.5, 5.2))
        echo_left = audio.rms(window(cancelled, 16000, t_cancelled - 5.5, 5.2))
        reduction = db(echo_plain / max(echo_left, 1e-9))
        voice_plain = tone_amplitude(window(heard, 16000, t_plain + 0.6, 3.6), 16000, 1000)
        voice_left = tone_amplitude(window(cancelled, 16000, t_cancelled + 0.6, 3.6), 16000, 1000)
        loss = db(voice_plain / max(voice_left, 1e-9))
        print("\necho %.1f dBFS plain, %.1f dBFS cancelled: reduction %.1f dB; tone loss %.1f dB"
              % (audio.dbfs(echo_plain), audio.dbfs(echo_left), reduction, loss))
        self.assertGreater(audio.dbfs(echo_plain), -40, "the echo path carried no speech")
        self.assertGreaterEqual(reduction, 25.0)
        self.assertLessEqual(loss, 12.0)
        self.assertTrue(any("INFO aec capture started on ovra_mic -> ovra_speakers @ 48000.0 Hz "
                            "agcOff=true ducking=default" in l for l in self.peer.log_lines()),
                        self.peer.stderr())


if __name__ == "__main__":
    unittest.main()
