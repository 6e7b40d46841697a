#!/bin/sh
# SPDX-License-Identifier: MIT
# A long run of every harness at once, one process each:
#   tests/fuzz/long-run.sh [SECONDS] [BUILD_DIR]
# (defaults: 600 s, build/fuzz, which `cmake --workflow --preset fuzz` makes).
# Each harness grows its own corpus in BUILD_DIR/tests/fuzz/long/NAME from the
# seeds and the regression inputs, writes a crash to
# BUILD_DIR/tests/fuzz/long/NAME-crash-*, and its log to .../long/NAME.log.
# At the end one line per harness: executions, coverage, corpus, crashes.
set -eu

seconds=${1:-600}
build=${2:-build/fuzz}
here=$(cd "$(dirname "$0")" && pwd)
out=$build/tests/fuzz/long
mkdir -p "$out"

dict_of() {
    case $1 in
    fuzz_config) echo "-dict=$here/config.dict" ;;
    fuzz_scenario) echo "-dict=$here/scenario.dict" ;;
    esac
}

max_len_of() {
    case $1 in
    fuzz_scenario) echo 16384 ;;
    fuzz_tracker) echo 600 ;;
    fuzz_receive) echo 360 ;;
    *) echo 65536 ;;
    esac
}

pids=
for name in fuzz_netlink fuzz_mirror_diff fuzz_config fuzz_scenario fuzz_tracker fuzz_receive; do
    mkdir -p "$out/$name"
    regressions=
    [ -d "$here/regressions/$name" ] && regressions=$here/regressions/$name
    # shellcheck disable=SC2046,SC2086
    "$build/tests/fuzz/$name" -max_total_time="$seconds" -max_len=$(max_len_of $name) -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 $(dict_of $name) -artifact_prefix="$out/$name-" \
        "$out/$name" "$here/seeds/$name" $regressions >"$out/$name.log" 2>&1 &
    pids="$pids $!"
done
status=0
for pid in $pids; do
    wait "$pid" || status=1
done

for name in fuzz_netlink fuzz_mirror_diff fuzz_config fuzz_scenario fuzz_tracker fuzz_receive; do
    log=$out/$name.log
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    last=$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9a-zA-Z]+' || true)
    crashes=$(find "$out" -maxdepth 1 -name "$name-*" | wc -l)
    echo "$name: ${execs:-?} executions, ${last:-no coverage line}, $crashes crash(es)"
done
exit $status
