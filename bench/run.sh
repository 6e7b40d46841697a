#!/bin/bash
# SPDX-License-Identifier: MIT
# Benchmarks wait-online against systemd-networkd-wait-online, a polling loop
# and three floors (a bare netlink wait, the same wait on a GLib main loop
# with libmnl, and the least a waiter built as wait-online is designed can
# do), inside network namespaces of its own.
#
#   sudo bench/run.sh            the full run: bench/results.md, bench/latency.png
#   sudo bench/run.sh --smoke    one run of each figure, results under build/bench/smoke
#
# Options: --runs N (runs of each figure, default 30), --out DIR, --no-build
# (use build/release/src/wait-online as it is), --only "latency rtnl idle scale size"
# (a subset of the figures), --counts "1 10 100 1000" (the scale figure's links). Exits non-zero when a tool
# could not be run or a run went wrong; the figures have no thresholds.
set -uo pipefail

BENCH=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$BENCH/.." && pwd)
. "$BENCH/lib/common.sh"
. "$BENCH/lib/topology.sh"
. "$BENCH/lib/runs.sh"
. "$BENCH/lib/figures.sh"

RUNS=30
OUT=$BENCH
MODE=full
BUILD=1
SCALE_COUNTS="1 10 100 1000"
IDLE_BATCH=10
FIGURES="latency rtnl idle scale size"
OUT_GIVEN=
while [ $# -gt 0 ]; do
    case $1 in
    --smoke) MODE=smoke RUNS=1 OUT=$ROOT/build/bench/smoke ;;
    --runs) RUNS=$2; shift ;;
    --out) OUT=$2 OUT_GIVEN=1; shift ;;
    --no-build) BUILD=0 ;;
    --only) FIGURES=$2; shift ;;
    --counts) SCALE_COUNTS=$2; shift ;;
    *) echo "usage: $0 [--smoke] [--runs N] [--out DIR] [--no-build] [--only FIGURES] [--counts N...]" >&2; exit 2 ;;
    esac
    shift
done

if [ "$(id -u)" -ne 0 ]; then
    # The smoke run is part of the test command, which skips what needs root.
    if [ "$MODE" = smoke ]; then
        echo "bench: skipped, needs root: it creates network namespaces"
        exit 0
    fi
    die "needs root: it creates network namespaces"
fi

WAIT_ONLINE=$ROOT/build/release/src/wait-online
SD_WAIT_ONLINE=/lib/systemd/systemd-networkd-wait-online
SD_NETWORKD=/lib/systemd/systemd-networkd
TOOLS=$ROOT/build/bench/tools
# The raw runs: kept after the run, so that report.py can be run on them again.
RAW=$ROOT/build/bench/raw-$MODE
[ -z "$OUT_GIVEN" ] || RAW=$OUT/raw

# What the figures need, each missing one named (cmake/setup-debian.sh test installs them).
missing=
for need in cc pkg-config ip perf gnuplot python3 strip unshare /usr/bin/time "$SD_NETWORKD" "$SD_WAIT_ONLINE"; do
    command -v "$need" >/dev/null || missing="$missing $need"
done
[ -z "$missing" ] || die "missing:$missing (run cmake/setup-debian.sh test)"
perf stat -e task-clock true >/dev/null 2>&1 || die "perf stat cannot count task-clock here"

started=$(date +%s)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
if [ "$BUILD" = 1 ]; then
    say "building wait-online (release preset)"
    (cd "$ROOT" && cmake --preset release >/dev/null && cmake --build --preset release >/dev/null) ||
        die "the release build of wait-online failed"
    # The device build, for its size only, where it has been configured.
    if [ -f "$ROOT/build/armhf/CMakeCache.txt" ]; then
        (cd "$ROOT" && cmake --build --preset armhf --target wait-online >/dev/null) ||
            die "the armhf build of wait-online failed"
    fi
fi
[ -x "$WAIT_ONLINE" ] || die "no $WAIT_ONLINE: build the release preset first"

