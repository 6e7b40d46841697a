#!/bin/bash
# SPDX-License-Identifier: MIT
# Where wait-online's time goes, for the figures of run.sh that miss a goal:
#
#   sudo bench/profile.sh     writes build/bench/profile/profile.md
#
# 1. start-up: instructions (callgrind) of an already-online run, split into
#    the dynamic loader's and the program's own;
# 2. the cost of the libraries alone: exec to exit, CPU and peak RSS of a
#    program that does nothing, linked with libc only, with GLib, and with
#    GLib and libstdc++, against wait-online's own;
# 3. the reaction path: instructions from the handling of the last netlink
#    message to the exit;
# 4. a burst of 1000 addresses: perf samples (cpu-clock) from the trigger to
#    the exit, by function;
# 5. the reaction's phases from kernel tracepoints, wait-online against the
#    floor: wake-up, work, process teardown, reaping;
# 6. a start with 1000 links online: instructions (callgrind) in the
#    reconciliation's walk, in the Linux service outside it, and the rest,
#    on a build without link-time optimisation (which would inline the
#    service's calls into the tool and hide the boundary), and the total of
#    the release binary beside it.
# Runs after run.sh's build (build/release, build/bench/tools); no threshold.
set -uo pipefail

BENCH=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$BENCH/.." && pwd)
. "$BENCH/lib/common.sh"
. "$BENCH/lib/topology.sh"

[ "$(id -u)" -eq 0 ] || die "needs root: it creates network namespaces"
WAIT_ONLINE=$ROOT/build/release/src/wait-online
TOOLS=$ROOT/build/bench/tools
OUT=$ROOT/build/bench/profile
[ -x "$WAIT_ONLINE" ] && [ -x "$TOOLS/spawn" ] || die "run bench/run.sh first (it builds what this needs)"
for need in valgrind callgrind_annotate perf; do
    command -v "$need" >/dev/null || die "missing $need (run cmake/setup-debian.sh test)"
done

WORK=$(mktemp -d /tmp/wait-online-profile.XXXXXX)
trap cleanup EXIT
trap on_signal INT TERM
mkdir -p "$OUT"
REPORT=$OUT/profile.md
RUNS=30

NS_X=wob-$$-x NS_XP=wob-$$-xp NS_S=wob-$$-s
make_netns "$NS_X"
make_netns "$NS_XP"
make_netns "$NS_S"
make_veth "$NS_X" "$NS_XP"
ip -n "$NS_X" link set wo0 up
wait_for 5 "carrier on wo0" has_carrier "$NS_X" wo0
export NETD_INTERFACES_CONF=$WORK/veth.conf
printf '[wo0]\nipv4=static\nipv4-addresses=%s\nipv6=disabled\n[wod*]\nipv4=static\nipv4-addresses=%s\nipv6=disabled\n' \
    "$ADDR" "$ADDR" >"$NETD_INTERFACES_CONF"

# field LINE KEY: one value of a spawn line.
field() { sed -n "s/.*\\b$2=\\([0-9-]*\\).*/\\1/p" <<<"$1"; }

# median_of COMMAND...: median over RUNS of exec → exit (ms), CPU (ms), peak RSS (KiB).
median_of() {
    local i line
    for ((i = 0; i < RUNS; i++)); do
        line=$("$TOOLS/spawn" -n "/run/netns/$NS_X" -- "$@")
        echo "$(($(field "$line" exit) - $(field "$line" exec))) $(($(field "$line" utime) + $(field "$line" stime))) $(field "$line" maxrss)"
    done | python3 -c '
import statistics, sys
rows = [tuple(map(int, l.split())) for l in sys.stdin]
print("%.2f | %.2f | %d |" % (statistics.median(r[0] for r in rows) / 1e6,
      statistics.median(r[1] for r in rows) / 1e3, statistics.median(r[2] for r in rows)))'
}

{
    echo "# Profile of wait-online ($(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null), $(nproc) cores)"
    echo
} >"$REPORT"

