#!/usr/bin/env bash
# Builds the helper (Release, in build-bench/), starts private services and measures uplink
# latency, dual-capture CPU and playback CPU against parec/pacat in the same run.
#   bench/capture_cost.sh [--pipewire] [capture_cost.py options]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
server=pulseaudio
if [ "${1:-}" = --pipewire ]; then server=pipewire; shift; fi
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVRA_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target OvraDavazAzuzed >/dev/null
dir="$(mktemp -d /tmp/ovra-bench.XXXXXX)"
trap 'bash scripts/services stop "$dir"; rm -rf "$dir"' EXIT
bash scripts/services start "$dir"
# shellcheck disable=SC1091
source "$dir/env"
if [ "$server" = pipewire ]; then
    export PULSE_SERVER="$OVRA_PIPEWIRE_SERVER" OVRA_PULSE_RUNTIME="$OVRA_PIPEWIRE_RUNTIME"
    export OVRA_AUDIO_SERVER=pipewire
fi
OVRA_HELPER="$root/build-bench/src/OvraDavazAzuzed" python3 bench/capture_cost.py "$@"