say "building the bench's own programs"
mkdir -p "$TOOLS"
for t in spawn nlfloor nlburst nlchurn nldump; do
    cc -O2 -Wall -Wextra -Werror -pthread -o "$TOOLS/$t" "$BENCH/tools/$t.c" "$BENCH/tools/nl.c" \
        "$BENCH/tools/monitor.c" ||
        die "cannot build $t"
done
# The GLib+libmnl floor and the design floor link GLib and libmnl as
# wait-online does: shared, bound immediately (-z now, as the release build's
# hardening has it).
glib_flags=$(pkg-config --cflags --libs glib-2.0 libmnl) || die "pkg-config finds no glib-2.0 or libmnl"
for t in nlfloor_glib nlfloor_design; do
    # shellcheck disable=SC2086 # the flags are words
    cc -O2 -Wall -Wextra -Werror -Wl,-z,relro,-z,now -o "$TOOLS/$t" "$BENCH/tools/$t.c" $glib_flags ||
        die "cannot build $t"
done

WORK=$(mktemp -d /tmp/wait-online-bench.XXXXXX)
trap cleanup EXIT
trap on_signal INT TERM
rm -rf "$RAW"
mkdir -p "$RAW" "$OUT"

CONF_VETH=$WORK/veth.conf
printf '[wo0]\nipv4=static\nipv4-addresses=%s\nipv6=disabled\n' "$ADDR" >"$CONF_VETH"
CONF_SCALE=$WORK/scale.conf
printf '[wod*]\nipv4=static\nipv4-addresses=%s\nipv6=disabled\n' "$ADDR" >"$CONF_SCALE"

say "making the namespaces"
make_topology
start_networkd "$NS_SD" "$BENCH/networkd/veth.network"
ND_VETH=$NETWORKD_PID
start_networkd "$NS_SDS" "$BENCH/networkd/dummy.network"
ND_SCALE=$NETWORKD_PID
networkd_veth_online

for figure in $FIGURES; do
    case $figure in
    latency | rtnl | idle | scale | size) "figure_$figure" ;;
    *) die "no figure $figure" ;;
    esac
done

elapsed=$(($(date +%s) - started))
{
    echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "mode: $MODE"
    echo "runs: $RUNS"
    echo "cpu: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
    echo "cores: $(nproc)"
    echo "machine cores: $(nproc --all)"
    echo "load: $load_before at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
    echo "memory: $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)"
    echo "kernel: $(uname -r)"
    echo "os: Debian $(cat /etc/debian_version)"
    echo "virtualization: $(systemd-detect-virt -v 2>/dev/null || echo no) virtual machine, $(systemd-detect-virt -c 2>/dev/null || echo no) container"
    echo "systemd: $(dpkg-query -W -f='${Version}' systemd 2>/dev/null)"
    echo "compiler: $(cc --version | head -1)"
    echo "build: $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$ROOT/build/release/CMakeCache.txt" 2>/dev/null)"
    echo "commit: $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null)"
    echo "link kind: $LINK_KIND"
    echo "idle batch: $IDLE_BATCH"
    echo "rtnl threads: $RTNL_THREADS"
    [ "$RTNL_CYCLES" -gt 0 ] && echo "rtnl cycles: $(python3 -c "print(round($RTNL_CYCLES / $RTNL_SECONDS))")"
    echo "elapsed: $elapsed"
    echo "failures: $FAILURES"
    echo "outran the monitor: $OUTRUN"
} >"$RAW/machine.txt"

say "writing $OUT/results.md and $OUT/latency.png"
python3 "$BENCH/report.py" "$RAW" "$OUT" || die "the report failed"
gnuplot -e "datadir='$RAW'; output='$OUT/latency.png'" "$BENCH/latency.gp" || die "the plot failed"

say "done in ${elapsed}s, $FAILURES failed runs, $OUTRUN too quick for the monitor"
[ "$FAILURES" -eq 0 ]
