#!/usr/bin/env bash
# Builds the helper and the scan bench, starts the private display and audio server, shows three
# QR codes on the two monitors and measures the scan, then the uplink while scans run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup
build="${BUILD_DIR:-build-bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVRA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target OvraDavazAzuzed qr_scan_bench -j 4 >/dev/null
dir="$(mktemp -d /tmp/ovra-bench.XXXXXX)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    bash scripts/services stop "$dir"
    rm -rf "$dir"
}
trap cleanup EXIT
bash scripts/services start "$dir"
# shellcheck disable=SC1091
source "$dir/env"

# The code windows stay while this script holds the pipe open.
mkfifo "$dir/hold"
exec 9<>"$dir/hold"
show() {  # payload x y
    printf '%s' "$1" > "$dir/code-$2-$3"
    python3 tests/e2e/qrwindow.py "$2" "$3" 4 "$dir/code-$2-$3" <"$dir/hold" >"$dir/shown-$2-$3" &
    pids+=($!)
    for _ in $(seq 1 100); do grep -q shown "$dir/shown-$2-$3" && return 0; sleep 0.05; done
    echo "bench: the code window did not show" >&2
    exit 1
}
show "https://example.org/left" 300 200
show "left lower" 1200 800
show "right monitor" 2500 400

# The compositor draws new windows a moment later: the bench waits until it finds all three.
for _ in $(seq 1 50); do
    "$build/bench/qr_scan_bench" 1 3 >/dev/null 2>&1 && break
    sleep 0.1
done
status=0
"$build/bench/qr_scan_bench" 15 3 2>/dev/null || status=1
OVRA_HELPER="$root/$build/src/OvraDavazAzuzed" python3 bench/qr_capture_gap.py || status=1
exit $status
