# SPDX-License-Identifier: MIT
# The figures: each function measures one, runs alternating between tools.

# Takes the measured link offline for the tool's next run: no address on wo0.
veth_offline() {
    if [ "$1" = networkd ]; then
        networkd_veth_offline
    elif has_addr "$NS_X" wo0; then
        burst "$NS_X" addr-del "$ADDR/24" wo0
    fi
}

veth_online() {
    if [ "$1" = networkd ]; then
        networkd_online "$ND_VETH" "$NS_SD" || networkd_veth_online
        wait_quiet "$ND_VETH"
    elif no_addr "$NS_X" wo0; then
        burst "$NS_X" addr-add "$ADDR/24" wo0
    fi
}

veth_trigger() {
    if [ "$1" = networkd ]; then
        echo "ip -n $NS_SDP link set wo1 up"
    else
        echo "$TOOLS/nlburst addr-add $ADDR/24 wo0"
    fi
}

# Figures 1 and 2: reaction to a static address on one veth, then exec to
# exit with the address already there.
figure_latency() {
    say "reaction and already online: $RUNS runs of each tool"
    local run tool
    for ((run = 1; run <= RUNS; run++)); do
        for tool in $(rotated "$run"); do
            veth_offline "$tool"
            measure reaction "$tool" veth 1 "$run" "$(veth_trigger "$tool")"
            veth_online "$tool"
            measure online "$tool" veth 1 "$run"
        done
    done
}

# Figure 2b: already online while RTNL is busy. Each round starts nlchurn in
# a namespace of its own (bounded to 60 s, stopped by its pid once the round's
# runs are done), runs each tool with the load, then each without it.
RTNL_TOOLS=(wait-online design design-unspec)
RTNL_THREADS=8
RTNL_CYCLES=0
RTNL_SECONDS=0

start_churn() {
    local out=$WORK/churn.out
    : >"$out"
    ip netns exec "$NS_L" "$TOOLS/nlchurn" wol 60 "$RTNL_THREADS" >"$out" &
    CHURN_PID=$!
    register_pid "$CHURN_PID"
    wait_for 10 "the RTNL load to start" grep -q started "$out"
}

stop_churn() {
    kill "$CHURN_PID" 2>/dev/null
    wait "$CHURN_PID" || die "the RTNL load failed: $(cat "$WORK/churn.out")"
    local line
    line=$(grep cycles= "$WORK/churn.out")
    RTNL_CYCLES=$((RTNL_CYCLES + $(sed -n 's/.*cycles=\([0-9]*\).*/\1/p' <<<"$line")))
    RTNL_SECONDS=$(python3 -c "print($RTNL_SECONDS + $(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$line"))")
}

figure_rtnl() {
    say "already online, RTNL busy and free: $RUNS runs of each tool"
    veth_online wait-online
    # The dumps alone, timed by nldump: 10 rounds per run of the figure.
    local dumps=$((RUNS * 10))
    start_churn
    ip netns exec "$NS_X" "$TOOLS/nldump" "$dumps" >"$RAW/rtnl-dumps-busy.txt" || die "nldump failed"
    stop_churn
    ip netns exec "$NS_X" "$TOOLS/nldump" "$dumps" >"$RAW/rtnl-dumps-free.txt" || die "nldump failed"
    echo "$dumps" >"$RAW/rtnl-dumps-runs.txt"
    local run tool
    for ((run = 1; run <= RUNS; run++)); do
        start_churn
        for tool in $(rotated "$run" "${RTNL_TOOLS[@]}"); do
            measure rtnl-busy "$tool" veth 1 "$run"
        done
        stop_churn
        for tool in $(rotated "$run" "${RTNL_TOOLS[@]}"); do
            measure rtnl-free "$tool" veth 1 "$run"
        done
    done
}

