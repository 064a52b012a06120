#!/usr/bin/env bash
# Private PulseAudio servers for the audio tests and the demo: each with its own runtime and
# state folder, no autospawn, nothing shared with another server on the machine.
#   ovra_speakers    speaker-like null sink (the default output)
#   ovra_headphones  headphone-like null sink
#   ovra_mic         the microphone: hears what tests play into ovra_mic_feed and, through a
#                    loopback standing in for the room, what is played on ovra_speakers
# The first server ($dir/pulse) is the one DIR/env names. OVRA_AUDIO_SERVERS (default 1) asks for
# a pool of that many identical servers, so that tests that change a server's defaults and
# modules can run side by side, one server each: ctest resource "audio", pool/pulse<n>.env
# (see scripts/services).
set -euo pipefail
cmd="$1"; dir="$2"
count="${OVRA_AUDIO_SERVERS:-1}"

folder() {  # n: the folder of server n
    if [ "$1" = 0 ]; then echo "$dir/pulse"; else echo "$dir/pulse-$1"; fi
}

start_one() {  # n
    local pulse
    pulse="$(folder "$1")"
    mkdir -p "$pulse/runtime" "$pulse/state" "$pulse/config" "$pulse/home"
    chmod 700 "$pulse" "$pulse/runtime"
    local socket="$pulse/runtime/native"
    cat > "$pulse/default.pa" <<PA
load-module module-native-protocol-unix socket=$socket auth-anonymous=1
load-module module-cli-protocol-unix socket=$pulse/runtime/cli
load-module module-null-sink sink_name=ovra_speakers rate=48000 channels=2 sink_properties='device.description="Ovra Test Speakers" device.form_factor=speaker'
load-module module-null-sink sink_name=ovra_headphones rate=48000 channels=2 sink_properties='device.description="Ovra Test Headphones" device.form_factor=headphone'
load-module module-null-sink sink_name=ovra_mic_feed rate=48000 channels=1 sink_properties='device.description="Ovra Mic Feed"'
load-module module-remap-source source_name=ovra_mic master=ovra_mic_feed.monitor channels=1 source_properties='device.description="Ovra Test Microphone"'
load-module module-loopback source=ovra_speakers.monitor sink=ovra_mic_feed latency_msec=20 source_dont_move=true sink_dont_move=true
set-default-sink ovra_speakers
set-default-source ovra_mic
PA
    # The server refuses nothing as root outside system mode, but it must not touch the real
    # user's folders: every path it might use points into our own.
    env -i PATH="$PATH" HOME="$pulse/home" XDG_RUNTIME_DIR="$pulse/runtime" \
        XDG_CONFIG_HOME="$pulse/config" PULSE_STATE_PATH="$pulse/state" \
        PULSE_RUNTIME_PATH="$pulse/runtime" \
        pulseaudio -n --daemonize=no --exit-idle-time=-1 --system=no --use-pid-file=no \
            --disallow-exit --disallow-module-loading=no --log-target=stderr \
            -F "$pulse/default.pa" >"$pulse/server.log" 2>&1 &
    echo $! > "$pulse/pid"
}

# A null sink that no stream asks a short latency of renders in blocks of two seconds, and a
# stream that starts on it waits for the current block to end: up to 2 s before its first
# delivery or played notice. The room's loopback keeps ovra_speakers and ovra_mic_feed short;
# a quiet recording of its monitor does the same for ovra_headphones.
keep_awake() {  # n
    local pulse
    pulse="$(folder "$1")"
    PULSE_SERVER="unix:$pulse/runtime/native" parec --device=ovra_headphones.monitor \
        --latency-msec=20 --raw --client-name=ovra-keep-awake >/dev/null 2>&1 &
    echo $! > "$pulse/keeper.pid"
}

ready() {  # n: waits until server n answers
    local pulse
    pulse="$(folder "$1")"
    local socket="$pulse/runtime/native"
    for _ in $(seq 1 100); do
        if [ -S "$socket" ] && PULSE_SERVER="unix:$socket" pactl info >/dev/null 2>&1; then
            keep_awake "$1"
            return 0
        fi
        kill -0 "$(cat "$pulse/pid")" 2>/dev/null || break
        sleep 0.1
    done
    echo "services: could not start the private audio server (see $pulse/server.log)" >&2
    cat "$pulse/server.log" >&2 || true
    return 1
}

source "$(dirname "${BASH_SOURCE[0]}")/common.bash"

stop_all() {
    for pidfile in "$dir"/pulse/keeper.pid "$dir"/pulse-*/keeper.pid; do
        [ -f "$pidfile" ] || continue
        kill "$(cat "$pidfile")" 2>/dev/null || true
        rm -f "$pidfile"
    done
    for pidfile in "$dir"/pulse/pid "$dir"/pulse-*/pid; do
        [ -f "$pidfile" ] || continue
        pid="$(cat "$pidfile")"
        kill "$pid" 2>/dev/null || true
    done
    for pidfile in "$dir"/pulse/pid "$dir"/pulse-*/pid; do
        [ -f "$pidfile" ] || continue
        pid="$(cat "$pidfile")"
        for _ in $(seq 1 50); do gone "$pid" && break; sleep 0.1; done
        gone "$pid" || kill -9 "$pid" 2>/dev/null || true
        rm -f "$pidfile"
    done
}

case "$cmd" in
start)
    # All at once: each takes a moment to load its modules.
    for ((n = 0; n < count; n++)); do start_one "$n"; done
    for ((n = 0; n < count; n++)); do ready "$n" || { stop_all; exit 1; }; done
    mkdir -p "$dir/pool"
    : > "$dir/pool/audio.ids"
    for ((n = 0; n < count; n++)); do
        runtime="$(folder "$n")/runtime"
        {
            echo "export PULSE_SERVER=unix:$runtime/native"
            echo "export OVRA_PULSE_RUNTIME=$runtime"
        } > "$dir/pool/pulse$n.env"
        echo "pulse$n" >> "$dir/pool/audio.ids"
    done
    cat "$dir/pool/pulse0.env" >> "$dir/env"
    ;;
stop)
    stop_all
    ;;
esac
