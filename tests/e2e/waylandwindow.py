"""A native Wayland window for the overlay tests on the nested desktop: it fills the screen with
one colour and prints every button press it gets, so a test can tell which clicks reached it.

    /usr/bin/python3 waylandwindow.py RRGGBB

Prints "shown" once mapped, then "press BUTTON X Y" (screen pixels) per press; ends when its
standard input closes. Runs with GDK_BACKEND=wayland, so it never talks to XWayland.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    colour = sys.argv[1] if len(sys.argv) > 1 else "808080"
    css = Gtk.CssProvider()
    css.load_from_data(("window, eventbox { background-color: #%s; }" % colour).encode())
    Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css,
                                             Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
    window = Gtk.Window(title="ovra-test-below")
    box = Gtk.EventBox()
    box.add_events(Gdk.EventMask.BUTTON_PRESS_MASK)

    def press(_widget, event):
        if event.type == Gdk.EventType.BUTTON_PRESS:
            print("press %d %d %d" % (event.button, int(event.x_root), int(event.y_root)),
                  flush=True)
        return True

    box.connect("button-press-event", press)
    window.add(box)
    window.connect("map-event", lambda *_: print("shown", flush=True))
    window.connect("destroy", Gtk.main_quit)
    # Ends with the test that started it.
    GLib.io_add_watch(sys.stdin, GLib.IO_HUP | GLib.IO_IN, lambda *_: Gtk.main_quit() or False)
    window.fullscreen()
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
