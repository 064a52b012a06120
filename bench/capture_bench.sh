#!/usr/bin/env bash
# Builds the helper, starts the private services and measures capture latency, CPU and memory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVRA_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target OvraDavazAzuzed -j "$(nproc)" >/dev/null
dir="$(mktemp -d /tmp/ovra-bench.XXXXXX)"
trap 'bash scripts/services stop "$dir"; rm -rf "$dir"' EXIT
bash scripts/services start "$dir"
# shellcheck disable=SC1091
source "$dir/env"
OVRA_HELPER="$root/build-bench/src/OvraDavazAzuzed" python3 bench/capture_bench.py
