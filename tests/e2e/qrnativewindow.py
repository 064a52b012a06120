"""Shows a QR code in a native Wayland window (GTK 3), for the portal screen-scan test.

    WAYLAND_DISPLAY=... /usr/bin/python3 qrnativewindow.py PAYLOAD_FILE

Prints "shown" once the window is mapped and stays until its standard input closes."""
import subprocess
import sys

import gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GdkPixbuf, GLib, Gtk  # noqa: E402


def main():
    png = subprocess.run(["qrencode", "-8", "-s", "6", "-m", "4", "-o", "-", "-r", sys.argv[1]],
                         check=True, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL).stdout
    loader = GdkPixbuf.PixbufLoader.new_with_type("png")
    loader.write(png)
    loader.close()
    window = Gtk.Window(title="qr code")
    window.add(Gtk.Image.new_from_pixbuf(loader.get_pixbuf()))
    window.connect("map-event", lambda *_: print("shown", flush=True))
    window.show_all()
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, lambda *_: Gtk.main_quit())
    if Gdk.Display.get_default() is None:
        sys.exit("no Wayland display")
    Gtk.main()


if __name__ == "__main__":
    main()
