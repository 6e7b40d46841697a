#!/bin/bash
# SPDX-License-Identifier: MIT
# What immediate binding (-z now, needed for full RELRO) costs wait-online at
# start-up: the release binary as built (-z now) against the same objects
# relinked with lazy binding, run alternately on a link that is already
# online, so that each run is exec, start-up, one verdict and exit.
#
#   sudo bench/bind_now.sh [--runs N]     (default 300 runs of each)
#
# Prints, for each binary, spawn's exec-to-exit time (median, mean, p10, p90),
# hyperfine's mean for the same command run inside the namespace, and the
# dynamic loader's own relocation count and time (LD_DEBUG=statistics).
set -uo pipefail

BENCH=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$BENCH/.." && pwd)
. "$BENCH/lib/common.sh"
. "$BENCH/lib/topology.sh"

RUNS=300
while [ $# -gt 0 ]; do
    case $1 in
    --runs) RUNS=$2; shift ;;
    *) echo "usage: $0 [--runs N]" >&2; exit 2 ;;
    esac
    shift
done
[ "$(id -u)" -eq 0 ] || die "needs root: it creates network namespaces"
command -v hyperfine >/dev/null || die "missing: hyperfine (run cmake/setup-debian.sh test)"

BUILD=$ROOT/build/bench/bind-now
TOOLS=$ROOT/build/bench/tools
say "building the release binary in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF \
    -DWAIT_ONLINE_MANPAGES=OFF >/dev/null && cmake --build "$BUILD" --target wait-online -j 6 >/dev/null ||
    die "the release build failed"
NOW=$BUILD/src/wait-online
LAZY=$BUILD/wait-online-lazy
# The same link command, lazy binding last so that it wins over -z now.
link=$(cat "$BUILD/src/CMakeFiles/wait-online.dir/link.txt")
(cd "$BUILD/src" && eval "${link/ -o wait-online / -Wl,-z,lazy -o $LAZY }") || die "relinking with -z lazy failed"
readelf -d "$NOW" | grep -q BIND_NOW || die "$NOW is not bound immediately"
! readelf -d "$LAZY" | grep -q BIND_NOW || die "$LAZY is still bound immediately"

mkdir -p "$TOOLS"
cc -O2 -Wall -Wextra -Werror -pthread -o "$TOOLS/spawn" "$BENCH/tools/spawn.c" "$BENCH/tools/nl.c" \
    "$BENCH/tools/monitor.c" || die "cannot build spawn"

WORK=$(mktemp -d /tmp/wait-online-bindnow.XXXXXX)
trap cleanup EXIT
trap on_signal INT TERM
NS=wob-$$-bn NSP=wob-$$-bnp
make_netns "$NS"
make_netns "$NSP"
make_veth "$NS" "$NSP"
ip -n "$NS" link set wo0 up
ip -n "$NS" addr add "$ADDR/24" dev wo0
wait_for 5 "carrier on wo0" has_carrier "$NS" wo0
CONF=$WORK/veth.conf
printf '[wo0]\nipv4=static\nipv4-addresses=%s\nipv6=disabled\n' "$ADDR" >"$CONF"

# spawn's exec-to-exit, alternating the two binaries run by run.
say "$RUNS runs of each under spawn"
for ((run = 1; run <= RUNS; run++)); do
    for kind in now lazy; do
        bin=$NOW
        [ "$kind" = lazy ] && bin=$LAZY
        line=$("$TOOLS/spawn" -n "/run/netns/$NS" -o "$WORK/out.txt" -T 30 -- \
            env "NETD_INTERFACES_CONF=$CONF" "$bin") || die "spawn failed on $kind"
        grep -q " status=0 " <<<"$line " || die "$kind exited with failure: $line"
        ! grep -q "Timed out waiting for online" "$WORK/out.txt" || die "$kind timed out: the link is not online"
        sed -n "s/.* exec=\([0-9]*\) exit=\([0-9]*\) .*/$kind \1 \2/p" <<<"$line" >>"$WORK/spawn.txt"
    done
done

say "hyperfine, inside the namespace"
ip netns exec "$NS" hyperfine -N --warmup 20 --runs "$RUNS" --export-json "$WORK/hyperfine.json" \
    -n now "env NETD_INTERFACES_CONF=$CONF $NOW" -n lazy "env NETD_INTERFACES_CONF=$CONF $LAZY" \
    >"$WORK/hyperfine.txt" 2>&1 || { cat "$WORK/hyperfine.txt" >&2; die "hyperfine failed"; }

for kind in now lazy; do
    bin=$NOW
    [ "$kind" = lazy ] && bin=$LAZY
    ip netns exec "$NS" env LD_DEBUG=statistics "NETD_INTERFACES_CONF=$CONF" "$bin" \
        >"$WORK/ld-$kind.txt" 2>&1
done

python3 - "$WORK" "$RUNS" <<'PY'
import json, re, statistics, sys
work, runs = sys.argv[1], sys.argv[2]
spawn = {"now": [], "lazy": []}
for line in open(f"{work}/spawn.txt"):
    kind, start, end = line.split()
    spawn[kind].append((int(end) - int(start)) / 1e6)
hyper = {r["command"]: r for r in json.load(open(f"{work}/hyperfine.json"))["results"]}
def ld(kind):
    text = open(f"{work}/ld-{kind}.txt").read()
    relocs = re.findall(r"number of relocations:\s*(\d+)", text)
    cached = re.findall(r"number of relocations from cache:\s*(\d+)", text)
    cycles = re.findall(r"time needed for relocation:\s*(\d+) cycles", text)
    return relocs[-1] if relocs else "?", cached[-1] if cached else "?", cycles[-1] if cycles else "?"
print(f"runs of each: {runs}")
print("| binding | spawn median | mean | p10 | p90 | hyperfine mean ± sd | relocations (from cache) | ld.so relocation time |")
print("|---|---|---|---|---|---|---|---|")
for kind in ("now", "lazy"):
    v = sorted(spawn[kind])
    q = statistics.quantiles(v, n=10)
    h = hyper[kind]
    r, c, cyc = ld(kind)
    print(f"| {kind} | {statistics.median(v):.3f} ms | {statistics.fmean(v):.3f} ms | {q[0]:.3f} ms | {q[-1]:.3f} ms "
          f"| {h['mean']*1e3:.3f} ± {h['stddev']*1e3:.3f} ms | {r} ({c}) | {cyc} cycles |")
d = statistics.median(spawn["now"]) - statistics.median(spawn["lazy"])
print(f"now - lazy, spawn medians: {d*1e3:+.0f} us; hyperfine means: "
      f"{(hyper['now']['mean'] - hyper['lazy']['mean'])*1e6:+.0f} us")
PY
