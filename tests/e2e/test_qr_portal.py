"""Screen QR scan on a Wayland desktop, through the desktop portal, against the real binary: a
stand-in portal (fakeportal.py) on a private session bus answers with a PNG holding codes, or
refuses, or is not there. The helper takes the portal's way when WAYLAND_DISPLAY is set or its X
server is XWayland; the private X display still names monitors and windows."""
import json
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
from unittest import mock
import zlib

from peer import Peer
import qrwindow
import test_qr
import xdisplay
from xdisplay import wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
GI_PYTHON = "/usr/bin/python3"  # the system's interpreter, which has python3-gi
WIDTH, HEIGHT = 3840, 1080  # the private display: two 1920 x 1080 monitors side by side


def write_png(path, width, height, codes, module=4):
    """A grey PNG of the given size, light grey, with QR codes of (text, x, y) at `module`
    pixels a module."""
    rows = [bytearray(b"\xc0" * width) for _ in range(height)]
    for text, x, y in codes:
        with tempfile.NamedTemporaryFile() as f:
            f.write(text.encode())
            f.flush()
            modules = qrwindow.modules(f.name)
        for r, line in enumerate(modules):
            for c, cell in enumerate(line):
                value = 0 if cell == "#" else 255
                for dy in range(module):
                    rows[y + r * module + dy][x + c * module:x + (c + 1) * module] = \
                        bytes([value]) * module

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    raw = b"".join(b"\x00" + bytes(r) for r in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 1)))
        f.write(chunk(b"IEND", b""))


