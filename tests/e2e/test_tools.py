"""The command-line tools against the private audio server, with the real binary."""
import os
import signal
import time
import unittest
import wave

import audio
from tools import run_tool, ToolRun, wait_until

BAD_ARGS = [
    ["capture", "--source", "dual", "--out", "x.wav"],
    ["capture", "--source", "both", "--out", "x.wav"],
    ["capture", "--source", "speakers", "--out", "x.wav"],
    ["capture", "--out", "x.wav"],
    ["capture", "--source", "mic"],
    ["capture", "--source", "mic", "--out", ""],
    ["capture", "--source", "mic", "--out", "x.wav", "--out"],
    ["capture", "--source", "mic", "--out", "x.wav", "--seconds", "-1"],
    ["capture", "--source", "mic", "--out", "x.wav", "--seconds", "nan"],
    ["capture", "--source", "mic", "--out", "x.wav", "--seconds", "inf"],
    ["capture", "--source", "mic", "--out", "x.wav", "--seconds", "1e999"],
    ["capture", "--source", "mic", "--out", "x.wav", "--seconds", "86401"],
    ["selftest-echo", "--seconds", "-0.5"],
    ["selftest-echo", "--seconds", "NaN"],
    ["selftest-aec", "--trials", "1e19"],
    ["selftest-aec", "--trials", "-inf"],
    ["island-demo", "--surface"],
    ["island-demo", "--subtitle-lines", "4"],
    ["island-demo", "--seconds", "-1"],
]


class BadArguments(unittest.TestCase):
    def test_bad_values_give_the_bad_args_report(self):
        for args in BAD_ARGS:
            with self.subTest(args=args):
                status, report, run = run_tool(self, args, timeout=10)
                self.assertEqual(status, 64)
                self.assertEqual(set(report), {"error", "detail"})
                self.assertEqual(report["error"], "bad_args")
                self.assertIn("OvraDavazAzuzed selftest-aec", report["detail"])
                self.assertEqual(run.stderr(), "")
                self.assertEqual(run.leftovers(), [])

    def test_unknown_and_missing_words_print_the_usage(self):
        for args in [[], ["record"]]:
            with self.subTest(args=args):
                run = ToolRun(args)
                self.addCleanup(run.cleanup)
                self.assertEqual(run.wait(10), 64)
                self.assertEqual(run.stdout(), "")
                self.assertTrue(run.stderr().startswith("usage:"))


