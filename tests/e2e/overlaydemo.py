"""The overlays part of scripts/demo: runs "island-demo" with the island and the subtitle bar on
the private display, saves a PNG screenshot of each monitor and prints the demo's summary."""
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import xdisplay
from peer import helper_path


def write_png(path, image):
    """An RGB PNG of a grabbed rectangle, written with zlib alone."""
    rows = bytearray()
    for y in range(image.height):
        rows.append(0)  # no filter
        line = image.data[y * image.stride:y * image.stride + image.width * 4]
        rgb = bytearray(image.width * 3)
        rgb[0::3] = line[2::4]
        rgb[1::3] = line[1::4]
        rgb[2::3] = line[0::4]
        rows += rgb

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", image.width, image.height, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))


def monitors():
    """(name, x, y, width, height) of each monitor of the display, as xrandr lists them."""
    out = subprocess.run(["xrandr", "--listmonitors"], check=True, capture_output=True,
                         text=True, timeout=10).stdout
    found = []
    for line in out.splitlines():
        m = re.match(r"\s*\d+:\s+[+*]*(\S+)\s+(\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+)", line)
        if m:
            name, w, h, x, y = m.group(1), *map(int, m.groups()[1:])
            found.append((name, x, y, w, h))
    return found


def main(seconds=5.0, shot_after=3.0):
    out = os.environ.get("OVRA_DEMO_OUT", tempfile.gettempdir())
    args = [helper_path(), "island-demo", "--surface", "both", "--seconds", str(seconds)]
    print("\noverlays: %s" % " ".join(args[1:]), flush=True)
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    try:
        time.sleep(shot_after)  # the script has played a few lines and the bar has come up
        x = xdisplay.Display()
        try:
            for name, mx, my, w, h in monitors():
                path = os.path.join(out, "ovra-demo-%s.png" % name.lower())
                write_png(path, x.grab(mx, my, w, h))
                print("overlays: wrote %s (monitor %s, %dx%d)" % (path, name, w, h), flush=True)
        finally:
            x.close()
        summary, _ = proc.communicate(timeout=seconds + 20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    print("overlays: summary %s" % summary.decode().strip(), flush=True)
    print("overlays: exited with status %d" % proc.returncode, flush=True)
    return 0 if proc.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
