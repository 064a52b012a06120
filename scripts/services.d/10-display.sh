#!/usr/bin/env bash
# Private X displays (Xvfb) for the overlay and screen tests: each one 3840x1080 screen split into
# two 1920x1080 monitors (the left one primary) with a compositing manager for real transparency.
# The first display is the one DIR/env names. OVRA_DISPLAYS (default 1) asks for a pool of that
# many, so that tests that draw and move the pointer run side by side, one display each: ctest
# resource "display", pool/display<n>.env (see scripts/services).
set -euo pipefail
cmd="$1"; dir="$2"

source "$(dirname "${BASH_SOURCE[0]}")/common.bash"

folder() {  # n: the folder of display n
    if [ "$1" = 0 ]; then echo "$dir/display"; else echo "$dir/display-$1"; fi
}

start_one() {  # n
    local d
    d="$(folder "$1")"
    mkdir -p "$d"
    local n
    if ! n="$(start_xvfb "$d" 3840x1080)"; then
        echo "services: could not start Xvfb (see $d/xvfb.log)" >&2
        return 1
    fi
    # -noreset keeps these monitors when the last client leaves; "*" marks the primary.
    DISPLAY=":$n" xrandr --setmonitor '*LEFT' 1920/508x1080/286+0+0 screen >/dev/null
    DISPLAY=":$n" xrandr --setmonitor RIGHT 1920/508x1080/286+1920+0 none >/dev/null
    DISPLAY=":$n" xcompmgr >"$d/xcompmgr.log" 2>&1 &
    echo $! > "$d/xcompmgr.pid"
    # Ready when the compositing manager owns its selection.
    local ready=""
    for _ in $(seq 1 50); do
        if python3 - "$n" <<'PY' 2>/dev/null; then ready=1; break; fi
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XGetSelectionOwner.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
d = x.XOpenDisplay((":" + sys.argv[1]).encode())
sys.exit(0 if d and x.XGetSelectionOwner(d, x.XInternAtom(d, b"_NET_WM_CM_S0", 0)) else 1)
PY
        sleep 0.1
    done
    if [ -z "$ready" ]; then
        echo "services: the compositing manager on :$n did not start (see $d/xcompmgr.log)" >&2
        return 1
    fi
    echo "export DISPLAY=:$n" > "$d/env"
}

stop_all() {
    for d in "$dir"/display "$dir"/display-*; do
        [ -d "$d" ] || continue
        stop_pid_file "$d/xcompmgr.pid"
        stop_pid_file "$d/xvfb.pid"
    done
}

case "$cmd" in
start)
    count="${OVRA_DISPLAYS:-1}"
    start_pool "$count" || exit 1
    mkdir -p "$dir/pool"
    : > "$dir/pool/display.ids"
    for ((n = 0; n < count; n++)); do
        cp "$(folder "$n")/env" "$dir/pool/display$n.env"
        echo "display$n" >> "$dir/pool/display.ids"
    done
    cat "$dir/pool/display0.env" >> "$dir/env"
    ;;
stop)
    stop_all
    ;;
esac
