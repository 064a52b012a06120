import json
import os
import signal
import time
import unittest

import audio
from peer import Peer, CONTROL, encode_control, encode

READY_KEYS = ["capabilities", "event", "pid", "playbackSampleRate", "uplink", "version"]


class ReadyFirst(unittest.TestCase):
    def test_requests_sent_at_once_are_answered_after_ready(self):
        for _ in range(5):
            peer = Peer()
            try:
                peer.start()
                peer.send(b"".join(encode_control({"cmd": "ping", "id": i}) for i in range(3)))
                self.assertEqual(peer.recv_control()["event"], "ready")
                self.assertEqual([peer.recv_control()["id"] for _ in range(3)], [0, 1, 2])
            finally:
                peer.cleanup()


class Session(unittest.TestCase):
    def setUp(self):
        self.peer = Peer()
        self.peer.start()
        self.ready = self.peer.recv_frame()

    def tearDown(self):
        self.peer.cleanup()

    def ping(self, ident):
        self.peer.send_control({"cmd": "ping", "id": ident})
        return self.peer.recv_control()

    def test_ready_comes_first_with_its_exact_bytes(self):
        self.assertEqual(self.ready.type, CONTROL)
        # The screen scan is offered where a display answers (test_qr checks both ways).
        qr = ',"qrScreen"' if os.environ.get("DISPLAY") else ""
        expected = ('{"capabilities":["island","subtitles","subtitleStyle","echoCancellation"%s],'
                    '"event":"ready","pid":%d,"playbackSampleRate":24000,'
                    '"uplink":{"frameBytes":2560,"sampleRate":16000},"version":"0.2.0"}'
                    % (qr, self.peer.proc.pid))
        self.assertEqual(self.ready.payload.decode(), expected)

    def test_bad_requests_get_error_events_without_id(self):
        self.peer.send_control({"cmd": "dance", "id": 7})
        err = self.peer.recv_control()
        self.assertEqual(err["event"], "error")
        self.assertEqual(err["code"], "unknown_command")
        self.assertNotIn("id", err)
        self.peer.send_frame(CONTROL, b"not json")
        self.assertEqual(self.peer.recv_control()["code"], "bad_json")
        self.peer.send_frame(2, b"\x02abc")
        self.assertEqual(self.peer.recv_control(),
                         {"event": "error", "code": "bad_frame", "message": "unexpected frame type 2"})
        self.peer.send_frame(200, b"")
        self.assertEqual(self.peer.recv_control()["message"], "unexpected frame type 200")
        # The session goes on, and nothing else was sent in between.
        self.assertEqual(self.ping(8)["id"], 8)

    def test_parse_errors_keep_a_nul_in_the_quoted_word(self):
        cases = [
            (b'{"cmd":"a\\u0000b","id":1}',
             b'{"code":"unknown_command","event":"error","message":"unknown cmd \'a\\u0000b\'"}'),
            (b'{"cmd":"start","source":"x\\u0000y"}',
             b'{"code":"bad_command","event":"error","message":"unknown source \'x\\u0000y\'"}'),
        ]
        for request, expected in cases:
            self.peer.send_frame(CONTROL, request)
            frame = self.peer.recv_frame()
            self.assertEqual(frame.payload, expected)
        self.assertEqual(self.ping(2)["id"], 2)

    def test_error_too_large_to_send_becomes_the_fallback(self):
        # The message quotes the command word, which would push the event past the frame limit.
        payload = b'{"cmd":"' + b"x" * (8 * 1024 * 1024 - 20) + b'"}'
        self.peer.send_frame(CONTROL, payload)
        self.assertEqual(self.peer.recv_control(timeout=20),
                         {"event": "error", "code": "internal", "message": "unserializable JSON"})
        self.assertEqual(self.ping(9)["id"], 9)

    def test_replies_keep_the_id_as_sent(self):
        for ident in ("abc", 3.25, [1, {"x": None}], None):
            reply = self.ping(ident)
            self.assertIn("id", reply)
            self.assertEqual(reply["id"], ident)
            self.assertTrue(reply["ok"])

    def test_flood_is_answered_in_order(self):
        self.peer.send(b"".join(encode_control({"cmd": "ping", "id": i}) for i in range(500)))
        ids = [self.peer.recv_control()["id"] for _ in range(500)]
        self.assertEqual(ids, list(range(500)))

    def test_volume_is_echoed_as_given(self):
        self.peer.send_control({"cmd": "setVolume", "id": 1, "volume": 3.5})
        self.assertEqual(self.peer.recv_control(), {"id": 1, "ok": True, "result": {"volume": 3.5}})
        self.peer.send_control({"cmd": "setVolume", "id": 2, "volume": 0.7})
        self.assertEqual(self.peer.recv_control()["result"], {"volume": 0.7})
        self.peer.send_control({"cmd": "play", "id": 3, "sampleRate": 16000})
        self.assertEqual(self.peer.recv_control()["result"], {"sampleRate": 16000})

    def test_island_requests_are_replied(self):
        self.peer.send_control({"cmd": "island.update", "id": 1, "snapshot": {"rows": []}})
        self.assertEqual(self.peer.recv_control(), {"id": 1, "ok": True, "result": {}})
        self.peer.send_control({"cmd": "island.config", "id": 2, "visible": False})
        self.assertEqual(self.peer.recv_control()["result"], {"visible": False})

    def test_peer_close_ends_with_status_zero(self):
        self.peer.close()
        self.assertEqual(self.peer.wait(timeout=2.0), 0)
        self.assertTrue(any(l.endswith("INFO socket closed (peer closed); exiting")
                            for l in self.peer.log_lines()), self.peer.stderr())

    def test_sigterm_ends_with_status_zero(self):
        self.peer.signal(signal.SIGTERM)
        self.assertEqual(self.peer.wait(timeout=2.0), 0)
        self.assertIsNone(self.peer.recv_frame(timeout=2.0))