say "1. start-up instructions"
burst "$NS_X" addr-add "$ADDR/24" wo0
"$TOOLS/spawn" -n "/run/netns/$NS_X" -- valgrind --tool=callgrind --callgrind-out-file="$WORK/start.cg" "$WAIT_ONLINE" >/dev/null
callgrind_annotate --inclusive=yes "$WORK/start.cg" >"$WORK/start.txt" 2>/dev/null
ir() { awk -v f="$2" 'index($0, f) { gsub(",", "", $1); print $1; exit }' "$1"; }
total=$(ir "$WORK/start.txt" "PROGRAM TOTALS")
loader=$(ir "$WORK/start.txt" "rtld.c:_dl_start ")
reloc=$(ir "$WORK/start.txt" "dl-reloc.c:_dl_relocate_object ")
main=$(ir "$WORK/start.txt" "???:main ")
{
    echo "## 1. Start-up, already online: instructions (callgrind)"
    echo
    echo "| whole run | dynamic loader | of which relocations | main |"
    echo "|---|---|---|---|"
    echo "| $total | $loader | $reloc | $main |"
    echo
    echo "The functions with the most inclusive instructions:"
    echo
    echo '```'
    sed -n '/^Ir/,$p' "$WORK/start.txt" | sed -n '3,25p' | cut -c1-150
    echo '```'
    echo
} >>"$REPORT"

say "2. the libraries alone"
echo 'int main(void) { return 0; }' >"$WORK/empty.c"
cc -Os -o "$TOOLS/empty-libc" "$WORK/empty.c"
# shellcheck disable=SC2046
cc -Os -o "$TOOLS/empty-glib" "$WORK/empty.c" -Wl,--no-as-needed $(pkg-config --libs glib-2.0)
# shellcheck disable=SC2046
cc -Os -o "$TOOLS/empty-glib-cxx" "$WORK/empty.c" -Wl,--no-as-needed $(pkg-config --libs glib-2.0) -lstdc++
{
    echo "## 2. What the libraries cost alone: median of $RUNS runs"
    echo
    echo "| program | exec → exit (ms) | CPU (ms) | peak RSS (KiB) |"
    echo "|---|---|---|---|"
    echo "| does nothing, libc | $(median_of "$TOOLS/empty-libc")"
    echo "| does nothing, libc + GLib | $(median_of "$TOOLS/empty-glib")"
    echo "| does nothing, libc + GLib + libstdc++ | $(median_of "$TOOLS/empty-glib-cxx")"
    echo "| wait-online, already online | $(median_of "$WAIT_ONLINE")"
    echo
} >>"$REPORT"

say "3. the reaction path"
burst "$NS_X" addr-del "$ADDR/24" wo0
"$TOOLS/spawn" -n "/run/netns/$NS_X" -s 300 -T 60 -t "$TOOLS/nlburst addr-add $ADDR/24 wo0" -- \
    valgrind --tool=callgrind --callgrind-out-file="$WORK/react.cg" --dump-before='*on_socket_readable*' \
    "$WAIT_ONLINE" >/dev/null
last=$WORK/react.cg
{
    echo "## 3. Reaction: instructions from the last netlink message's handler to the exit (callgrind)"
    echo
    if [ "$(ls "$WORK"/react.cg* | wc -l)" -gt 1 ]; then
        echo '```'
        callgrind_annotate --inclusive=yes "$last" 2>/dev/null | sed -n '/PROGRAM TOTALS/p; /^Ir  /,$p' | sed -n '1p;4,22p' | cut -c1-150
        echo '```'
    else
        echo "No dump: the netlink handler is no longer named on_socket_readable."
    fi
    echo
} >>"$REPORT"

say "4. a burst of 1000 addresses"
make_links "$NS_S" 0 1000
burst "$NS_S" link-up wod 1000
line=$("$TOOLS/spawn" -n "/run/netns/$NS_S" -s 50 -c 1000 -t "$TOOLS/nlburst addr-add $ADDR/32 wod 1000" -- \
    perf record -q -k mono -F 5000 --call-graph dwarf,16384 -o "$WORK/burst.data" "$WAIT_ONLINE")