# Figure 3: a full wait with nothing happening. wo0 has carrier and no
# address; networkd's wo0 has no carrier. The runs of one batch go in
# parallel, every tool in each batch, half under perf stat, half under time.
figure_idle() {
    local batch=$IDLE_BATCH
    say "idle: $RUNS runs of each tool, $batch at a time, 10 s each"
    veth_offline wait-online
    veth_offline networkd
    mkdir -p "$RAW/idle"
    local first tool i
    for ((first = 1; first <= RUNS; first += batch)); do
        IDLE_PIDS=()
        for ((i = first; i < first + batch && i <= RUNS; i++)); do
            for tool in $(rotated "$i"); do
                idle_start "$tool" "$i" perf
                idle_start "$tool" "$i" time
            done
        done
        wait "${IDLE_PIDS[@]}"
    done
    check_idle
}

# Every idle run must have waited its full time and ended the way its tool
# ends a wait that never succeeds.
check_idle() {
    local file line status expect
    for file in "$RAW"/idle/*.spawn; do
        line=$(cat "$file")
        status=$(sed -n 's/.* status=\([0-9]*\).*/\1/p' <<<"$line")
        case $(basename "$file") in
        wait-online.*) expect=0 ;;
        *) expect=1 ;;
        esac
        if [ "$status" != "$expect" ]; then
            FAILURES=$((FAILURES + 1))
            say "FAILED: idle $(basename "$file" .spawn): exit status '$status', expected $expect"
            sed 's/^/    /' "${file%.spawn}.out" | tail -20 >&2
        fi
    done
}

scale_offline() {
    local tool=$1 count=$2
    if [ "$tool" = networkd ]; then
        wait_quiet "$ND_SCALE"
        burst "$NS_SDS" link-down wod "$count"
        wait_for 30 "networkd to take the links offline" networkd_none_online "$ND_SCALE" "$NS_SDS"
        wait_quiet "$ND_SCALE"
    else
        burst "$NS_S" addr-del "$ADDR/32" wod "$count"
    fi
}

scale_online() {
    local tool=$1 count=$2
    if [ "$tool" = networkd ]; then
        wait_for 30 "networkd to configure $count links" networkd_all_online "$ND_SCALE" "$NS_SDS" "$count"
        wait_quiet "$ND_SCALE"
    elif ! all_addrs "$NS_S" "$count"; then
        die "the scale links lost their addresses"
    fi
}

scale_trigger() {
    if [ "$1" = networkd ]; then
        echo "$TOOLS/nlburst link-up wod $2"
    else
        echo "$TOOLS/nlburst addr-add $ADDR/32 wod $2"
    fi
}

# Figure 4: COUNT links, all online (exec to exit), and all coming online in
# one burst (last address to exit). Deleting a thousand links takes the kernel
# half a minute, so the counts go up and each adds links to the last ones;
# the namespaces go as a whole at the end.
figure_scale() {
    local count run tool have=0
    for count in $(tr ' ' '\n' <<<"$SCALE_COUNTS" | sort -n -u); do
        say "scale: $count links, $RUNS runs of each tool"
        [ "$have" -gt 0 ] && burst "$NS_S" addr-del "$ADDR/32" wod "$have"
        make_links "$NS_S" "$have" "$count"
        burst "$NS_S" link-up wod "$count"
        burst "$NS_S" addr-add "$ADDR/32" wod "$count"
        make_links "$NS_SDS" "$have" "$count"
        wait_quiet "$ND_SCALE"
        burst "$NS_SDS" link-up wod "$count"
        scale_online networkd "$count"
        have=$count
        for ((run = 1; run <= RUNS; run++)); do
            for tool in $(rotated "$run"); do
                measure scale-online "$tool" scale "$count" "$run"
                scale_offline "$tool" "$count"
                measure scale-burst "$tool" scale "$count" "$run" "$(scale_trigger "$tool" "$count")"
                scale_online "$tool" "$count"
            done
        done
    done
}