@unittest.skipUnless(audio.have_server(), "needs the private audio server (scripts/services)")
class AudioCase(unittest.TestCase):
    def setUp(self):
        self.peer = Peer()
        self.peer.start()
        self.assertEqual(self.peer.recv_control()["event"], "ready")

    def tearDown(self):
        self.peer.cleanup()

    def request(self, obj):
        self.peer.send_control(obj)
        return self.peer.recv_control()


class SessionAudio(AudioCase):
    def test_list_devices_with_and_without_id(self):
        reply = self.request({"cmd": "listDevices", "id": "d"})
        result = reply["result"]
        self.assertEqual(sorted(result), ["defaultInput", "defaultOutput", "inputs", "outputs"])
        outputs = {d["uid"]: d for d in result["outputs"]}
        self.assertIn("ovra_speakers", outputs)
        self.assertIn("ovra_headphones", outputs)
        self.assertEqual(result["defaultOutput"], "ovra_speakers")
        self.assertNotIn("ovra_speakers.monitor", [d["uid"] for d in result["inputs"]])
        event = self.request({"cmd": "listDevices"})
        self.assertEqual(event.pop("event"), "devices")
        self.assertEqual(event, result)

    def test_unknown_output_device(self):
        reply = self.request({"cmd": "setOutput", "id": 4, "device": "no-such-sink"})
        self.assertEqual(reply["ok"], False)
        self.assertEqual(reply["code"], "device_not_found")
        self.assertEqual(reply["id"], 4)
        self.peer.send_control({"cmd": "setOutput", "device": "no-such-sink"})
        # Without an id nothing is sent: the next frame is the ping's reply.
        self.assertEqual(self.request({"cmd": "ping", "id": 5})["id"], 5)

    def test_playback_reaches_the_bound_sink(self):
        reply = self.request({"cmd": "setOutput", "id": 1, "device": "ovra_headphones"})
        self.assertEqual(reply["result"], {"device": "ovra_headphones"})
        bound = audio.Recorder("ovra_headphones.monitor")
        other = audio.Recorder("ovra_speakers.monitor")
        tone = audio.sine_pcm16(1000, 24000, 1.5)
        for i in range(0, len(tone), 4800):
            self.peer.send_frame(3, tone[i:i + 4800])
        pong = self.request({"cmd": "ping", "id": 2})["result"]
        self.assertEqual(pong["pong"], True)
        self.assertGreater(pong["queuedMs"], 0)
        self.assertIsNone(pong["lostOutputDevice"])
        self.assertEqual(pong["echoCancellation"], False)
        time.sleep(2.0)
        heard, elsewhere = bound.stop(), other.stop()
        self.assertGreaterEqual(audio.tone_ratio(heard, 16000, 1000), 0.9)
        self.assertGreater(audio.rms(heard), 0.1)
        self.assertLess(audio.rms(elsewhere), 0.001)

    def test_utterances_with_gaps_are_heard_whole_and_the_queue_empties(self):
        # Each utterance ends in 100 ms of its own tone: the sink must have played all of it,
        # and the queue must be empty, before the next utterance begins. At the playback rate,
        # so that what the server holds back is measured apart from the converter's own delay
        # (the unit tests cover that).
        self.assertEqual(self.request({"cmd": "setOutput", "id": 1, "device": "ovra_headphones"})
                         ["result"], {"device": "ovra_headphones"})
        self.assertEqual(self.request({"cmd": "play", "id": 2, "sampleRate": 48000})["result"],
                         {"sampleRate": 48000})
        recorder = audio.Recorder("ovra_headphones.monitor")
        try:
            for n, marker in enumerate((1800, 2600, 3400)):
                before = len(recorder.data)
                speech = audio.sine_pcm16(440, 48000, 0.7) + audio.sine_pcm16(marker, 48000, 0.1)
                for i in range(0, len(speech), 19200):  # 200 ms frames
                    self.peer.send_frame(3, speech[i:i + 19200])
                deadline = time.monotonic() + 3
                while True:
                    queued = self.request({"cmd": "ping", "id": n})["result"]["queuedMs"]
                    if queued == 0 or time.monotonic() > deadline:
                        break
                    time.sleep(0.05)
                self.assertEqual(queued, 0, "utterance %d" % n)
                # The tail's length, against the 700 ms before it on the same path (servers
                # differ in the monitor's level).
                def tail_seconds():
                    heard = bytes(recorder.data[before:])
                    gain = audio.tone_seconds(heard, 16000, 440) / 0.7
                    return audio.tone_seconds(heard, 16000, marker) / max(gain, 1e-6)
                while tail_seconds() < 0.09 and time.monotonic() < deadline + 1:
                    time.sleep(0.05)
                self.assertGreaterEqual(tail_seconds(), 0.09,
                                        "the end of utterance %d was held back" % n)
                time.sleep(0.3)  # a gap between utterances
        finally:
            recorder.stop()

    def test_clear_playback_empties_the_queue(self):
        tone = audio.sine_pcm16(440, 24000, 3.0)
        self.peer.send_frame(3, tone)
        self.assertGreater(self.request({"cmd": "ping", "id": 1})["result"]["queuedMs"], 1000)
        self.assertEqual(self.request({"cmd": "clearPlayback", "id": 2})["result"], {})
        time.sleep(0.2)
        self.assertEqual(self.request({"cmd": "ping", "id": 3})["result"]["queuedMs"], 0)


