#!/usr/bin/env bash
# A private PipeWire with its pulse-compatible server, laid out like the PulseAudio one
# (20-audio.sh): the same sinks, microphone and 20 ms room echo. Its own runtime, state and
# config folders and its own session bus; every process is started and stopped by its pid, and
# nothing machine-wide is changed. The audio suites run once on each kind of server. The first
# is the one DIR/env names (OVRA_PIPEWIRE_SERVER, OVRA_PIPEWIRE_RUNTIME); OVRA_PIPEWIRE_SERVERS
# (default 1) asks for a pool: ctest resource "pipewire", pool/pipewire<n>.env (see
# scripts/services). Set OVRA_SERVICES_NO_PIPEWIRE=1 to leave it out.
set -euo pipefail
cmd="$1"; dir="$2"
programs=(dbus pipewire wireplumber pipewire-pulse)

folder() {  # n: the folder of server n
    if [ "$1" = 0 ]; then echo "$dir/pipewire"; else echo "$dir/pipewire-$1"; fi
}

source "$(dirname "${BASH_SOURCE[0]}")/common.bash"

stop_one() {  # folder
    local pw="$1"
    # In reverse order of start, so the session manager never sees its daemon go first.
    for ((i = ${#programs[@]} - 1; i >= 0; i--)); do
        stop_pid_file "$pw/${programs[$i]}.pid"
    done
}

stop_all() {
    for pw in "$dir"/pipewire "$dir"/pipewire-*; do
        [ -d "$pw" ] && stop_one "$pw"
    done
    return 0
}

start_one() {  # n
    local pw
    pw="$(folder "$1")"
    mkdir -p "$pw/runtime" "$pw/state" "$pw/config" "$pw/home" "$pw/data"
    chmod 700 "$pw" "$pw/runtime"
    bus="unix:path=$pw/runtime/bus"
    run() {  # log name, program and arguments: one process in the private environment
        local name="$1"; shift
        env -i PATH="$PATH" HOME="$pw/home" XDG_RUNTIME_DIR="$pw/runtime" \
            PIPEWIRE_RUNTIME_DIR="$pw/runtime" XDG_CONFIG_HOME="$pw/config" \
            XDG_STATE_HOME="$pw/state" XDG_DATA_HOME="$pw/data" \
            DBUS_SESSION_BUS_ADDRESS="$bus" DISPLAY= "$@" >"$pw/$name.log" 2>&1 &
        echo $! > "$pw/$name.pid"
    }
    fail() {
        echo "services: could not start the private PipeWire ($1; logs in $pw)" >&2
        tail -n 20 "$pw"/*.log >&2 || true
        stop_one "$pw"
        exit 1
    }
    wait_for() {  # seconds, command...
        local tries=$(($1 * 10)); shift
        for _ in $(seq 1 "$tries"); do "$@" && return 0; sleep 0.1; done
        return 1
    }
    # The test sinks are null sinks paced by timers, not by a sound card: with the small periods
    # that 10 ms streams ask for, a busy machine makes the graph miss cycles and lose audio
    # (7 % of the microphone's samples under a load of 30 on 8 cores). Periods of at least 1024
    # frames (21 ms, a common desktop default) keep it whole.
    mkdir -p "$pw/config/pipewire/pipewire.conf.d"
    cat > "$pw/config/pipewire/pipewire.conf.d/ovra.conf" <<CONF
context.properties = { default.clock.min-quantum = 1024 }
CONF
    run dbus dbus-daemon --session --nofork --nopidfile --address="$bus"
    wait_for 5 test -S "$pw/runtime/bus" || fail "session bus"
    run pipewire pipewire
    wait_for 10 test -S "$pw/runtime/pipewire-0" || fail "pipewire"
    run wireplumber wireplumber
    run pipewire-pulse pipewire-pulse
    server="unix:$pw/runtime/pulse/native"
    wait_for 10 env PULSE_SERVER="$server" pactl info >/dev/null 2>&1 || fail "pipewire-pulse"
    p() { PULSE_SERVER="$server" timeout 10 pactl "$@" >/dev/null; }
    # pactl hands the arguments on as one text: the quotes are the module's own.
    p load-module module-null-sink sink_name=ovra_speakers rate=48000 channels=2 \
        "sink_properties='device.description=\"Ovra Test Speakers\" device.form_factor=speaker'" ||
        fail "sinks"
    p load-module module-null-sink sink_name=ovra_headphones rate=48000 channels=2 \
        "sink_properties='device.description=\"Ovra Test Headphones\" device.form_factor=headphone'"
    p load-module module-null-sink sink_name=ovra_mic_feed rate=48000 channels=1 \
        "sink_properties='device.description=\"Ovra Mic Feed\"'"
    p load-module module-remap-source source_name=ovra_mic master=ovra_mic_feed.monitor channels=1 \
        "source_properties='device.description=\"Ovra Test Microphone\"'"
    p load-module module-loopback source=ovra_speakers.monitor sink=ovra_mic_feed latency_msec=20 \
        source_dont_move=true sink_dont_move=true
    # The session manager takes a moment to see the new nodes; the defaults stick once it has.
    settle() {
        p set-default-sink ovra_speakers && p set-default-source ovra_mic &&
            [ "$(PULSE_SERVER="$server" pactl get-default-sink)" = ovra_speakers ] &&
            [ "$(PULSE_SERVER="$server" pactl get-default-source)" = ovra_mic ]
    }
    wait_for 10 settle || fail "defaults"
    echo "$server" > "$pw/server"
}

case "$cmd" in
start)
    [ "${OVRA_SERVICES_NO_PIPEWIRE:-}" = 1 ] && exit 0
    for p in pipewire pipewire-pulse wireplumber dbus-daemon pactl; do
        if ! command -v "$p" >/dev/null; then
            echo "services: $p is missing; the PipeWire service is left out" >&2
            exit 0
        fi
    done
    count="${OVRA_PIPEWIRE_SERVERS:-1}"
    start_pool "$count" || exit 1
    mkdir -p "$dir/pool"
    : > "$dir/pool/pipewire.ids"
    for ((n = 0; n < count; n++)); do
        pw="$(folder "$n")"
        {
            echo "export PULSE_SERVER=$(cat "$pw/server")"
            echo "export OVRA_PULSE_RUNTIME=$pw/runtime"
            echo "export OVRA_AUDIO_SERVER=pipewire"
        } > "$dir/pool/pipewire$n.env"
        echo "pipewire$n" >> "$dir/pool/pipewire.ids"
    done
    {
        echo "export OVRA_PIPEWIRE_SERVER=$(cat "$dir/pipewire/server")"
        echo "export OVRA_PIPEWIRE_RUNTIME=$dir/pipewire/runtime"
    } >> "$dir/env"
    ;;
stop)
    stop_all
    ;;
esac
