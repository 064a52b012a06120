import os
import shutil
import subprocess
import tempfile
import time
import unittest

import audio
from peer import Peer, AUDIO

HERE = os.path.dirname(os.path.abspath(__file__))
# The server of the run: a PulseAudio of its own, or a PipeWire when the suites run on that.
PIPEWIRE = os.environ.get("OVRA_AUDIO_SERVER") == "pipewire"
AUDIO_SERVICE = os.path.join(HERE, "..", "..", "scripts", "services.d",
                             "21-pipewire.sh" if PIPEWIRE else "20-audio.sh")


@unittest.skipUnless(shutil.which("pipewire" if PIPEWIRE else "pulseaudio"),
                     "needs the audio server's programs")
class ServerRestart(unittest.TestCase):
    """The audio server going away mid-capture is a system-capture failure that recovers when
    the server returns. Uses a server of its own, so nothing else loses its server."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ovra-restart-")
        self.env = self.server("start")
        self.peer = Peer()
        self.player = None

    def tearDown(self):
        if self.player:
            self.player.stop()
        self.peer.cleanup()
        self.server("stop")
        shutil.rmtree(self.dir, ignore_errors=True)

    def server(self, command):
        open(os.path.join(self.dir, "env"), "w").close()
        subprocess.run(["bash", AUDIO_SERVICE, command, self.dir], check=True, timeout=30,
                       stdout=subprocess.DEVNULL)
        env = {}
        with open(os.path.join(self.dir, "env")) as f:
            for line in f:
                key, value = line.replace("export ", "").strip().split("=", 1)
                env[key] = value
        if PIPEWIRE and command == "start":
            env = {"PULSE_SERVER": env["OVRA_PIPEWIRE_SERVER"],
                   "OVRA_PULSE_RUNTIME": env["OVRA_PIPEWIRE_RUNTIME"]}
        return env

    def next_event(self, name, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            obj = self.peer.recv_control(timeout=max(0.01, deadline - time.monotonic()),
                                         skip=("level", "devicesChanged"))
            if obj is None:
                break
            if obj.get("event") == name:
                return obj
            if obj.get("event") == "error":
                self.fail("capture lost while waiting for %s: %s" % (name, obj))
        self.fail("no %s event" % name)

    def test_system_capture_recovers_when_the_server_returns(self):
        self.peer.start(env=self.env)
        self.assertEqual(self.peer.recv_control()["event"], "ready")
        self.peer.send_control({"cmd": "start", "id": 1, "source": "system"})
        self.assertEqual(self.peer.recv_control(timeout=10)["event"], "started")

        self.server("stop")
        recovering = self.next_event("captureRecovering", timeout=10)
        self.assertEqual(recovering["source"], "system")
        self.server("start")
        self.assertEqual(self.next_event("captureRecovered", timeout=15),
                         {"event": "captureRecovered", "source": "system"})

        saved = {key: os.environ.get(key) for key in self.env}
        os.environ.update(self.env)
        try:
            self.player = audio.Player("ovra_speakers", audio.sine_pcm16(600, 16000, 12.0))
        finally:
            for key, value in saved.items():
                if value is None:
                    os.environ.pop(key, None)
                else:
                    os.environ[key] = value
        # A freshly started server's sinks wake up late: wait for the tone, within a bound.
        pcm = bytearray()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            for f in self.peer.frames_for(0.5):
                if f.type == AUDIO and f.payload[0] == 1:
                    pcm += f.payload[1:]
            if len(pcm) > 32000 and audio.tone_ratio(bytes(pcm[-32000:]), 16000, 600) >= 0.5:
                break
        self.assertGreater(len(pcm), 32000)
        self.assertGreaterEqual(audio.tone_ratio(bytes(pcm[-32000:]), 16000, 600), 0.5)
        self.assertIsNone(self.peer.proc.poll())


if __name__ == "__main__":
    unittest.main()