@unittest.skipUnless(audio.have_server(), "needs the private audio server (scripts/services)")
class Tools(unittest.TestCase):
    def setUp(self):
        self.players = []

    def tearDown(self):
        for p in self.players:
            p.stop()

    def play(self, sink, freq, seconds=30):
        p = audio.Player(sink, audio.sine_pcm16(freq, 16000, seconds, 0.3))
        self.players.append(p)
        return p

    def test_list_devices(self):
        status, report, run = run_tool(self, ["list-devices"])
        self.assertEqual(status, 0)
        self.assertIs(report["ok"], True)
        self.assertIs(report["screenRecordingPreflight"], True)
        self.assertEqual(report["microphonePermission"], "granted")
        self.assertEqual(report["defaultInput"], "ovra_mic")
        self.assertEqual(report["defaultOutput"], "ovra_speakers")
        self.assertIn("ovra_headphones", [d["uid"] for d in report["outputs"]])

    def test_capture_mic_writes_what_the_microphone_heard(self):
        self.play("ovra_mic_feed", 440)
        out = os.path.join(self.tmp_dir(), "mic.wav")
        status, report, run = run_tool(
            self, ["capture", "--source", "mic", "--seconds", "2", "--out", out])
        self.assertEqual(status, 0, report)
        self.assertEqual(report["source"], "mic")
        self.assertEqual(report["seconds"], 2)
        self.assertGreater(report["bytes"], 50000)
        self.assertEqual(os.path.getsize(out), 44 + report["bytes"])
        self.assertEqual(report["frames"], report["bytes"] // 2560)
        self.assertEqual(report["inputDevice"], "ovra_mic")
        self.assertNotIn("echoCancellation", report)
        with wave.open(out) as w:
            self.assertEqual((w.getframerate(), w.getnchannels(), w.getsampwidth()),
                             (16000, 1, 2))
            pcm = w.readframes(w.getnframes())
        self.assertGreater(audio.tone_ratio(pcm, 16000, 440, block=1600), 0.8)
        self.assertLess(abs(report["dbfs"] - audio.dbfs(audio.rms(pcm))), 0.11)

    def test_capture_from_an_unknown_input_falls_back_to_the_default(self):
        out = os.path.join(self.tmp_dir(), "fallback.wav")
        status, report, run = run_tool(
            self, ["capture", "--source", "mic", "--seconds", "0.5", "--out", out,
                   "--device", "no_such_mic"])
        self.assertEqual(status, 0, report)
        self.assertIs(report["inputDeviceFallback"], True)
        self.assertEqual(report["inputDevice"], "ovra_mic")

    def test_capture_mic_with_echo_cancellation(self):
        self.play("ovra_mic_feed", 440)
        out = os.path.join(self.tmp_dir(), "aec.wav")
        status, report, run = run_tool(
            self, ["capture", "--source", "microphone", "--seconds", "2", "--out", out, "--aec"])
        self.assertEqual(status, 0, report)
        self.assertIs(report["echoCancellation"], True)
        self.assertNotIn("hardwareSampleRate", report)
        self.assertEqual(report["aecOutputDevice"], "ovra_speakers")
        self.assertEqual(os.path.getsize(out), 44 + report["bytes"])
        self.assertGreater(report["bytes"], 40000)

    def test_capture_system_leaves_out_the_excluded_process(self):
        excluded = self.play("ovra_speakers", 1000)
        self.play("ovra_speakers", 600)
        out = os.path.join(self.tmp_dir(), "system.wav")
        status, report, run = run_tool(
            self, ["capture", "--source", "system", "--seconds", "2", "--out", out,
                   "--exclude-pid", str(excluded.proc.pid), "--exclude-pid", "999999"])
        self.assertEqual(status, 0, report)
        self.assertEqual(report["excludedPids"], [excluded.proc.pid])
        self.assertEqual(report["unlistedPids"], [999999])
        with wave.open(out) as w:
            pcm = w.readframes(w.getnframes())
        self.assertGreater(audio.tone_ratio(pcm, 16000, 600, block=1600), 0.5)
        self.assertLess(audio.tone_ratio(pcm, 16000, 1000, block=1600), 0.01)

    def test_write_failures_come_after_the_recording(self):
        tmp = self.tmp_dir()
        for out in [os.path.join(tmp, "missing", "x.wav"), tmp]:
            with self.subTest(out=out):
                status, report, run = run_tool(
                    self, ["capture", "--source", "mic", "--seconds", "0.3", "--out", out])
                self.assertEqual(status, 2)
                self.assertEqual(set(report), {"error", "detail"})
                self.assertEqual(report["error"], "write_failed")
                self.assertIn(out, report["detail"])

    @unittest.skipIf(os.geteuid() == 0, "root writes into any folder")
    def test_write_into_a_read_only_folder(self):
        folder = os.path.join(self.tmp_dir(), "ro")
        os.mkdir(folder, 0o500)
        status, report, run = run_tool(
            self, ["capture", "--source", "mic", "--seconds", "0.3", "--out",
                   os.path.join(folder, "x.wav")])
        self.assertEqual((status, report["error"]), (2, "write_failed"))

    def test_selftest_echo_passes(self):
        status, report, run = run_tool(self, ["selftest-echo", "--seconds", "2"], timeout=60)
        self.assertEqual(status, 0, report)
        self.assertEqual(report["verdict"], "pass", report)
        self.assertGreaterEqual(report["selfNotExcludedRatio"], 0.3)
        self.assertGreaterEqual(report["foreignNotExcludedRatio"], 0.3)
        self.assertLess(report["selfToneRatio"], 0.05)
        self.assertLess(report["foreignExcludedRatio"], 0.05)
        self.assertEqual(report["phases"]["foreignExcluded"]["excludedPids"],
                         [report["phases"]["foreignExcluded"]["afplayPid"]])
        self.assertEqual(run.leftovers(), [])

    def test_a_signal_ends_the_self_test_without_leftovers(self):
        run = ToolRun(["selftest-echo", "--seconds", "3"])
        self.addCleanup(run.cleanup)
        # Wait for the foreign player, then interrupt the test while it plays.
        player = wait_until(lambda: run.children(), 30, "the player child")[0]
        run.proc.send_signal(signal.SIGTERM)
        self.assertEqual(run.wait(10), 2)
        self.assertEqual(run.report(), {"error": "internal", "detail": "interrupted by signal 15"})
        self.assertFalse(os.path.exists("/proc/%d" % player))
        self.assertEqual(run.leftovers(), [])

    def test_a_signal_ends_a_capture_into_a_fifo_nobody_reads(self):
        fifo = os.path.join(self.tmp_dir(), "out.wav")
        os.mkfifo(fifo)
        for signo in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signo):
                # Long enough to be seen by a poll of the server on a busy machine.
                run = ToolRun(["capture", "--source", "mic", "--seconds", "2", "--out", fifo])
                self.addCleanup(run.cleanup)
                # Once the recording has ended the report waits for a reader of the FIFO.
                wait_until(lambda: audio.source_outputs_of(run.proc.pid), 10, "the recording")
                wait_until(lambda: not audio.source_outputs_of(run.proc.pid), 10,
                           "the end of the recording")
                run.proc.send_signal(signo)
                self.assertEqual(run.wait(2), 2)
                self.assertEqual(run.report(), {"error": "internal",
                                                "detail": "interrupted by signal %d" % signo})
                self.assertEqual(run.leftovers(), [])
                self.assertEqual(os.listdir(os.path.dirname(fifo)), ["out.wav"])

    def test_a_capture_into_a_fifo_is_read_whole(self):
        fifo = os.path.join(self.tmp_dir(), "out.wav")
        os.mkfifo(fifo)
        run = ToolRun(["capture", "--source", "mic", "--seconds", "2", "--out", fifo])
        self.addCleanup(run.cleanup)
        # A reader that comes after the recording and reads slowly still gets the whole file.
        wait_until(lambda: audio.source_outputs_of(run.proc.pid), 10, "the recording")
        wait_until(lambda: not audio.source_outputs_of(run.proc.pid), 10,
                   "the end of the recording")
        data = b""
        with open(fifo, "rb") as f:
            while True:
                chunk = f.read(4096)
                if not chunk:
                    break
                data += chunk
                time.sleep(0.001)
        self.assertEqual(run.wait(10), 0)
        report = run.report()
        self.assertEqual(len(data), 44 + report["bytes"])
        self.assertGreater(report["bytes"], 60000)

    def tmp_dir(self):
        import tempfile
        import shutil
        d = tempfile.mkdtemp(prefix="ovra-tools-out-")
        self.addCleanup(shutil.rmtree, d, True)
        return d


class NoAudioServer(unittest.TestCase):
    ENV = {"PULSE_SERVER": "unix:/nonexistent/native"}

    def test_each_tool_reports_the_missing_server(self):
        for args in [["capture", "--source", "mic", "--seconds", "1", "--out", "/tmp/none.wav"],
                     ["capture", "--source", "system", "--seconds", "1", "--out", "/tmp/none.wav"],
                     ["selftest-echo", "--seconds", "1"],
                     ["selftest-aec", "--trials", "1"]]:
            with self.subTest(args=args):
                status, report, run = run_tool(self, args, timeout=60, env=self.ENV)
                self.assertEqual(status, 2, report)
                self.assertEqual(set(report), {"error", "detail"})
                self.assertEqual(run.leftovers(), [])
                self.assertEqual(run.children(), [])
        self.assertFalse(os.path.exists("/tmp/none.wav"))

    def test_list_devices_shows_no_devices(self):
        status, report, run = run_tool(self, ["list-devices"], env=self.ENV)
        self.assertEqual(status, 0)
        self.assertEqual((report["inputs"], report["outputs"]), ([], []))
        self.assertIs(report["ok"], True)


if __name__ == "__main__":
    unittest.main()
