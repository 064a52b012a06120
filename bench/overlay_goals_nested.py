"""Counts the overlay goals (bench/overlay_goals.py) on another nested Wayland desktop than the
mutter of scripts/services, started here in an Xvfb of its own and stopped at the end:

    OVRA_HELPER=build/src/OvraDavazAzuzed python3 bench/overlay_goals_nested.py gnome-shell|kwin \\
        [--trials N]

gnome-shell: GNOME Shell --nested --wayland with a private session bus and a stand-in system bus
(as tests/e2e/test_qr_gnome.py starts it), its overview closed. kwin: kwin_wayland on its X11
backend with --xwayland.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from test_qr_gnome import stop  # noqa: E402
from test_qr_portal import start_system_bus  # noqa: E402
import xdisplay  # noqa: E402

X11_SOCKETS = "/tmp/.X11-unix"


class Desktop:
    def __init__(self, which):
        self.which = which
        self.dir = tempfile.mkdtemp(prefix="ovra-nested-")
        self.runtime = os.path.join(self.dir, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.procs = []
        self.session = None

    def spawn(self, argv, **kw):
        proc = subprocess.Popen(argv, **kw)
        self.procs.append(proc)
        return proc

    def start(self):
        self.outer = xdisplay.start_xvfb(self.spawn)
        env = dict(os.environ, DISPLAY=self.outer, XDG_RUNTIME_DIR=self.runtime, HOME=self.dir,
                   WAYLAND_DISPLAY="", XAUTHORITY="", MUTTER_DEBUG_DUMMY_MODE_SPECS="1920x1080",
                   NO_AT_BRIDGE="1")  # no accessibility bus, which outlives the session
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        if self.which == "gnome-shell":
            env.update(DBUS_SYSTEM_BUS_ADDRESS=start_system_bus(self.spawn, self.dir),
                       XDG_CURRENT_DESKTOP="GNOME", XDG_SESSION_TYPE="wayland")
            command = "exec gnome-shell --nested --wayland --wayland-display wayland-0"
        else:
            # A copy without the file capability that the package gives it, which a container
            # may not be allowed to grant (exec then fails).
            kwin = os.path.join(self.dir, "kwin_wayland")
            shutil.copy(shutil.which("kwin_wayland"), kwin)
            command = ("exec %s --x11-display %s --xwayland --socket wayland-0 --width 1920 "
                       "--height 1080" % (kwin, self.outer))
        before = set(os.listdir(X11_SOCKETS))
        log_path = os.path.join(self.dir, "desktop.log")
        with open(log_path, "wb") as log:
            self.session = self.spawn(
                ["dbus-run-session", "--", "sh", "-c",
                 'echo "$DBUS_SESSION_BUS_ADDRESS" > "$0/bus"; ' + command, self.dir],
                env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                start_new_session=True)
        deadline = time.monotonic() + 60
        self.display = None
        while time.monotonic() < deadline and self.session.poll() is None:
            with open(log_path, "rb") as f:
                text = f.read()
            ready = os.path.exists(os.path.join(self.runtime, "wayland-0"))
            if self.which == "gnome-shell":
                m = re.search(rb"Using public X11 display (:\d+)", text)
                if ready and m and b"GNOME Shell started" in text:
                    self.display = m.group(1).decode()
            else:
                new = sorted(set(os.listdir(X11_SOCKETS)) - before)
                if ready and new:
                    self.display = ":" + new[0].lstrip("X")
            if self.display:
                break
            time.sleep(0.3)
        if not self.display:
            with open(log_path, "rb") as f:
                tail = f.read()[-2000:].decode("utf-8", "replace")
            raise RuntimeError("%s did not come up:\n%s" % (self.which, tail))
        with open(os.path.join(self.dir, "bus")) as f:
            self.bus = f.read().strip()
        auths = [os.path.join(self.runtime, n) for n in os.listdir(self.runtime)
                 if n.startswith(".mutter-Xwaylandauth.")]
        self.auth = auths[0] if auths else ""
        if self.which == "gnome-shell":
            # The shell starts in its overview, which shows windows scaled down.
            subprocess.run(["gdbus", "call", "--session", "--dest", "org.gnome.Shell",
                            "--object-path", "/org/gnome/Shell", "--method",
                            "org.freedesktop.DBus.Properties.Set", "org.gnome.Shell",
                            "OverviewActive", "<false>"],
                           env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.bus), check=True,
                           stdout=subprocess.DEVNULL, timeout=15)

    def stop(self):
        # The desktop first (it ends its XWayland and the session bus), then the rest.
        for proc in reversed(self.procs):
            if proc is self.session and proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
            stop(proc)
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("desktop", choices=("gnome-shell", "kwin"))
    parser.add_argument("--trials", type=int, default=10)
    args = parser.parse_args()
    desktop = Desktop(args.desktop)
    try:
        desktop.start()
        env = dict(os.environ, OVRA_WAYLAND_DISPLAY=desktop.display,
                   OVRA_WAYLAND_XAUTHORITY=desktop.auth, OVRA_WAYLAND_OUTER_DISPLAY=desktop.outer,
                   OVRA_WAYLAND_RUNTIME=desktop.runtime, OVRA_WAYLAND_SOCKET="wayland-0",
                   OVRA_WAYLAND_BUS=desktop.bus, OVRA_WAYLAND_COMPOSITOR=args.desktop)
        status = subprocess.run([sys.executable, os.path.join(HERE, "overlay_goals.py"),
                                 "--wayland", "--trials", str(args.trials)], env=env,
                                timeout=1200).returncode
    finally:
        desktop.stop()
    sys.exit(status)


if __name__ == "__main__":
    main()