class OutputLoss(AudioCase):
    def test_losing_the_bound_sink_is_reported_once(self):
        name = "ovra_lost_%d" % os.getpid()
        module = audio.pactl("load-module", "module-null-sink", "sink_name=" + name,
                             "sink_properties=device.description=Lost").strip()
        try:
            self.assertEqual(self.request({"cmd": "setOutput", "id": 1, "device": name})["result"],
                             {"device": name})
            self.peer.send_frame(3, audio.sine_pcm16(440, 24000, 2.0))
            time.sleep(0.3)
        finally:
            audio.pactl("unload-module", module)
        # Loading and unloading the sink also changes the device list.
        quiet = ("level", "devicesChanged")
        self.assertEqual(self.peer.recv_control(skip=quiet),
                         {"event": "outputDeviceLost", "device": name})
        speakers = audio.Recorder("ovra_speakers.monitor")
        self.peer.send_frame(3, audio.sine_pcm16(440, 24000, 1.0))
        self.peer.send_control({"cmd": "ping", "id": 2})
        pong = self.peer.recv_control(skip=quiet)["result"]
        self.assertEqual(pong["lostOutputDevice"], name)
        self.assertEqual(pong["queuedMs"], 0)
        time.sleep(0.5)
        # Nothing falls back to the default sink, and no second loss is reported.
        self.assertLess(audio.rms(speakers.stop()), 0.001)
        later = [f.json() for f in self.peer.frames_for(0.5)]
        self.assertEqual([o for o in later if o.get("event") != "devicesChanged"], [])


if __name__ == "__main__":
    unittest.main()
