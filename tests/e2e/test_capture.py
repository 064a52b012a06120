import os
import subprocess
import sys
import time
import unittest

import audio
from peer import Peer, AUDIO, CONTROL

MIC, SYSTEM = 2, 1


@unittest.skipUnless(audio.have_server(), "needs the private audio server (scripts/services)")
class Capture(unittest.TestCase):
    def setUp(self):
        self.peer = Peer()
        self.peer.start()
        self.assertEqual(self.peer.recv_control()["event"], "ready")
        self.players = []

    def tearDown(self):
        for p in self.players:
            p.stop()
        self.peer.cleanup()

    def play(self, sink, pcm):
        p = audio.Player(sink, pcm)
        self.players.append(p)
        return p

    def start(self, **fields):
        self.peer.send_control(dict({"cmd": "start", "id": "s"}, **fields))
        # A device the test has just added or removed may be announced first.
        skip = ("level", "devicesChanged")
        started = self.peer.recv_control(timeout=10, skip=skip)
        self.assertEqual(started.get("event"), "started", started)
        self.assertEqual(self.peer.recv_control(timeout=10, skip=skip)["result"], started)
        return started

    def collect(self, seconds):
        """Audio by origin, level events and other control objects within the time."""
        pcm = {MIC: bytearray(), SYSTEM: bytearray()}
        frames = {MIC: [], SYSTEM: []}
        levels, other = [], []
        for f in self.peer.frames_for(seconds):
            if f.type == AUDIO:
                self.assertEqual(len(f.payload), 2561)
                pcm[f.payload[0]] += f.payload[1:]
                frames[f.payload[0]].append(f.payload[1:])
            elif f.type == CONTROL:
                obj = f.json()
                (levels if obj.get("event") == "level" else other).append(obj)
        return pcm, frames, levels, other

    def stop(self):
        """Sends stop; returns the audio frames that came before "stopped" and the reply."""
        self.peer.send_control({"cmd": "stop", "id": "x"})
        frames, events = [], []
        while True:
            f = self.peer.recv_frame(timeout=10)
            self.assertIsNotNone(f)
            if f.type == AUDIO:
                frames.append(f.payload)
                continue
            obj = f.json()
            if obj.get("event") == "level":
                continue
            events.append(obj)
            if obj.get("id") == "x":
                return frames, events

    def test_scripted_microphone_arrives_as_microphone_frames(self):
        started = self.start(source="mic", inputDevice="ovra_mic")
        self.assertEqual(started["inputDevice"], "ovra_mic")
        self.assertEqual(started["inputDeviceName"], "Ovra Test Microphone")
        self.assertIs(started["inputDeviceFallback"], False)
        self.assertIs(started["echoCancellation"], False)
        self.play("ovra_mic_feed", audio.sine_pcm16(1000, 16000, 2.0))
        pcm, frames, levels, _ = self.collect(2.2)
        self.assertEqual(len(pcm[SYSTEM]), 0)
        self.assertGreater(len(frames[MIC]), 20)
        self.assertGreaterEqual(audio.tone_ratio(bytes(pcm[MIC]), 16000, 1000), 0.9)
        mic_levels = [l for l in levels if l["origin"] == "microphone"]
        # One level per second frame; the window may close between a frame and its level.
        self.assertIn(len(mic_levels), (len(frames[MIC]) // 2, len(frames[MIC]) // 2 - 1))
        self.assertTrue(any(l["dbfs"] > -12 for l in mic_levels), mic_levels[-3:])
        last, events = self.stop()
        self.assertEqual(events, [{"event": "stopped"}, {"id": "x", "ok": True, "result": {}}])
        for payload in last:
            self.assertEqual(len(payload), 2561)

    def test_unknown_input_falls_back_to_the_default(self):
        started = self.start(source="mic", inputDevice="no-such-mic")
        self.assertEqual(started["inputDevice"], "ovra_mic")
        self.assertIs(started["inputDeviceFallback"], True)

    def test_a_monitor_as_default_source_is_never_the_microphone(self):
        with audio.DefaultSource("ovra_headphones.monitor"):
            started = self.start(source="mic")
            self.assertEqual(started["inputDevice"], "ovra_mic")
            self.assertEqual(started["inputDeviceName"], "Ovra Test Microphone")
            self.assertIs(started["inputDeviceFallback"], False)
            # What plays on the headphones is the system's audio, never the microphone's.
            self.play("ovra_headphones", audio.sine_pcm16(600, 16000, 2.0))
            self.play("ovra_mic_feed", audio.sine_pcm16(1000, 16000, 2.0))
            pcm, _, _, _ = self.collect(2.0)
            mic = bytes(pcm[MIC][16000:])
            self.assertGreater(len(mic), 16000)
            self.assertGreaterEqual(audio.tone_ratio(mic, 16000, 1000), 0.8)
            self.assertLess(audio.tone_ratio(mic, 16000, 600), 0.01)
            self.stop()

            with audio.ModuleAway("module-remap-source", "source_name=ovra_mic"):
                self.peer.send_control({"cmd": "start", "id": "n", "source": "mic"})
                error = self.next_event("error")
                self.assertEqual(error["code"], "no_input_device")
                self.assertEqual(error["context"], "start")
                reply = self.peer.recv_control(skip=("level", "devicesChanged"))
                self.assertEqual(reply["id"], "n")
                self.assertIs(reply["ok"], False)
            self.assertTrue(any("is a monitor" in l for l in self.peer.log_lines()))

    def test_dual_capture_and_exclusion_of_this_process(self):
        started = self.start(source="dual", excludePids=[2147483000])
        self.assertEqual(started["unlistedPids"], [2147483000])
        self.assertIn("excludedPids", started)
        self.assertIn("inputDevice", started)
        # The helper's own speech (1 kHz) must be left out; another program's 600 Hz is kept.
        self.peer.send_control({"cmd": "setOutput", "id": 1, "device": "ovra_speakers"})
        self.peer.send_frame(3, audio.sine_pcm16(1000, 24000, 2.5))
        self.play("ovra_speakers", audio.sine_pcm16(600, 16000, 2.5))
        pcm, frames, levels, other = self.collect(2.5)
        system = bytes(pcm[SYSTEM][16000:])  # after the first half second
        self.assertGreater(len(system), 32000)
        self.assertGreaterEqual(audio.tone_ratio(system, 16000, 600), 0.3)
        self.assertLess(audio.tone_ratio(system, 16000, 1000), 0.05)
        self.assertGreater(len(frames[MIC]), 10)
        origins = {l["origin"] for l in levels}
        self.assertEqual(origins, {"microphone", "system"})

    def test_own_speech_after_the_player_idled_is_still_left_out(self):
        # An idle player closes its playback stream (so that the capture can record the sink's
        # monitor) and opens a new one for the next utterance: that one is left out too.
        self.start(source="system")
        self.play("ovra_speakers", audio.sine_pcm16(600, 16000, 8.0))
        pid = self.peer.proc.pid
        system = bytearray()
        for utterance in range(2):
            self.peer.send_frame(3, audio.sine_pcm16(1000, 24000, 1.0))
            system += self.collect(1.6)[0][SYSTEM]
            self.assertTrue(audio.source_outputs_of(pid, kind="sink-inputs"))
            if utterance == 0:
                deadline = time.monotonic() + 5
                while audio.source_outputs_of(pid, kind="sink-inputs"):
                    self.assertLess(time.monotonic(), deadline, "the idle stream stayed open")
                    system += self.collect(0.1)[0][SYSTEM]
        pcm = audio.samples(bytes(system[16000:]))  # after the first half second
        blocks = [pcm[i:i + 800].tobytes() for i in range(0, len(pcm) - 799, 800)]
        self.assertGreater(len(blocks), 50)
        # Per 50 ms: no stretch of the speech; the other program kept in nearly every block.
        self.assertLess(max(audio.tone_ratio(b, 16000, 1000, 800) for b in blocks), 1e-3)
        kept = sum(audio.tone_ratio(b, 16000, 600, 800) > 0.9 for b in blocks)
        self.assertGreaterEqual(kept, len(blocks) - 2)

    def test_killed_system_stream_recovers_then_is_lost_after_five_failures(self):
        self.start(source="system")
        self.play("ovra_speakers", audio.sine_pcm16(600, 16000, 30.0, 0.3))
        for delay in (500, 1000, 2000, 4000):
            self.kill_system_streams()
            recovering = self.next_event("captureRecovering")
            self.assertEqual(recovering["delayMs"], delay)
            self.assertEqual(recovering["source"], "system")
            self.assertEqual(self.next_event("captureRecovered", timeout=10),
                             {"event": "captureRecovered", "source": "system"})
            pcm, _, _, other = self.collect(0.5)
            self.assertGreater(len(pcm[SYSTEM]), 0, "frames flow again after recovering")
            # A failure the test did not cause would count against the five.
            self.assertEqual([o for o in other if o.get("event") in ("captureRecovering", "error")],
                             [], "a failure without a kill")
        self.kill_system_streams()
        lost = self.next_event("error")
        self.assertEqual(lost["context"], "system")
        self.assertIs(lost["captureLost"], True)
        self.assertEqual(self.next_event("stopped"), {"event": "stopped"})

    def kill_system_streams(self):
        """Kills the helper's system-audio record streams and waits until the server no longer
        lists them, killing again what it still lists: a kill is confirmed, not assumed."""
        pid = self.peer.proc.pid
        deadline = time.monotonic() + 5
        while not (streams := audio.source_outputs_of(pid, "system audio")):
            self.assertLess(time.monotonic(), deadline, "the helper has no record stream")
            time.sleep(0.05)
        # A stream may end on its own between the listing and the kill (the capture follows the
        # default output); one kill is enough to fail the capture.
        killed = 0
        for attempt in range(3):
            killed += sum(audio.kill_source_output(index) for index in streams)
            gone = time.monotonic() + 1.5
            while time.monotonic() < gone:
                listed = audio.source_outputs_of(pid)
                if not any(index in listed for index in streams):
                    self.assertGreater(killed, 0)
                    return
                time.sleep(0.05)
            print("killed stream still listed: killing it again", file=sys.stderr)
        self.fail("the server still lists the killed streams %s" % streams)

    def next_event(self, name, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            obj = self.peer.recv_control(timeout=max(0.01, deadline - time.monotonic()))
            if obj is not None and obj.get("event") == name:
                return obj
        self.fail("no %s event; the helper's last lines: %s" % (name, self.peer.log_lines()[-4:]))

    def test_microphone_that_goes_away_ends_the_capture(self):
        feed = "ovra_gone_feed_%d" % os.getpid()
        mic = "ovra_gone_mic_%d" % os.getpid()
        sink = audio.pactl("load-module", "module-null-sink", "sink_name=" + feed).strip()
        source = audio.pactl("load-module", "module-remap-source", "source_name=" + mic,
                             "master=%s.monitor" % feed).strip()
        try:
            started = self.start(source="mic", inputDevice=mic)
            self.assertEqual(started["inputDevice"], mic)
            audio.pactl("unload-module", source)
            lost = self.next_event("error", timeout=5)
            self.assertEqual(lost["context"], "microphone")
            self.assertIs(lost["captureLost"], True)
            self.assertEqual(self.next_event("stopped"), {"event": "stopped"})
            self.assertEqual(self.request_ping(), 1)
        finally:
            subprocess.run(["pactl", "unload-module", source], capture_output=True)
            audio.pactl("unload-module", sink)

    def request_ping(self):
        self.peer.send_control({"cmd": "ping", "id": 1})
        while True:
            obj = self.peer.recv_control(skip=("level", "devicesChanged"))
            if "id" in obj:
                return obj["id"]

    def test_new_sink_gives_one_devices_changed(self):
        time.sleep(0.5)  # the session primes its device signature first
        name = "ovra_new_%d" % os.getpid()
        module = audio.pactl("load-module", "module-null-sink", "sink_name=" + name).strip()
        try:
            changed = self.next_event("devicesChanged", timeout=5)
            self.assertIn(name, [d["uid"] for d in changed["outputs"]])
            _, _, _, other = self.collect(1.0)
            self.assertEqual([o for o in other if o.get("event") == "devicesChanged"], [])
        finally:
            audio.pactl("unload-module", module)


if __name__ == "__main__":
    unittest.main()
