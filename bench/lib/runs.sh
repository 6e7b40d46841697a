# SPDX-License-Identifier: MIT
# One measured run of one tool: the command line of each tool, the spawn
# options that put it in its namespaces, and the check of its outcome.
#
# Tools: wait-online (ours), networkd (systemd-networkd-wait-online), poll
# (poll.sh), floor (nlfloor), floor-glib (nlfloor_glib), design (nlfloor_design),
# design-unspec (nlfloor_design -u, the RTNL figure's only).
# Contexts: veth (NS_X / networkd ND_VETH) and scale (NS_S / networkd ND_SCALE).

TOOLS_ALL=(wait-online networkd poll floor floor-glib design)
FAILURES=0
OUTRUN=0 # runs too quick for the monitor: no figure, no failure

# rotated ROUND [TOOL...]: the tools (default all) in the order of this
# round, so that no tool always runs first or right after a given other one.
rotated() {
    local round=$1
    shift
    local tools=("$@")
    [ $# -gt 0 ] || tools=("${TOOLS_ALL[@]}")
    local n=${#tools[@]} i
    for ((i = 0; i < n; i++)); do
        echo "${tools[(round + i) % n]}"
    done
}

# tool_argv TOOL CONTEXT COUNT MODE: sets ARGV to the tool's command line and
# TOOL_ENV to the spawn options that put its configuration file into its
# environment (spawn does that itself: an `env` in front would be exec'd,
# loaded and started inside the figure). MODE is wait (the network comes
# online) or idle (it never does).
tool_argv() {
    local tool=$1 context=$2 count=$3 mode=$4
    local timeout=20
    [ "$mode" = idle ] && timeout=10
    local conf=$CONF_VETH
    [ "$context" = scale ] && conf=$CONF_SCALE
    TOOL_ENV=()
    case $tool in
    wait-online)
        TOOL_ENV=(-e "NETD_INTERFACES_CONF=$conf")
        ARGV=("$WAIT_ONLINE")
        ;;
    networkd) ARGV=("$SD_WAIT_ONLINE" -4 "--timeout=$timeout") ;;
    poll)
        if [ "$context" = scale ]; then ARGV=("$BENCH/poll.sh" -c "$count"); else ARGV=("$BENCH/poll.sh" wo0); fi
        ;;
    floor) ARGV=("$TOOLS/nlfloor" "$count" "$timeout") ;;
    floor-glib) ARGV=("$TOOLS/nlfloor_glib" "$count" "$timeout") ;;
    design | design-unspec)
        TOOL_ENV=(-e "NETD_INTERFACES_CONF=$conf")
        ARGV=("$TOOLS/nlfloor_design")
        [ "$tool" = design-unspec ] && ARGV+=(-u)
        ARGV+=("$count" "$timeout")
        ;;
    esac
}

# spawn_ns TOOL CONTEXT: sets NSOPT to the spawn options that enter the
# tool's namespaces and, for networkd's peer, wait for networkd to be quiet.
spawn_ns() {
    local tool=$1 context=$2
    if [ "$tool" = networkd ]; then
        local pid=$ND_VETH
        [ "$context" = scale ] && pid=$ND_SCALE
        NSOPT=(-n "/proc/$pid/ns/net" -m "/proc/$pid/ns/mnt" -w "$pid")
    else
        local ns=$NS_X
        [ "$context" = scale ] && ns=$NS_S
        NSOPT=(-n "/run/netns/$ns")
    fi
}

# How long a tool must have been idle before the trigger. The polling loop is
# never idle for long; it gets a random phase within its 100 ms instead.
settle_opts() {
    if [ "$1" = poll ]; then
        SETTLE=(-s 0 -a $((100 + RANDOM % 100)))
    else
        SETTLE=(-s 30)
    fi
}

record() {
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$RAW/runs.tsv"
}

# measure FIGURE TOOL CONTEXT COUNT RUN [TRIGGER]: one run, recorded in
# runs.tsv with ok=1, or with ok=0 and a warning naming what went wrong.
measure() {
    local figure=$1 tool=$2 context=$3 count=$4 run=$5 trigger=${6:-}
    local out=$WORK/out.txt line code
    tool_argv "$tool" "$context" "$count" wait
    spawn_ns "$tool" "$context"
    local opts=("${NSOPT[@]}" "${TOOL_ENV[@]}" -o "$out" -T 30)
    if [ -n "$trigger" ]; then
        settle_opts "$tool"
        opts+=("${SETTLE[@]}" -t "$trigger" -c "$count")
    fi
    line=$("$TOOLS/spawn" "${opts[@]}" -- "${ARGV[@]}")
    code=$?
    local why= outran=0
    case $code in
    0) ;;
    3) why="it ended before the trigger" ;;
    4) why="it was still running after 30 s" ;;
    5) why="the monitor saw fewer than $count new addresses" ;;
    # The tool went online before spawn's monitor thread stamped the last
    # notification (a busy machine can hold that thread back): a success
    # too quick to time, if the tool's own exit says it went online.
    6) outran=1 ;;
    *) why="spawn failed ($code)" ;;
    esac
    if [ -z "$why" ]; then
        local status
        status=$(sed -n 's/.* status=\([0-9]*\).*/\1/p' <<<"$line")
        if [ "$status" != 0 ]; then
            why="exit status $status"
        elif grep -q "Timed out waiting for online" "$out"; then
            why="it timed out"
        fi
    fi
    if [ -z "$why" ] && [ "$outran" = 1 ]; then
        OUTRUN=$((OUTRUN + 1))
        say "outran the monitor: $figure $tool count=$count run=$run: online before its last notification was stamped; no figure"
        record "$figure" "$tool" "$count" "$run" 2 "$line"
        return 0
    fi
    [ "$outran" = 1 ] && why="it exited before the last address was notified, and $why"
    if [ -n "$why" ]; then
        FAILURES=$((FAILURES + 1))
        say "FAILED: $figure $tool count=$count run=$run: $why"
        sed 's/^/    /' "$out" | tail -20 >&2
        record "$figure" "$tool" "$count" "$run" 0 "$line"
        return 1
    fi
    record "$figure" "$tool" "$count" "$run" 1 "$line"
}

# idle_start TOOL RUN KIND: starts one 10-second idle run in the background
# under perf stat (KIND perf) or /usr/bin/time (KIND time).
idle_start() {
    local tool=$1 run=$2 kind=$3
    local file=$RAW/idle/$tool.$kind.$run
    tool_argv "$tool" veth 1 idle
    spawn_ns "$tool" veth
    local wrap
    if [ "$kind" = perf ]; then
        wrap=(perf stat -x, -o "$file" -e task-clock,context-switches --)
    else
        wrap=(/usr/bin/time -f %M -o "$file" --)
    fi
    "$TOOLS/spawn" "${NSOPT[@]}" "${TOOL_ENV[@]}" -o "$file.out" -T 30 -- "${wrap[@]}" "${ARGV[@]}" >"$file.spawn" &
    IDLE_PIDS+=($!)
    register_pid "$!"
}
