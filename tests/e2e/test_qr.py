"""Screen QR scan through the socket against the real binary, on the private two-monitor display."""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

from peer import Peer, CONTROL
import xdisplay
from xdisplay import wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
MONITOR = 1920  # the test display: two 1920x1080 monitors side by side, the left one primary


class CodeWindow:
    """A QR code in an X window of a process of its own."""

    def __init__(self, payload, x, y, scale=4):
        fd, self.path = tempfile.mkstemp(prefix="ovra-qr-")
        with os.fdopen(fd, "wb") as f:
            f.write(payload if isinstance(payload, bytes) else payload.encode())
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "qrwindow.py"),
                                      str(x), str(y), str(scale), self.path],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("shown"):
            self.close()
            raise AssertionError("the code window did not show")
        self.pid = self.proc.pid

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        os.unlink(self.path)


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs the private X display")
class ScreenScan(unittest.TestCase):
    def setUp(self):
        self.windows = []
        self.peer = Peer()
        self.peer.start()
        self.ready = self.peer.recv_control()
        self.next_id = 0

    def tearDown(self):
        self.peer.cleanup()
        for w in self.windows:
            w.close()

    def show(self, payload, x, y, scale=4):
        w = CodeWindow(payload, x, y, scale)
        self.windows.append(w)
        return w

    def scan(self, exclude=None, timeout=10.0):
        self.next_id += 1
        request = {"cmd": "qr.scanScreens", "id": self.next_id}
        if exclude is not None:
            request["excludePids"] = exclude
        self.peer.send_control(request)
        frame = self.peer.recv_frame(timeout)
        self.assertEqual(frame.type, CONTROL)
        reply = frame.json()
        self.assertEqual(reply["id"], self.next_id)
        return reply, frame.payload

    def scan_until(self, expected, exclude=None, timeout=10.0):
        """Scans until the payloads are as expected: the compositor draws new windows a little later."""
        deadline = time.monotonic() + timeout
        while True:
            reply, raw = self.scan(exclude)
            if reply.get("result", {}).get("payloads") == expected or time.monotonic() > deadline:
                return reply, raw
            time.sleep(0.05)

    def test_ready_offers_the_scan(self):
        self.assertEqual(self.ready["capabilities"][-1], "qrScreen")

    def test_codes_on_both_monitors_come_back_in_reading_order(self):
        self.show("left top right", 1200, 100)
        self.show("left top left", 200, 110)  # 10 pixels lower: the same row
        self.show("left bottom \u4f60\u597d", 600, 700)
        self.show(b"\xff\xfe\x00\x81binary", 900, 400)  # no text: skipped
        self.show("right top", MONITOR + 900, 50)
        self.show("right bottom", MONITOR + 100, 800)
        expected = ["left top left", "left top right", "left bottom \u4f60\u597d", "right top",
                    "right bottom"]
        reply, raw = self.scan_until(expected)
        self.assertEqual(reply["result"]["payloads"], expected, reply)
        self.assertEqual(raw, json.dumps({"id": self.next_id, "ok": True,
                                          "result": {"payloads": expected}},
                                         separators=(",", ":"), ensure_ascii=False).encode())
        self.assertIn("screen QR: 2 display(s), 5 code(s)", self.peer.stderr())

    def test_windows_of_excluded_processes_are_left_out(self):
        shown = self.show("excluded maybe", 300, 300)
        other = self.show("always there", MONITOR + 300, 300)
        both = ["excluded maybe", "always there"]
        reply, _ = self.scan_until(both)
        self.assertEqual(reply["result"]["payloads"], both)
        reply, _ = self.scan([shown.pid])
        self.assertEqual(reply["result"]["payloads"], ["always there"])
        # Unknown, negative and the largest ids change nothing; thousands are fine.
        many = list(range(-3000, 0)) + [2**31 - 1, other.pid]
        reply, _ = self.scan(many)
        self.assertEqual(reply["result"]["payloads"], ["excluded maybe"])

    def test_requests_without_id_scan_silently_and_a_burst_is_answered(self):
        self.show("burst", 500, 500)
        self.scan_until(["burst"])
        self.peer.send_control({"cmd": "qr.scanScreens"})
        ids = list(range(100, 112))
        for i in ids:
            self.peer.send_control({"cmd": "qr.scanScreens", "id": i})
        replies = {}
        deadline = time.monotonic() + 60
        while len(replies) < len(ids) and time.monotonic() < deadline:
            reply = self.peer.recv_control(timeout=max(0.1, deadline - time.monotonic()))
            self.assertIn(reply.get("id"), ids, reply)  # nothing for the request without id
            replies[reply["id"]] = reply
        self.assertEqual(sorted(replies), ids)
        for reply in replies.values():
            self.assertEqual(reply["result"], {"payloads": ["burst"]})

    def test_codes_beside_and_beneath_the_overlays_are_found(self):
        # The island's window spans 960 x 620 at the top centre and the subtitle bar's 1204 x 201
        # near the bottom, mostly transparent: codes there are on screen for everybody to see.
        grey = 0x808080
        x = xdisplay.Display()
        self.addCleanup(x.close)
        x.window(0, 0, MONITOR, 1080, grey)
        self.show("beside the island", 600, 300)
        self.show("beside the subtitles", 380, 760)
        for request in (
                {"cmd": "island.config", "visible": True, "surface": "both"},
                {"cmd": "island.update", "snapshot": {
                    "status": "recording", "display": "translation", "rows": [
                        {"id": "r1", "source": "source", "translation": "Subtitles 字幕",
                         "sourceDone": True, "translationDone": True}]}}):
            self.peer.send_control(dict(request, id=900))
            self.assertTrue(self.peer.recv_control(skip=("level", "island.action"))["ok"])

        def drawn(left, top, width, height):
            img = x.grab(left, top, width, height)
            return any(max(abs(c - 0x80) for c in img.at(px, py)) > 16
                       for py in range(0, height, 3) for px in range(0, width, 3))
        self.assertTrue(wait_for(lambda: drawn(MONITOR // 2 - 40, 0, 80, 20)), "no island")
        self.assertTrue(wait_for(lambda: drawn(MONITOR // 2 - 200, 900, 400, 100)),
                        "no subtitle text")
        expected = ["beside the island", "beside the subtitles"]
        reply, _ = self.scan_until(expected)
        self.assertEqual(reply["result"]["payloads"], expected, reply)

    def test_an_entirely_black_screen_is_an_error_not_no_codes(self):
        # What XWayland gives for every picture of the root: it must not read as "no codes".
        x = xdisplay.Display()
        self.addCleanup(x.close)
        x.window(0, 0, 2 * MONITOR, 1080, 0x000000)
        deadline = time.monotonic() + 10
        while True:
            reply, _ = self.scan()
            if not reply["ok"] or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(reply["code"], "unsupported", reply)
        self.assertIn("entirely black", reply["error"])


class WithoutDisplay(unittest.TestCase):
    def test_scan_is_unsupported_and_not_offered(self):
        peer = Peer()
        try:
            peer.start(env={"DISPLAY": ""})
            ready = peer.recv_control()
            self.assertNotIn("qrScreen", ready["capabilities"])
            peer.send_control({"cmd": "qr.scanScreens", "id": 1, "excludePids": [1]})
            self.assertEqual(peer.recv_control(),
                             {"id": 1, "ok": False, "code": "unsupported",
                              "error": "screen QR scanning needs an X display"})
            peer.send_control({"cmd": "qr.scanScreens"})
            peer.send_control({"cmd": "ping", "id": 2})
            self.assertEqual(peer.recv_control()["id"], 2)
        finally:
            peer.cleanup()


if __name__ == "__main__":
    unittest.main()
