#!/bin/sh
# Long fuzz runs: every fuzz_<name> target of a GW_FUZZ build for a chosen
# time each, over a copy of its seed corpus (the repository's corpus is only
# ever read). Prints one line per target: executions, and findings with the
# files that hold them.
#
#   bench/fuzz.sh [seconds per target, default 60] [target names...]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
build="$top/build-fuzz"
if [ ! -x "$build/fuzz_settings" ]; then
    cmake -S "$top" -B "$build" -DGW_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc)" >/dev/null

work=$(mktemp -d /tmp/gw-fuzz-run-XXXXXX)
echo "work directory: $work"
targets=${*:-$(cd "$build" && ls fuzz_* | sed 's/^fuzz_//')}
for name in $targets; do
    mkdir -p "$work/$name/corpus" "$work/$name/findings"
    cp "$top/fuzz/corpus/$name/"* "$work/$name/corpus/" 2>/dev/null || true
    log="$work/$name/log"
    (cd "$work/$name/findings" &&
        "$build/fuzz_$name" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
            "$work/$name/corpus" >"$log" 2>&1) || true
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    found=$(ls "$work/$name/findings" | wc -l)
    printf '%-16s %12s executions  %d findings %s\n' "$name" "${runs:-?}" "$found" \
        "$(ls "$work/$name/findings" | sed "s|^|$work/$name/findings/|" | tr '\n' ' ')"
done
