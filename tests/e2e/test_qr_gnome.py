"""Screen QR scan through the real desktop portal (xdg-desktop-portal with its GNOME backend)
under a nested GNOME Shell on Wayland, against the real binary: a code in a native Wayland window
and one in an XWayland window are both found. Everything runs privately: an Xvfb for the shell to
draw into, a session bus of its own (dbus-run-session) and a stand-in system bus. Skipped where
GNOME Shell is not installed or does not come up."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from peer import Peer
from test_qr_portal import GI_PYTHON, start_system_bus
import xdisplay

HERE = os.path.dirname(os.path.abspath(__file__))
NEEDED = ("gnome-shell", "Xvfb", "dbus-run-session", "dbus-daemon", "gdbus", "qrencode")
PORTAL_GNOME = "/usr/libexec/xdg-desktop-portal-gnome"


def stop(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@unittest.skipUnless(all(shutil.which(p) for p in NEEDED) and os.path.exists(PORTAL_GNOME) and
                     os.path.exists(GI_PYTHON), "needs GNOME Shell, its portal and python3-gi")
class GnomeShellPortal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ovra-gnome-")
        cls.procs = []
        try:
            cls._start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _spawn(cls, argv, **kw):
        proc = subprocess.Popen(argv, **kw)
        cls.procs.append(proc)
        return proc

    @classmethod
    def _start(cls):
        d = cls.dir
        runtime = os.path.join(d, "runtime")
        os.mkdir(runtime, 0o700)
        # The Xvfb the shell draws into.
        outer = xdisplay.start_xvfb(cls._spawn)
        # GNOME Shell asks logind on the system bus: a bus of its own, where nothing answers.
        system_address = start_system_bus(cls._spawn, d)
        log_path = os.path.join(d, "shell.log")
        env = dict(os.environ, DISPLAY=outer, XDG_RUNTIME_DIR=runtime, HOME=d,
                   DBUS_SYSTEM_BUS_ADDRESS=system_address, XDG_CURRENT_DESKTOP="GNOME",
                   XDG_SESSION_TYPE="wayland", MUTTER_DEBUG_DUMMY_MODE_SPECS="1920x1080",
                   WAYLAND_DISPLAY="", XAUTHORITY="")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        with open(log_path, "wb") as log:
            cls.shell = cls._spawn(
                ["dbus-run-session", "--", "sh", "-c",
                 'echo "$DBUS_SESSION_BUS_ADDRESS" > "$0/bus"; '
                 'exec gnome-shell --nested --wayland --wayland-display wayland-0', d],
                env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                start_new_session=True)
        deadline = time.monotonic() + 60
        display = auth = None
        while time.monotonic() < deadline and cls.shell.poll() is None:
            with open(log_path, "rb") as f:
                text = f.read()
            m = re.search(rb"Using public X11 display (:\d+)", text)
            auths = [os.path.join(runtime, n) for n in os.listdir(runtime)
                     if n.startswith(".mutter-Xwaylandauth.")]
            if m and auths and os.path.exists(os.path.join(runtime, "wayland-0")) and \
                    b"GNOME Shell started" in text:
                display, auth = m.group(1).decode(), auths[0]
                break
            time.sleep(0.2)
        if not display:
            with open(log_path, "rb") as f:
                tail = f.read()[-1500:].decode("utf-8", "replace")
            raise unittest.SkipTest("the nested GNOME Shell did not come up:\n" + tail)
        with open(os.path.join(d, "bus")) as f:
            cls.bus = f.read().strip()
        cls.env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=cls.bus, XDG_RUNTIME_DIR=runtime,
                       WAYLAND_DISPLAY="", DISPLAY=display, XAUTHORITY=auth)
        native = dict(cls.env, WAYLAND_DISPLAY="wayland-0", GDK_BACKEND="wayland", DISPLAY="",
                      NO_AT_BRIDGE="1")
        # The portal and its backend are started by the bus: they need the desktop's names.
        cls.gdbus("call", "--dest", "org.freedesktop.DBus", "--object-path",
                  "/org/freedesktop/DBus", "--method",
                  "org.freedesktop.DBus.UpdateActivationEnvironment",
                  "{'WAYLAND_DISPLAY': 'wayland-0', 'DISPLAY': '%s', 'XDG_CURRENT_DESKTOP': "
                  "'GNOME', 'XDG_RUNTIME_DIR': '%s'}" % (display, runtime))
        # The user allowed screenshots once, as the desktop's dialog asks on the first call.
        cls.gdbus("call", "--dest", "org.freedesktop.impl.portal.PermissionStore",
                  "--object-path", "/org/freedesktop/impl/portal/PermissionStore", "--method",
                  "org.freedesktop.impl.portal.PermissionStore.SetPermission", "screenshot",
                  "true", "screenshot", "", "['yes']")
        # The shell starts in its overview, which shows windows scaled down.
        cls.gdbus("call", "--dest", "org.gnome.Shell", "--object-path", "/org/gnome/Shell",
                  "--method", "org.freedesktop.DBus.Properties.Set", "org.gnome.Shell",
                  "OverviewActive", "<false>")
        # Started now, so that the helper's bounded look at start-up finds it running.
        cls.gdbus("call", "--dest", "org.freedesktop.portal.Desktop", "--object-path",
                  "/org/freedesktop/portal/desktop", "--method",
                  "org.freedesktop.DBus.Properties.Get", "org.freedesktop.portal.Screenshot",
                  "version", timeout=30)
        cls.payloads = []
        for name, argv, env in (
                ("in a native wayland window",
                 [GI_PYTHON, os.path.join(HERE, "qrnativewindow.py")], native),
                ("in an xwayland window",
                 [sys.executable, os.path.join(HERE, "qrwindow.py"), "1100", "500", "5"],
                 cls.env)):
            path = os.path.join(d, "code%d" % len(cls.payloads))
            with open(path, "w") as f:
                f.write(name)
            proc = cls._spawn(argv + [path], env=env, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            if not proc.stdout.readline().startswith(b"shown"):
                raise AssertionError("the window %r did not show" % name)
            cls.payloads.append(name)

    @classmethod
    def gdbus(cls, *args, timeout=10):
        subprocess.run(["gdbus", args[0], "--session", "--timeout", str(timeout)] +
                       list(args[1:]), env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=cls.bus),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       timeout=timeout + 5)

    @classmethod
    def tearDownClass(cls):
        # The windows, the shell (which ends its XWayland and the portal's bus), the rest.
        for proc in reversed(cls.procs):
            if proc.stdin:
                proc.stdin.close()
            if proc is getattr(cls, "shell", None) and proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
            stop(proc)
            if proc.stdout:
                proc.stdout.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_codes_in_native_and_xwayland_windows_are_found(self):
        peer = Peer()
        self.addCleanup(peer.cleanup)
        peer.start(env=self.env)
        ready = peer.recv_control()
        self.assertIn("qrScreen", ready["capabilities"], peer.stderr())
        # The native window is placed by the shell: reading order follows where it lands.
        deadline = time.monotonic() + 30
        request = 0
        while True:
            request += 1
            peer.send_control({"cmd": "qr.scanScreens", "id": request})
            reply = peer.recv_control(timeout=40)
            found = reply.get("result", {}).get("payloads", [])
            if sorted(found) == sorted(self.payloads) or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(sorted(found), sorted(self.payloads), reply)
        self.assertIn("screen QR: 1 display(s), 2 code(s)", peer.stderr())
        # The portal's files are gone once read.
        left = [f for root, _, files in os.walk(self.dir) for f in files
                if f.startswith("Screenshot") and f.endswith(".png")]
        self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main()
