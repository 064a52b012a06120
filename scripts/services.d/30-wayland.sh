#!/usr/bin/env bash
# A nested Wayland desktop for the overlay tests on XWayland: mutter --nested --wayland draws into
# an Xvfb display of its own (so the plain X11 display stays as it is), with a private runtime
# folder and session bus. DIR/env gains:
#   OVRA_WAYLAND_DISPLAY, OVRA_WAYLAND_XAUTHORITY   XWayland, for the helper under test
#   OVRA_WAYLAND_OUTER_DISPLAY   the Xvfb mutter draws into and takes input from: move and click
#                                there with XTest, take screenshots of its root
#   OVRA_WAYLAND_RUNTIME, OVRA_WAYLAND_SOCKET   XDG_RUNTIME_DIR and WAYLAND_DISPLAY of native clients
#   OVRA_WAYLAND_BUS             the compositor's session bus
# OVRA_WAYLAND=0 leaves it out; without mutter it is left out with a note.
set -euo pipefail
cmd="$1"; dir="$2"
w="$dir/wayland"

source "$(dirname "${BASH_SOURCE[0]}")/common.bash"

stop_all() {
    [ -d "$w" ] || return 0
    # The compositor first: it ends its Xwayland, and dbus-run-session then ends the bus.
    for name in mutter xwayland session bus xvfb; do
        if [ -f "$w/$name.pid" ]; then
            stop_pid "$(cat "$w/$name.pid")"
            rm -f "$w/$name.pid"
        fi
    done
}

case "$cmd" in
start)
    if [ "${OVRA_WAYLAND:-1}" = 0 ]; then exit 0; fi
    if ! command -v mutter >/dev/null || ! command -v Xwayland >/dev/null ||
        ! command -v dbus-run-session >/dev/null; then
        echo "services: mutter, Xwayland or dbus-run-session missing: no nested Wayland desktop" >&2
        exit 0
    fi
    mkdir -p "$w/runtime"
    chmod 700 "$w/runtime"
    if ! n="$(start_xvfb "$w" 1920x1080)"; then
        echo "services: could not start the Xvfb for the nested Wayland desktop" >&2
        stop_all
        exit 1
    fi
    # The wrapper records the bus and its own pid, which mutter keeps by exec.
    DISPLAY=":$n" XDG_RUNTIME_DIR="$w/runtime" MUTTER_DEBUG_DUMMY_MODE_SPECS=1920x1080 \
        WAYLAND_DISPLAY= XAUTHORITY= setsid dbus-run-session -- sh -c \
        'echo "$DBUS_SESSION_BUS_ADDRESS" > "$0/bus"; echo $$ > "$0/mutter.pid";
         exec mutter --nested --wayland --wayland-display wayland-0' "$w" \
        </dev/null >"$w/mutter.log" 2>&1 &
    echo $! > "$w/session.pid"
    xd=""
    for _ in $(seq 1 150); do
        xd="$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' "$w/mutter.log" | head -n1)"
        auth="$(find "$w/runtime" -maxdepth 1 -name '.mutter-Xwaylandauth.*' | head -n1)"
        if [ -n "$xd" ] && [ -n "$auth" ] && [ -S "$w/runtime/wayland-0" ] &&
            DISPLAY="$xd" XAUTHORITY="$auth" timeout 2 xdpyinfo >/dev/null 2>&1; then
            break
        fi
        xd=""
        sleep 0.1
    done
    if [ -z "$xd" ]; then
        echo "services: the nested mutter did not come up (see $w/mutter.log)" >&2
        stop_all
        exit 1
    fi
    # Xwayland is mutter's child; kept by pid in case mutter leaves it behind.
    if [ -f "$w/mutter.pid" ]; then
        pgrep -P "$(cat "$w/mutter.pid")" -x Xwayland > "$w/xwayland.pid" || rm -f "$w/xwayland.pid"
    fi
    if [ -f "$w/session.pid" ]; then
        pgrep -P "$(cat "$w/session.pid")" -x dbus-daemon > "$w/bus.pid" || rm -f "$w/bus.pid"
    fi
    {
        echo "export OVRA_WAYLAND_DISPLAY=$xd"
        echo "export OVRA_WAYLAND_XAUTHORITY=$auth"
        echo "export OVRA_WAYLAND_OUTER_DISPLAY=:$n"
        echo "export OVRA_WAYLAND_RUNTIME=$w/runtime"
        echo "export OVRA_WAYLAND_SOCKET=wayland-0"
        echo "export OVRA_WAYLAND_BUS='$(cat "$w/bus")'"
        echo "export OVRA_WAYLAND_COMPOSITOR=mutter"
    } >> "$dir/env"
    # The drawing suites that also run on this desktop take it as ctest resource "mutter"
    # (see scripts/services): the helper on XWayland, the pointer moved on the Xvfb below.
    mkdir -p "$dir/pool"
    {
        echo "export DISPLAY=$xd"
        echo "export XAUTHORITY=$auth"
        echo "export OVRA_TEST_POINTER_DISPLAY=:$n"
    } > "$dir/pool/mutter0.env"
    echo mutter0 > "$dir/pool/mutter.ids"
    ;;
stop)
    stop_all
    ;;
esac
