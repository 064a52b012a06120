"""Shows a QR code in an ordinary X window of its own process, for the screen-scan tests.

    python3 qrwindow.py X Y SCALE PAYLOAD_FILE

The window carries this process's id in _NET_WM_PID. Prints "shown <pid>" once the window is
mapped and stays until its standard input closes. Standard library only: Xlib through ctypes,
the code's modules from the qrencode tool.
"""
import ctypes
import subprocess
import sys
import os

MARGIN = 4  # quiet-zone modules around the code


def modules(path):
    out = subprocess.run(["qrencode", "-8", "-m", str(MARGIN), "-t", "ASCII", "-o", "-", "-r", path],
                         check=True, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL).stdout
    rows = [line[::2] for line in out.decode("ascii").splitlines()]
    return [r.ljust(len(rows[0])) for r in rows if r]


def main():
    x, y, scale, path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    rows = modules(path)
    size = len(rows) * scale

    xl = ctypes.CDLL("libX11.so.6")
    vp, ul, ci = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int
    xl.XOpenDisplay.restype = vp
    xl.XOpenDisplay.argtypes = [ctypes.c_char_p]
    for name in ("XDefaultScreen",):
        getattr(xl, name).argtypes = [vp]
    xl.XRootWindow.restype = ul
    xl.XRootWindow.argtypes = [vp, ci]
    xl.XWhitePixel.restype = ul
    xl.XWhitePixel.argtypes = [vp, ci]
    xl.XBlackPixel.restype = ul
    xl.XBlackPixel.argtypes = [vp, ci]
    xl.XDefaultDepth.argtypes = [vp, ci]
    xl.XCreateSimpleWindow.restype = ul
    xl.XCreateSimpleWindow.argtypes = [vp, ul, ci, ci, ctypes.c_uint, ctypes.c_uint,
                                       ctypes.c_uint, ul, ul]
    xl.XCreatePixmap.restype = ul
    xl.XCreatePixmap.argtypes = [vp, ul, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint]
    xl.XCreateGC.restype = vp
    xl.XCreateGC.argtypes = [vp, ul, ul, vp]
    xl.XSetForeground.argtypes = [vp, vp, ul]
    xl.XFillRectangle.argtypes = [vp, ul, vp, ci, ci, ctypes.c_uint, ctypes.c_uint]
    xl.XSetWindowBackgroundPixmap.argtypes = [vp, ul, ul]
    xl.XInternAtom.restype = ul
    xl.XInternAtom.argtypes = [vp, ctypes.c_char_p, ci]
    xl.XChangeProperty.argtypes = [vp, ul, ul, ul, ci, ci, vp, ci]
    xl.XMapRaised.argtypes = [vp, ul]
    xl.XClearWindow.argtypes = [vp, ul]
    xl.XSync.argtypes = [vp, ci]

    d = xl.XOpenDisplay(None)
    if not d:
        sys.exit("cannot open the display")
    screen = xl.XDefaultScreen(d)
    root = xl.XRootWindow(d, screen)
    white, black = xl.XWhitePixel(d, screen), xl.XBlackPixel(d, screen)
    window = xl.XCreateSimpleWindow(d, root, x, y, size, size, 0, black, white)
    # The picture is the window's background, so the server redraws it whenever it is exposed.
    pixmap = xl.XCreatePixmap(d, root, size, size, xl.XDefaultDepth(d, screen))
    gc = xl.XCreateGC(d, pixmap, 0, None)
    xl.XSetForeground(d, gc, white)
    xl.XFillRectangle(d, pixmap, gc, 0, 0, size, size)
    xl.XSetForeground(d, gc, black)
    for r, row in enumerate(rows):
        for c, cell in enumerate(row):
            if cell == "#":
                xl.XFillRectangle(d, pixmap, gc, c * scale, r * scale, scale, scale)
    xl.XSetWindowBackgroundPixmap(d, window, pixmap)
    pid = (ctypes.c_long * 1)(os.getpid())
    xl.XChangeProperty(d, window, xl.XInternAtom(d, b"_NET_WM_PID", 0), 6, 32, 0,
                       ctypes.cast(pid, vp), 1)  # XA_CARDINAL, PropModeReplace
    xl.XMapRaised(d, window)
    xl.XClearWindow(d, window)
    xl.XSync(d, 0)
    print("shown %d" % os.getpid(), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