# A session bus that starts no services of its own: the system's would start a real portal.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def start_system_bus(spawn, directory):
    """A stand-in system bus (GNOME Shell asks logind there, and nothing answers), started
    through spawn(argv, **kw), which keeps the process; its address."""
    config = os.path.join(directory, "system.conf")
    with open(config, "w") as f:
        f.write(BUS_CONFIG.replace("<type>session</type>", "<type>system</type>"))
    bus = spawn(["dbus-daemon", "--config-file", config, "--nofork", "--print-address=1"],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return bus.stdout.readline().decode().strip()


class PrivateBus:
    """A session bus of the test's own, with the stand-in portal on it when a mode is given."""

    def __init__(self, mode=None, png=None):
        fd, self.config = tempfile.mkstemp(prefix="ovra-bus-", suffix=".conf")
        with os.fdopen(fd, "w") as f:
            f.write(BUS_CONFIG)
        self.bus = subprocess.Popen(["dbus-daemon", "--config-file", self.config, "--nofork",
                                     "--print-address=1"], stdout=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.address = self.bus.stdout.readline().decode().strip()
        self.portal = None
        if mode:
            env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
            self.portal = subprocess.Popen([GI_PYTHON, os.path.join(HERE, "fakeportal.py"), mode,
                                            png], env=env, stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE)
            if self.portal.stdout.readline().decode().strip() != "ready":
                self.close()
                raise AssertionError("the stand-in portal did not start")

    def requests(self):
        """The requests the stand-in saw so far (after the helper's reply they are all out)."""
        os.set_blocking(self.portal.stdout.fileno(), False)
        lines = (self.portal.stdout.read() or b"").decode().splitlines()
        os.set_blocking(self.portal.stdout.fileno(), True)
        return [json.loads(line) for line in lines if line]

    def close(self):
        if self.portal:
            self.portal.stdin.close()
            try:
                self.portal.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.portal.kill()
                self.portal.wait()
            self.portal.stdout.close()
        self.bus.terminate()
        self.bus.wait(timeout=5)
        self.bus.stdout.close()
        os.unlink(self.config)


@unittest.skipUnless(os.environ.get("DISPLAY") and os.path.exists(GI_PYTHON),
                     "needs the private X display and python3-gi")
class PortalScan(unittest.TestCase):
    def setUp(self):
        fd, self.png = tempfile.mkstemp(prefix="ovra-shot-", suffix=".png")
        os.close(fd)
        self.addCleanup(os.unlink, self.png)

    def start(self, mode, env=None):
        bus = PrivateBus(mode, self.png)
        self.addCleanup(bus.close)
        peer = Peer()
        self.addCleanup(peer.cleanup)
        peer.start(env=dict({"DBUS_SESSION_BUS_ADDRESS": bus.address,
                             "WAYLAND_DISPLAY": "wayland-ovra-test"}, **(env or {})))
        ready = peer.recv_control()
        self.assertEqual(ready["event"], "ready")
        return bus, peer, ready

    def scan(self, peer, request_id=1):
        peer.send_control({"cmd": "qr.scanScreens", "id": request_id})
        reply = peer.recv_control(timeout=40, skip=("level", "island.action"))
        self.assertEqual(reply["id"], request_id, reply)
        return reply

    def test_codes_come_through_the_portal_without_our_overlay_or_excluded_windows(self):
        # The third code lies where the island draws: in a real screenshot the island would
        # cover it, and what the helper draws is never scanned. The fourth lies where the X
        # server names a window of another process.
        write_png(self.png, WIDTH, HEIGHT, [("left monitor", 300, 200),
                                            ("right monitor", 2500, 400),
                                            ("under the island", 900, 0),
                                            ("in a window", 1300, 600)])
        window = test_qr.CodeWindow("anything", 1300, 600)
        self.addCleanup(window.close)
        bus, peer, ready = self.start("ok")
        self.assertEqual(ready["capabilities"][-1], "qrScreen")
        for request in ({"cmd": "island.config", "visible": True, "surface": "island"},
                        {"cmd": "island.update", "snapshot": {
                            "status": "recording", "display": "translation", "rows": [
                                {"id": "r1", "source": "s", "translation": "t",
                                 "sourceDone": True, "translationDone": True}]}}):
            peer.send_control(dict(request, id=90))
            self.assertTrue(peer.recv_control(skip=("level", "island.action"))["ok"])
        x = xdisplay.Display()
        self.addCleanup(x.close)
        self.assertTrue(wait_for(lambda: max(x.grab(960, 20, 1, 1).at(0, 0)) < 40),
                        "the island did not show")
        reply = self.scan(peer)
        self.assertEqual(reply, {"id": 1, "ok": True, "result": {
            "payloads": ["left monitor", "in a window", "right monitor"]}})
        self.assertIn("screen QR: 2 display(s), 3 code(s)", peer.stderr())
        peer.send_control({"cmd": "qr.scanScreens", "id": 2, "excludePids": [window.pid]})
        reply = peer.recv_control(timeout=40, skip=("level", "island.action"))
        self.assertEqual(reply["result"], {"payloads": ["left monitor", "right monitor"]}, reply)
        requests = bus.requests()
        self.assertEqual(len(requests), 2, requests)
        for request in requests:
            self.assertEqual(request["options"]["interactive"], False)
            self.assertFalse(os.path.exists(request["file"]), "the screenshot was left behind")

    def test_a_picture_at_another_scale_is_cut_by_the_x_servers_monitors(self):
        # A desktop scaled by two: the portal's picture has twice the X server's pixels.
        write_png(self.png, 2 * WIDTH, 2 * HEIGHT, [("scaled right", 2 * 2500, 2 * 300),
                                                    ("scaled left", 2 * 200, 2 * 700)], module=8)
        _, peer, _ = self.start("ok")
        self.assertEqual(self.scan(peer)["result"], {"payloads": ["scaled left", "scaled right"]})

    def test_a_refusing_portal_is_a_permission_error(self):
        write_png(self.png, 64, 64, [])
        for mode in ("cancel", "refuse"):
            with self.subTest(mode=mode):
                _, peer, ready = self.start(mode)
                self.assertIn("qrScreen", ready["capabilities"])
                reply = self.scan(peer)
                self.assertEqual(reply["ok"], False, reply)
                self.assertEqual(reply["code"], "screen_recording_permission", reply)
                self.assertIn("desktop", reply["error"])

    def test_without_a_portal_the_scan_is_unsupported_and_not_offered(self):
        for mode in (None, "noscreenshot"):
            with self.subTest(mode=mode):
                _, peer, ready = self.start(mode)
                self.assertNotIn("qrScreen", ready["capabilities"])
                reply = self.scan(peer)
                self.assertEqual(reply["ok"], False, reply)
                self.assertEqual(reply["code"], "unsupported", reply)
                self.assertIn("portal", reply["error"])
                self.assertIn("org.freedesktop.portal", reply["error"])

    def test_without_a_session_bus_none_is_started(self):
        """No bus named and none in the runtime folder: unsupported, and no bus of its own
        started through the X display (it would outlive the helper, with the portal's
        services)."""
        runtime = tempfile.mkdtemp(prefix="ovra-runtime-")
        self.addCleanup(shutil.rmtree, runtime, True)
        marker = "OVRA_TEST_NO_BUS=%d" % os.getpid()
        peer = Peer()
        self.addCleanup(peer.cleanup)
        env = dict(os.environ, WAYLAND_DISPLAY="wayland-ovra-test", XDG_RUNTIME_DIR=runtime,
                   OVRA_TEST_NO_BUS=marker.split("=")[1])
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        with mock.patch.dict(os.environ, env, clear=True):
            peer.start()
        ready = peer.recv_control()
        self.assertNotIn("qrScreen", ready["capabilities"])
        reply = self.scan(peer)
        self.assertEqual(reply["code"], "unsupported", reply)
        self.assertIn("session bus", reply["error"])
        # Nothing else runs with the helper's environment.
        others = []
        for pid in (p for p in os.listdir("/proc") if p.isdigit()):
            if int(pid) == peer.proc.pid:
                continue
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if marker.encode() + b"\0" in f.read():
                        others.append(pid)
            except OSError:
                pass
        self.assertEqual(others, [])

    @unittest.skipUnless(os.environ.get("OVRA_WAYLAND_DISPLAY"), "no nested Wayland desktop")
    def test_xwayland_is_recognised_without_wayland_display(self):
        # The nested desktop's XWayland shows one 1920 x 1080 monitor.
        write_png(self.png, 1920, 1080, [("through xwayland", 500, 500)])
        _, peer, ready = self.start("ok", env={
            "WAYLAND_DISPLAY": "", "DISPLAY": os.environ["OVRA_WAYLAND_DISPLAY"],
            "XAUTHORITY": os.environ["OVRA_WAYLAND_XAUTHORITY"]})
        self.assertIn("qrScreen", ready["capabilities"])
        reply = self.scan(peer)
        self.assertEqual(reply.get("result"), {"payloads": ["through xwayland"]}, reply)


if __name__ == "__main__":
    unittest.main()
