"""The private X display as a user sees it: pointer moves and clicks through XTest, screenshots
of the root window, and a plain window to stand below the overlays. ctypes only."""
import ctypes
import ctypes.util
import os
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


class Display:
    def __init__(self, name=None):
        name = name or os.environ.get("DISPLAY")
        self.dpy = _x11.XOpenDisplay(name.encode() if name else None)
        if not self.dpy:
            raise RuntimeError("cannot open display %r" % name)
        self.root = _x11.XDefaultRootWindow(self.dpy)
        self.windows = []

    def close(self):
        for w in self.windows:
            _x11.XDestroyWindow(self.dpy, w)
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
        w = _x11.XCreateSimpleWindow(self.dpy, self.root, x, y, width, height, 0, 0, pixel)
        _x11.XSelectInput(self.dpy, w, BUTTON_PRESS_MASK)
        _x11.XMapRaised(self.dpy, w)
        _x11.XSync(self.dpy, 0)
        self.windows.append(w)
        return w

    def presses(self, window):
        """Button presses that reached the window since the last call."""
        count = 0
        event = ctypes.create_string_buffer(192)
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
