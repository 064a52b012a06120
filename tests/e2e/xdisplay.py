"""The private X display as a user sees it: pointer moves and clicks through XTest, screenshots
of the root window, and a plain window to stand below the overlays. ctypes only."""
import ctypes
import ctypes.util
import os
import subprocess
import tempfile
import time

_x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")

_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XFlush.argtypes = [ctypes.c_void_p]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XGetImage.restype = ctypes.c_void_p
_x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                           ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
_x11.XFree.argtypes = [ctypes.c_void_p]
_x11.XCreateSimpleWindow.restype = ctypes.c_ulong
_x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                     ctypes.c_ulong]
_x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
_x11.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XPending.argtypes = [ctypes.c_void_p]
_x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_ulong]
_xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                       ctypes.c_ulong]

BUTTON_PRESS = 4
BUTTON_PRESS_MASK = 1 << 2
EXPOSURE_MASK = 1 << 15
ZPIXMAP = 2


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class Image:
    """Pixels of a screen rectangle; at(x, y) gives (r, g, b) in the rectangle's coordinates."""

    def __init__(self, x, y, width, height, data, stride):
        self.x, self.y, self.width, self.height = x, y, width, height
        self.data, self.stride = data, stride

    def at(self, x, y):
        i = y * self.stride + x * 4
        b, g, r = self.data[i], self.data[i + 1], self.data[i + 2]
        return r, g, b


def start_xvfb(spawn, width=1920, height=1080):
    """Starts a private Xvfb through spawn(argv, **kw), which keeps the process; its name."""
    read, write = os.pipe()
    spawn(["Xvfb", "-displayfd", str(write), "-noreset", "+extension", "RANDR", "-screen", "0",
           "%dx%dx24" % (width, height), "-nolisten", "tcp"], pass_fds=(write,),
          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        return ":" + f.readline().strip()


def wayland():
    """The tests run on the nested Wayland desktop (scripts/services): the helper talks to its
    XWayland, while the pointer, the screenshots and the window below are the desktop's."""
    return bool(os.environ.get("OVRA_TEST_POINTER_DISPLAY"))


class Display:
    def __init__(self, name=None):
        # On the nested desktop the pointer is moved and the pixels read on the Xvfb that the
        # compositor draws into and takes its input from.
        name = name or os.environ.get("OVRA_TEST_POINTER_DISPLAY") or os.environ.get("DISPLAY")
        self.dpy = _x11.XOpenDisplay(name.encode() if name else None)
        if not self.dpy:
            raise RuntimeError("cannot open display %r" % name)
        self.root = _x11.XDefaultRootWindow(self.dpy)
        self.windows = []
        self.native = {}  # native Wayland windows: id -> (process, log file)

    def close(self):
        for w in self.windows:
            _x11.XDestroyWindow(self.dpy, w)
        for proc, log in self.native.values():
            proc.stdin.close()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            log.close()
        _x11.XCloseDisplay(self.dpy)

    # -- pointer ---------------------------------------------------------------------------
    def move(self, x, y):
        _xtst.XTestFakeMotionEvent(self.dpy, -1, int(x), int(y), 0)
        _x11.XFlush(self.dpy)

    def button(self, press, button=1):
        _xtst.XTestFakeButtonEvent(self.dpy, button, 1 if press else 0, 0)
        _x11.XFlush(self.dpy)

    def click(self, x, y, button=1):
        self.move(x, y)
        self.button(True, button)
        self.button(False, button)

    def drag(self, start, end, steps=20, pause=0.01):
        """Presses at start, moves to end in steps, releases there."""
        self.move(*start)
        time.sleep(pause)
        self.button(True)
        for i in range(1, steps + 1):
            self.move(start[0] + (end[0] - start[0]) * i / steps,
                      start[1] + (end[1] - start[1]) * i / steps)
            time.sleep(pause)
        self.button(False)

    # -- pixels ----------------------------------------------------------------------------
    def grab(self, x, y, width, height):
        _x11.XSync(self.dpy, 0)
        ptr = _x11.XGetImage(self.dpy, self.root, x, y, width, height, 0xFFFFFFFF, ZPIXMAP)
        if not ptr:
            raise RuntimeError("XGetImage failed")
        img = _XImage.from_address(ptr)
        assert img.bits_per_pixel == 32, img.bits_per_pixel
        data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
        stride = img.bytes_per_line
        _x11.XFree(ctypes.c_void_p(img.data))
        _x11.XFree(ctypes.c_void_p(ptr))
        return Image(x, y, width, height, data, stride)

    # -- a window below the overlays -------------------------------------------------------
    def window(self, x, y, width, height, pixel=0x808080):
        if wayland():
            return self.native_window(pixel)
        w = _x11.XCreateSimpleWindow(self.dpy, self.root, x, y, width, height, 0, 0, pixel)
        _x11.XSelectInput(self.dpy, w, BUTTON_PRESS_MASK)
        _x11.XMapRaised(self.dpy, w)
        _x11.XSync(self.dpy, 0)
        self.windows.append(w)
        return w

    def native_window(self, pixel):
        """A native Wayland window filling the nested desktop's screen in one colour; its id."""
        log = tempfile.TemporaryFile("w+")
        # No accessibility bus: GTK would start one that outlives the desktop.
        env = dict(os.environ, GDK_BACKEND="wayland", XDG_RUNTIME_DIR=os.environ["OVRA_WAYLAND_RUNTIME"],
                   WAYLAND_DISPLAY=os.environ["OVRA_WAYLAND_SOCKET"], NO_AT_BRIDGE="1")
        env.pop("DISPLAY", None)
        here = os.path.dirname(os.path.abspath(__file__))
        # The system's Python: the GTK bindings are a Debian package.
        proc = subprocess.Popen(["/usr/bin/python3", os.path.join(here, "waylandwindow.py"),
                                 "%06x" % pixel], stdin=subprocess.PIPE, stdout=log, env=env)
        wid = -len(self.native) - 1
        self.native[wid] = (proc, log)
        shown = wait_for(lambda: "shown" in self._native_log(wid), 10)
        if not shown:
            raise RuntimeError("the native Wayland window did not show")
        time.sleep(0.3)  # its first frame reaches the screen
        self._read = getattr(self, "_read", {})
        self._read[wid] = len(self._native_log(wid))
        return wid

    def _native_log(self, wid):
        log = self.native[wid][1]
        log.flush()
        log.seek(0)
        return log.read()

    def presses(self, window):
        """Button presses that reached the window since the last call."""
        if window in self.native:
            text = self._native_log(window)
            new = text[self._read[window]:]
            self._read[window] = len(text)
            return sum(1 for line in new.splitlines() if line.startswith("press "))
        count = 0
        event = ctypes.create_string_buffer(192)
        _x11.XSync(self.dpy, 0)  # the presses of every click sent before this call are in
        while _x11.XPending(self.dpy):
            _x11.XNextEvent(self.dpy, event)
            kind = ctypes.c_int.from_buffer(event, 0).value
            target = ctypes.c_ulong.from_buffer(event, 32).value
            if kind == BUTTON_PRESS and target == window:
                count += 1
        return count


def wait_for(condition, timeout=5.0, interval=0.05):
    """condition()'s first true value within the time, else None."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)
