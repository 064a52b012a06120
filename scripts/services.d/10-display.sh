#!/usr/bin/env bash
# A private X display (Xvfb) for the overlay and screen tests.
set -euo pipefail
cmd="$1"; dir="$2"
case "$cmd" in
start)
    for n in $(seq 90 140); do
        [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
        Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 &
        echo $! > "$dir/xvfb.pid"
        for _ in $(seq 1 50); do
            [ -e "/tmp/.X11-unix/X$n" ] && break
            sleep 0.1
        done
        if [ -e "/tmp/.X11-unix/X$n" ]; then
            echo "export DISPLAY=:$n" >> "$dir/env"
            exit 0
        fi
        kill "$(cat "$dir/xvfb.pid")" 2>/dev/null || true
    done
    echo "services: could not start Xvfb" >&2
    exit 1
    ;;
stop)
    if [ -f "$dir/xvfb.pid" ]; then
        kill "$(cat "$dir/xvfb.pid")" 2>/dev/null || true
        rm -f "$dir/xvfb.pid"
    fi
    ;;
esac