from=$(python3 -c "print(f'{$(field "$line" trigger) / 1e9:.6f}')")
to=$(python3 -c "print(f'{$(field "$line" exit) / 1e9:.6f}')")
{
    echo "## 4. 1000 addresses in one burst: perf samples from the trigger to the exit (under perf, slower than in results.md)"
    echo
    echo "Last address → exit under perf: $((($(field "$line" exit) - $(field "$line" notice)) / 1000000)) ms."
    echo
    echo '```'
    perf report -i "$WORK/burst.data" --time "$from,$to" --children --sort symbol --stdio -g none 2>/dev/null |
        grep '%' | grep -v '\[k\]' | head -25 | sed 's/ *- *- *$//' | cut -c1-120
    echo '```'
} >>"$REPORT"

say "5. the phases of a reaction"
{
    echo
    echo "## 5. Reaction phases from kernel tracepoints, median µs of 15 runs (under perf, slower than in results.md)"
    echo
    echo "wake: notification → main thread on a CPU; work: → exit_group; exit: → the last thread torn down"
    echo "and off the CPU; reap: → spawn's stamp of the exit."
    echo
} >>"$REPORT"
burst "$NS_X" addr-del "$ADDR/24" wo0
for tool in "$WAIT_ONLINE" "$TOOLS/nlfloor"; do
    : >"$WORK/tl.lines"
    perf record -q -k mono -a -e sched:sched_switch,sched:sched_process_exit,syscalls:sys_enter_exit_group \
        -o "$WORK/tl.data" -- bash -c '
        for i in $(seq 15); do
            "$1/spawn" -n "/run/netns/$2" -s 30 -t "$1/nlburst addr-add $3/24 wo0" -- "$4" >>"$5"
            ip netns exec "$2" "$1/nlburst" addr-del "$3/24" wo0 >/dev/null
        done' _ "$TOOLS" "$NS_X" "$ADDR" "$tool" "$WORK/tl.lines" 2>/dev/null
    perf script -i "$WORK/tl.data" -F pid,tid,time,event,trace 2>/dev/null >"$WORK/tl.txt"
    echo "- $(basename "$tool"): $(python3 "$BENCH/timeline.py" "$WORK/tl.lines" "$WORK/tl.txt")" >>"$REPORT"
done

say "6. a start with 1000 links online, by part"
NOLTO=$ROOT/build/bench/no-lto
cmake -S "$ROOT" -B "$NOLTO" -DCMAKE_BUILD_TYPE=MinSizeRel -DWAIT_ONLINE_TESTS=OFF -DWAIT_ONLINE_MANPAGES=OFF \
    -DWAIT_ONLINE_LTO=OFF >/dev/null && cmake --build "$NOLTO" --target wait-online -j 6 >/dev/null ||
    die "the build without link-time optimisation failed"
{
    echo
    echo "## 6. A start with 1000 links online: instructions by part (callgrind, millions)"
    echo
    echo "The walk: devices_are_same and the ifindex reads it makes; the service: every call of netd.h"
    echo "outside the walk (bench/service_share.py)."
    echo
    echo "| binary | total | walk | service outside the walk | of which subscriptions | net_init | net_deinit | the rest |"
    echo "|---|---|---|---|---|---|---|---|"
} >>"$REPORT"
for bin in "$NOLTO/src/wait-online" "$WAIT_ONLINE"; do
    "$TOOLS/spawn" -n "/run/netns/$NS_S" -T 120 -- valgrind --tool=callgrind \
        --callgrind-out-file="$WORK/scale.cg" "$bin" >/dev/null
    if [ "$bin" = "$WAIT_ONLINE" ]; then
        total=$(callgrind_annotate "$WORK/scale.cg" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
        echo "| release (LTO) | $(python3 -c "print(f'{$total / 1e6:.1f}')") | | | | | | |" >>"$REPORT"
    else
        echo "| without LTO $(python3 "$BENCH/service_share.py" "$WORK/scale.cg")" >>"$REPORT"
    fi
done

say "wrote $REPORT"
