# SPDX-License-Identifier: MIT
# Shared by the bench's scripts: messages, the cleanup registry, waiting.
# Sourced by run.sh; every name it defines starts with a verb or is upper case.

say() { printf '%s bench: %s\n' "$(date +%T)" "$*" >&2; }
die() { say "error: $*"; exit 1; }

# Everything the bench makes is registered here as it is made, so that the
# EXIT trap can undo it whatever happens: namespaces by name, processes by id.
CREATED_NETNS=()
STARTED_PIDS=()

register_netns() { CREATED_NETNS+=("$1"); }
register_pid() { STARTED_PIDS+=("$1"); }

cleanup() {
    local status=$?
    trap - EXIT INT TERM
    local pid ns
    for pid in "${STARTED_PIDS[@]}"; do
        kill "$pid" 2>/dev/null
    done
    # Whatever still runs inside a namespace of ours (a tool whose runner was
    # interrupted, a networkd): found by its namespace, stopped by its id.
    for ns in "${CREATED_NETNS[@]}"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            kill -KILL "$pid" 2>/dev/null
        done
    done
    for pid in "${STARTED_PIDS[@]}"; do
        wait "$pid" 2>/dev/null
    done
    for ns in "${CREATED_NETNS[@]}"; do
        ip netns del "$ns" 2>/dev/null
    done
    [ -n "${WORK:-}" ] && [ -d "$WORK" ] && rm -rf "$WORK"
    exit "$status"
}

on_signal() {
    say "interrupted, cleaning up"
    exit 130
}

# wait_for SECONDS WHAT COMMAND...: polls COMMAND every 10 ms until it succeeds.
wait_for() {
    local seconds=$1 what=$2
    shift 2
    local tries=$((seconds * 100))
    while ! "$@"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || die "timed out after ${seconds}s waiting for $what"
        sleep 0.01
    done
}

# wait_quiet PID: until PID has used no CPU for 50 ms (it has finished
# reacting to whatever the bench just did).
wait_quiet() {
    local pid=$1 last=x now quiet=0 tries=1000
    while [ "$quiet" -lt 5 ]; do
        read -r now _ <"/proc/$pid/schedstat" || die "process $pid is gone"
        if [ "$now" = "$last" ]; then quiet=$((quiet + 1)); else quiet=0; fi
        last=$now
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || die "process $pid never went quiet"
        sleep 0.01
    done
}
