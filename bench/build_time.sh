#!/usr/bin/env bash
# Clean Release build of two revisions, alternated (A B A B ...), so that both see the same
# machine. The machine is shared: user+sys CPU seconds are the figure to compare (robust to
# load); wall time and the load average before each build are printed beside them.
#   bench/build_time.sh BASE [NEW=HEAD] [ROUNDS=2] [JOBS=6]
# Each revision is exported with git archive, configured with the default options (tests and
# benchmarks on) and built from scratch with ninja; ccache is off.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -lt 1 ] || [ "$1" = --help ]; then
    sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'
    exit 64
fi
base="$1"
new="${2:-HEAD}"
rounds="${3:-2}"
jobs="${4:-6}"

work="$(mktemp -d /tmp/ovra-build-time.XXXXXX)"
trap 'rm -rf "$work"' EXIT
for label in A B; do
    rev="$base"; [ "$label" = B ] && rev="$new"
    mkdir -p "$work/$label"
    git -C "$root" archive "$rev" | tar -x -C "$work/$label"
    echo "$label = $(git -C "$root" rev-parse --short "$rev") ($rev)"
done

results="$work/results"
: >"$results"
export CCACHE_DISABLE=1
for ((round = 1; round <= rounds; ++round)); do
    for label in A B; do
        build="$work/$label-build"
        rm -rf "$build"
        cmake -S "$work/$label" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
        load="$(cut -d' ' -f1-3 /proc/loadavg)"
        /usr/bin/time -f '%e %U %S' -o "$work/time" ninja -C "$build" -j "$jobs" >"$work/log" 2>&1 \
            || { tail -30 "$work/log"; exit 1; }
        read -r wall user sys <"$work/time"
        echo "$label $wall $user $sys" >>"$results"
        printf '%s round %d: %8.1f s wall %8.1f s user %7.1f s sys   load before %s\n' \
            "$label" "$round" "$wall" "$user" "$sys" "$load"
    done
done

awk '{ n[$1]++; wall[$1] += $2; cpu[$1] += $3 + $4 }
     END {
         for (l in n) { wall[l] /= n[l]; cpu[l] /= n[l] }
         printf "mean A: %.1f s user+sys, %.1f s wall\n", cpu["A"], wall["A"]
         printf "mean B: %.1f s user+sys, %.1f s wall\n", cpu["B"], wall["B"]
         printf "B/A: %.3f user+sys (%.1f %% less), %.3f wall (%.1f %% less)\n",
                cpu["B"] / cpu["A"], 100 * (1 - cpu["B"] / cpu["A"]),
                wall["B"] / wall["A"], 100 * (1 - wall["B"] / wall["A"])
     }' "$results"
