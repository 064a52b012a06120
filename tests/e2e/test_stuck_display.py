"""An X server that accepts connections but does not answer (stopped with SIGSTOP) must hold up
nothing but the overlays: "ready", replies and audio go on, a signal ends the helper at once, and
the overlays start once the server answers. Each case stops an Xvfb of its own, never the shared
display."""
import os
import shutil
import signal
import subprocess
import time
import unittest

from peer import Peer, AUDIO
from tools import ToolRun
import xdisplay
from xdisplay import wait_for

BACKGROUND = 0x3366CC
BACKGROUND_RGB = (0x33, 0x66, 0xCC)
ROW = {"id": "r1", "source": "HELLO WORLD CAPTION", "translation": "你好世界字幕",
       "sourceDone": True, "translationDone": True}


class PrivateXvfb:
    """A 1920x1080 Xvfb of the test's own, on a display number it picks itself."""

    def __init__(self, name=None):
        """On a free display, or on `name` again after an earlier server there ended."""
        read, write = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb"] + ([name] if name else []) +
            ["-displayfd", str(write), "-noreset", "+extension", "RANDR",
             "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        deadline = time.monotonic() + 10
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        if not number.strip():
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number.decode().strip()

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@unittest.skipUnless(shutil.which("Xvfb"), "needs Xvfb")
class StuckDisplay(unittest.TestCase):
    def setUp(self):
        self.xvfb = PrivateXvfb()
        self.peer = Peer()
        self.x = None

    def tearDown(self):
        self.xvfb.resume()
        self.peer.cleanup()
        if self.x:
            self.x.close()
        self.xvfb.stop()

    def start_helper(self):
        started = time.monotonic()
        self.peer.start(env={"DISPLAY": self.xvfb.name})
        ready = self.peer.recv_control(timeout=5)
        return ready, time.monotonic() - started

    def request(self, obj, timeout=1.0):
        return self.peer.request(obj, timeout)

    def show_island(self):
        self.request({"cmd": "island.config", "visible": True, "surface": "island"})
        self.request({"cmd": "island.update", "snapshot": {
            "sessionId": "s", "status": "idle", "display": "bilingual", "rows": [ROW]}})

    def island_drawn(self):
        """Whether anything but the window's colour shows along the top of the window below."""
        img = self.x.grab(0, 0, 1920, 40)
        return any(any(abs(a - b) > 8 for a, b in zip(img.at(x, 2), BACKGROUND_RGB))
                   for x in range(0, 1920, 4))

    def test_start_up_goes_on_while_the_display_does_not_answer(self):
        self.x = xdisplay.Display(self.xvfb.name)
        self.x.window(0, 0, 1920, 600, BACKGROUND)
        self.assertFalse(self.island_drawn())
        self.xvfb.pause()

        ready, took = self.start_helper()
        self.assertEqual(ready["event"], "ready")
        # The probe gives up after 400 ms; the rest is room for starting a process on a busy
        # machine (1.04-2.0 s was seen under a load of 45 on 8 cores). A wait on the display
        # would never end.
        self.assertLess(took, 3.0)
        # No answer within the bounded probe: scanning is not offered.
        self.assertNotIn("qrScreen", ready["capabilities"])
        reply, took = self.request({"cmd": "ping"})
        self.assertTrue(reply["ok"])
        self.assertLess(took, 0.5)
        self.show_island()
        reply, took = self.request({"cmd": "ping"})
        self.assertLess(took, 0.5)
        # A scan waits a bounded time for the server's answer, then fails.
        reply, took = self.request({"cmd": "qr.scanScreens"}, timeout=10)
        self.assertEqual((reply["ok"], reply["code"]), (False, "qr_scan_failed"), reply)

        # The overlays start once the server answers.
        self.xvfb.resume()
        self.assertTrue(wait_for(self.island_drawn, timeout=5), self.peer.stderr())
        reply, _ = self.request({"cmd": "ping"})
        self.assertTrue(reply["ok"])
        self.assertNotIn("overlays off", self.peer.stderr())

    def test_a_signal_ends_the_helper_while_the_display_is_stopped(self):
        self.x = xdisplay.Display(self.xvfb.name)
        self.x.window(0, 0, 1920, 600, BACKGROUND)
        ready, _ = self.start_helper()
        self.assertEqual(ready["event"], "ready")
        self.assertIn("qrScreen", ready["capabilities"])
        self.show_island()
        self.assertTrue(wait_for(self.island_drawn, timeout=5), self.peer.stderr())
        reply, _ = self.request({"cmd": "start", "source": "mic"}, timeout=10)
        self.assertTrue(reply["ok"], reply)

        self.xvfb.pause()
        # Captions keep coming: the overlays' thread ends up waiting on the server.
        for n in range(10):
            self.request({"cmd": "island.update", "snapshot": {
                "sessionId": "s", "status": "listening", "display": "bilingual",
                "rows": [dict(ROW, id="r%d" % n, source="CAPTION %d" % n)]}})
            time.sleep(0.05)
        reply, took = self.request({"cmd": "ping"})
        self.assertTrue(reply["ok"])
        self.assertLess(took, 0.5)
        frames = [f for f in self.peer.frames_for(1.0) if f.type == AUDIO]
        self.assertGreaterEqual(len(frames), 8)

        signalled = time.monotonic()
        self.peer.signal(signal.SIGTERM)
        status = self.peer.wait(timeout=5)
        self.assertLess(time.monotonic() - signalled, 0.5)
        self.assertEqual(status, 0)
        self.assertIn("socket closed (signal 15); exiting", self.peer.stderr())

    def test_overlays_come_back_with_a_display_that_went_away(self):
        self.x = xdisplay.Display(self.xvfb.name)
        self.x.window(0, 0, 1920, 600, BACKGROUND)
        self.start_helper()
        self.show_island()
        self.assertTrue(wait_for(self.island_drawn, timeout=5), self.peer.stderr())

        self.x.close()
        self.x = None
        self.xvfb.stop()
        self.assertTrue(wait_for(lambda: "overlays off" in self.peer.stderr(), timeout=5))
        reply, _ = self.request({"cmd": "island.update", "snapshot": {
            "sessionId": "s", "status": "listening", "display": "bilingual", "rows": [ROW]}})
        self.assertTrue(reply["ok"])
        self.xvfb = PrivateXvfb(self.xvfb.name)
        self.x = xdisplay.Display(self.xvfb.name)
        self.x.window(0, 0, 1920, 600, BACKGROUND)
        # No further request is needed: the island shows on the new server by itself.
        self.assertTrue(wait_for(self.island_drawn, timeout=10), self.peer.stderr())
        reply, _ = self.request({"cmd": "ping"})
        self.assertTrue(reply["ok"])
        self.assertIsNone(self.peer.proc.poll())

    def test_a_signal_ends_the_island_demo_while_the_display_is_stopped(self):
        self.x = xdisplay.Display(self.xvfb.name)
        self.x.window(0, 0, 1920, 600, BACKGROUND)
        run = ToolRun(["island-demo", "--seconds", "60"], env={"DISPLAY": self.xvfb.name})
        self.addCleanup(run.cleanup)
        self.assertTrue(wait_for(self.island_drawn, timeout=10), run.stderr())
        self.xvfb.pause()
        # The demonstration's captions go on, so its main thread ends up waiting on the server.
        time.sleep(1.0)
        signalled = time.monotonic()
        run.proc.send_signal(signal.SIGTERM)
        self.assertEqual(run.wait(5), 128 + signal.SIGTERM)
        self.assertLess(time.monotonic() - signalled, 0.5)


if __name__ == "__main__":
    unittest.main()
