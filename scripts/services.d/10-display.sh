#!/usr/bin/env bash
# A private X display (Xvfb) for the overlay and screen tests: one 3840x1080 screen split into two
# 1920x1080 monitors (the left one primary) and a compositing manager for real transparency.
set -euo pipefail
cmd="$1"; dir="$2"

stop_pid() {
    local file="$1"
    [ -f "$file" ] || return 0
    local pid
    pid="$(cat "$file")"
    if kill "$pid" 2>/dev/null; then
        for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$file"
}

case "$cmd" in
start)
    # Xvfb picks a free display itself and writes its number to the descriptor, so a display
    # that belongs to somebody else is never adopted.
    rm -f "$dir/xvfb.fifo"
    mkfifo "$dir/xvfb.fifo"
    Xvfb -displayfd 3 -noreset +extension RANDR -screen 0 3840x1080x24 -nolisten tcp \
        3>"$dir/xvfb.fifo" >"$dir/xvfb.log" 2>&1 &
    echo $! > "$dir/xvfb.pid"
    n=""
    if read -r -t 10 n <"$dir/xvfb.fifo"; then :; fi
    rm -f "$dir/xvfb.fifo"
    if [ -z "$n" ]; then
        echo "services: could not start Xvfb" >&2
        stop_pid "$dir/xvfb.pid"
        exit 1
    fi
    export DISPLAY=":$n"
    # -noreset keeps these monitors when the last client leaves; "*" marks the primary.
    xrandr --setmonitor '*LEFT' 1920/508x1080/286+0+0 screen >/dev/null
    xrandr --setmonitor RIGHT 1920/508x1080/286+1920+0 none >/dev/null
    xcompmgr >"$dir/xcompmgr.log" 2>&1 &
    echo $! > "$dir/xcompmgr.pid"
    # Ready when the compositing manager owns its selection.
    for _ in $(seq 1 50); do
        if python3 - "$n" <<'PY' 2>/dev/null; then break; fi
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
    echo "export DISPLAY=:$n" >> "$dir/env"
    ;;
stop)
    stop_pid "$dir/xcompmgr.pid"
    stop_pid "$dir/xvfb.pid"
    ;;
esac
