#!/usr/bin/env bash
# System capture's CPU while 0, 1, 4 and 16 other processes play, against parec, on a private
# PulseAudio and then on a private PipeWire (bench/system_capture_scaling.py says what is
# measured). OVRA_HELPER is the helper to measure (build-bench/bench/system_capture_scaling sets
# it); SCALING_SECONDS the length of each phase (default 8); SCALING_ROUNDS how often the whole
# series runs, each with its own anchors (default 1, more print medians); SCALING_AGAINST another
# helper to alternate with OVRA_HELPER on the mix path only; arguments: the counts of players.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
: "${OVRA_HELPER:?set OVRA_HELPER to the helper binary}"
seconds="${SCALING_SECONDS:-8}"
dir="$(mktemp -d /tmp/ovra-scaling.XXXXXX)"
trap 'bash "$root/scripts/services" stop "$dir" >/dev/null 2>&1; rm -rf "$dir"' EXIT
bash "$root/scripts/services" start "$dir" >/dev/null
# shellcheck disable=SC1091
source "$dir/env"
export OVRA_HELPER
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$root/bench/system_capture_scaling.py" "$seconds" "$@"
if [ -n "${OVRA_PIPEWIRE_SERVER:-}" ]; then
    PULSE_SERVER="$OVRA_PIPEWIRE_SERVER" OVRA_PULSE_RUNTIME="$OVRA_PIPEWIRE_RUNTIME" \
        OVRA_AUDIO_SERVER=pipewire python3 "$root/bench/system_capture_scaling.py" "$seconds" "$@"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
