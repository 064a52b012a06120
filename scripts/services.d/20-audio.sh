#!/usr/bin/env bash
# A private PulseAudio server for the audio tests and the demo: its own runtime and state folder,
# no autospawn, nothing shared with another server on the machine.
#   ovra_speakers    speaker-like null sink (the default output)
#   ovra_headphones  headphone-like null sink
#   ovra_mic         the microphone: hears what tests play into ovra_mic_feed and, through a
#                    loopback standing in for the room, what is played on ovra_speakers
set -euo pipefail
cmd="$1"; dir="$2"
pulse="$dir/pulse"

case "$cmd" in
start)
    mkdir -p "$pulse/runtime" "$pulse/state" "$pulse/config" "$pulse/home"
    chmod 700 "$pulse" "$pulse/runtime"
    socket="$pulse/runtime/native"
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
    for _ in $(seq 1 100); do
        if [ -S "$socket" ] && PULSE_SERVER="unix:$socket" pactl info >/dev/null 2>&1; then
            {
                echo "export PULSE_SERVER=unix:$socket"
                echo "export OVRA_PULSE_RUNTIME=$pulse/runtime"
            } >> "$dir/env"
            exit 0
        fi
        kill -0 "$(cat "$pulse/pid")" 2>/dev/null || break
        sleep 0.1
    done
    echo "services: could not start the private audio server (see $pulse/server.log)" >&2
    cat "$pulse/server.log" >&2 || true
    kill "$(cat "$pulse/pid")" 2>/dev/null || true
    exit 1
    ;;
stop)
    if [ -f "$pulse/pid" ]; then
        pid="$(cat "$pulse/pid")"
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null || true
        rm -f "$pulse/pid"
    fi
    ;;
esac