# Figure 5: stripped sizes, the binary and the shared libraries it loads
# beyond the C library.
stripped_size() {
    local strip=$1 file=$2 copy=$WORK/stripped
    "$strip" -o "$copy" "$file" 2>/dev/null || cp "$file" "$copy"
    stat -c %s "$copy"
}

# library_sizes FILE TAG [LIBDIR]: the bytes of the shared libraries FILE
# loads, directly or through another library, beyond libc, libm and the
# loader; their names go to size.libs.TAG. Without LIBDIR, as ldd resolves
# them; with it (a foreign architecture), by the NEEDED entries found there.
library_sizes() {
    local file=$1 tag=$2 libdir=${3:-} lib total=0
    local libs
    if [ -z "$libdir" ]; then
        libs=$(ldd "$file" 2>/dev/null | awk '$3 ~ /^\// { print $3 }')
    else
        libs=$(needed_closure "$file" "$libdir")
    fi
    : >"$RAW/size.libs.$tag"
    for lib in $libs; do
        case $(basename "$lib") in
        libc.so* | libm.so* | ld-linux*) continue ;;
        esac
        total=$((total + $(stat -L -c %s "$lib")))
        printf '%s ' "$(basename "$lib")" >>"$RAW/size.libs.$tag"
    done
    echo "$total"
}

needed_closure() {
    local libdir=$2 todo=("$1") seen=" " file name path
    while [ ${#todo[@]} -gt 0 ]; do
        file=${todo[0]}
        todo=("${todo[@]:1}")
        for name in $(readelf -d "$file" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            case $seen in *" $name "*) continue ;; esac
            seen="$seen$name "
            path=$libdir/$name
            [ -e "$path" ] || continue
            echo "$path"
            todo+=("$path")
        done
    done
}

figure_size() {
    say "size"
    local out=$RAW/size.tsv armhf=$ROOT/build/armhf/src/wait-online
    : >"$out"
    printf 'wait-online\tx86_64\t%s\t%s\n' "$(stripped_size strip "$WAIT_ONLINE")" \
        "$(library_sizes "$WAIT_ONLINE" wait-online)" >>"$out"
    if [ -x "$armhf" ] && command -v arm-linux-gnueabihf-strip >/dev/null; then
        printf 'wait-online\tarmhf\t%s\t%s\n' "$(stripped_size arm-linux-gnueabihf-strip "$armhf")" \
            "$(library_sizes "$armhf" wait-online-armhf /usr/lib/arm-linux-gnueabihf)" >>"$out"
    else
        printf 'wait-online\tarmhf\tnot built\t\n' >>"$out"
    fi
    printf 'networkd\tx86_64\t%s\t%s\n' "$(stripped_size strip "$SD_WAIT_ONLINE")" \
        "$(library_sizes "$SD_WAIT_ONLINE" networkd)" >>"$out"
    printf 'floor\tx86_64\t%s\t%s\n' "$(stripped_size strip "$TOOLS/nlfloor")" \
        "$(library_sizes "$TOOLS/nlfloor" floor)" >>"$out"
    printf 'floor-glib\tx86_64\t%s\t%s\n' "$(stripped_size strip "$TOOLS/nlfloor_glib")" \
        "$(library_sizes "$TOOLS/nlfloor_glib" floor-glib)" >>"$out"
    printf 'design\tx86_64\t%s\t%s\n' "$(stripped_size strip "$TOOLS/nlfloor_design")" \
        "$(library_sizes "$TOOLS/nlfloor_design" design)" >>"$out"
    # The loop itself is a script; what it runs is the shell, ip, grep, seq, sleep.
    local total=0 b
    for b in /bin/sh "$(command -v ip)" "$(command -v grep)" "$(command -v seq)" "$(command -v sleep)"; do
        total=$((total + $(stat -L -c %s "$b")))
    done
    printf 'poll\tx86_64\t%s\t%s\n' "$(stat -c %s "$BENCH/poll.sh")" "$total" >>"$out"
}
