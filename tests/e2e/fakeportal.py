"""A stand-in desktop portal (org.freedesktop.portal.Desktop) on a private session bus, for the
screen-scan tests: its Screenshot interface answers with a copy of a PNG file, or refuses.

    python3 fakeportal.py MODE PNG

MODE is "ok" (response 0 with the copy's file URI), "cancel" (response 1), "refuse"
(response 2) or "noscreenshot" (the portal object without the Screenshot interface). Prints
"ready" once it owns the name, then one JSON line per request: the options and the copy's path.
Ends when its standard input closes.
"""
import json
import os
import shutil
import sys
import tempfile

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Settings">
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
RESPONSES = {"ok": 0, "cancel": 1, "refuse": 2}


def main():
    mode, png = sys.argv[1], sys.argv[2]
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    folder = tempfile.mkdtemp(prefix="ovra-portal-")

    def respond(sender, path, code, uri):
        results = {"uri": GLib.Variant("s", uri)} if uri else {}
        bus.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                        GLib.Variant("(ua{sv})", (code, results)))
        return GLib.SOURCE_REMOVE

    def call(connection, sender, path, interface, method, params, invocation):
        options = params.unpack()[1]
        token = options.get("handle_token", "t")
        handle = "/org/freedesktop/portal/desktop/request/%s/%s" % (
            sender.lstrip(":").replace(".", "_"), token)
        invocation.return_value(GLib.Variant("(o)", (handle,)))
        code = RESPONSES[mode]
        uri, copy = None, None
        if code == 0:
            fd, copy = tempfile.mkstemp(prefix="Screenshot-", suffix=".png", dir=folder)
            os.close(fd)
            shutil.copyfile(png, copy)
            uri = GLib.filename_to_uri(copy, None)
        print(json.dumps({"options": {k: v for k, v in options.items()}, "file": copy}),
              flush=True)
        # After the reply, as a desktop answers once the picture is taken.
        GLib.timeout_add(20, respond, sender, handle, code, uri)

    def get_property(connection, sender, path, interface, name):
        return GLib.Variant("u", 2 if interface.endswith("Screenshot") else 1)

    for iface in info.interfaces:
        if iface.name.endswith("Screenshot") and mode == "noscreenshot":
            continue
        bus.register_object("/org/freedesktop/portal/desktop", iface, call, get_property, None)

    def acquired(*_):
        print("ready", flush=True)

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop",
                                   Gio.BusNameOwnerFlags.NONE, acquired, lambda *_: loop.quit())
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, lambda *_: loop.quit())
    try:
        loop.run()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
