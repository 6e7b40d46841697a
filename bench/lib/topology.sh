# SPDX-License-Identifier: MIT
# The namespaces the bench measures in, and systemd-networkd inside two of them.
#
#   NS_X   wo0, one end of a veth whose other end wo1 is in NS_XP; wait-online,
#          the polling loop and the floor run here
#   NS_SD  the same veth pair (peer in NS_SDP), managed by systemd-networkd
#   NS_S   COUNT ifb links wod0.. for the scale figure
#   NS_SDS the same links, managed by a second systemd-networkd
#   NS_L   the RTNL load's links, made and deleted by nlchurn
#
# The kernel here may lack the dummy driver, so ifb links stand in for
# dummies: software links that have carrier as soon as they are up.
# Addresses come from 198.51.100.0/24 only; IPv6 is off in every namespace,
# so that no router solicitation or DAD wakes anyone during a figure.

ADDR=198.51.100.2
LINK_KIND=ifb

make_netns() {
    local ns=$1
    ip netns add "$ns" || die "cannot create network namespace $ns"
    register_netns "$ns"
    ip -n "$ns" link set lo up
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
}

# make_veth NS PEER_NS: wo0 in NS, wo1 in PEER_NS and up.
make_veth() {
    ip -n "$1" link add wo0 type veth peer name wo1 netns "$2" || die "cannot create a veth pair"
    ip -n "$2" link set wo1 up
}

has_carrier() { ip -n "$1" -o link show dev "$2" | grep -q LOWER_UP; }
has_addr() { ip -n "$1" -4 -o addr show dev "$2" | grep -q inet; }
no_addr() { ! has_addr "$@"; }
global_addrs() { ip -n "$1" -4 -o addr show scope global | wc -l; }

make_topology() {
    NS_X=wob-$$-x NS_XP=wob-$$-xp NS_SD=wob-$$-sd NS_SDP=wob-$$-sdp NS_S=wob-$$-s NS_SDS=wob-$$-sds
    NS_L=wob-$$-l
    local ns
    for ns in "$NS_X" "$NS_XP" "$NS_SD" "$NS_SDP" "$NS_S" "$NS_SDS" "$NS_L"; do
        make_netns "$ns"
    done
    make_veth "$NS_X" "$NS_XP"
    make_veth "$NS_SD" "$NS_SDP"
    ip -n "$NS_X" link set wo0 up
    wait_for 5 "carrier on wo0" has_carrier "$NS_X" wo0
}

# start_networkd NS FILE.network: sets NETWORKD_PID to systemd-networkd's,
# which runs in NS and a private mount namespace until the bench ends.
start_networkd() {
    local ns=$1 file=$2 log=$WORK/networkd-$1.log
    ip netns exec "$ns" unshare -m --propagation private \
        "$BENCH/networkd/start.sh" "$file" >"$log" 2>&1 &
    local pid=$!
    register_pid "$pid"
    # ip, unshare and the script each exec the next: the pid ends as networkd's.
    local tries=500
    until [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd-network ] &&
        [ -d "/proc/$pid/root/run/systemd/netif/links" ]; do
        tries=$((tries - 1))
        if [ "$tries" -le 0 ] || ! kill -0 "$pid" 2>/dev/null; then
            cat "$log" >&2
            die "systemd-networkd did not start in $ns"
        fi
        sleep 0.01
    done
    NETWORKD_PID=$pid
}

# Counts networkd's links in the given online state; read through its root.
networkd_links_in() {
    local pid=$1 state=$2
    grep -l "^ONLINE_STATE=$state\$" "/proc/$pid/root/run/systemd/netif/links/"* 2>/dev/null | wc -l
}

networkd_offline() { [ "$(networkd_links_in "$1" online)" -eq 0 ] && no_addr "$2" wo0; }
networkd_online() { [ "$(networkd_links_in "$1" online)" -ge 1 ] && has_addr "$2" wo0; }

# The veth managed by networkd loses its carrier; networkd drops the address
# and writes the link offline, which takes the kernel's link watch up to a
# second to report.
networkd_veth_offline() {
    wait_quiet "$ND_VETH"
    ip -n "$NS_SDP" link set wo1 down
    wait_for 5 "networkd to take wo0 offline" networkd_offline "$ND_VETH" "$NS_SD"
    wait_quiet "$ND_VETH"
}

networkd_veth_online() {
    ip -n "$NS_SDP" link set wo1 up
    wait_for 5 "networkd to configure wo0" networkd_online "$ND_VETH" "$NS_SD"
    wait_quiet "$ND_VETH"
}

# make_links NS FROM TO: adds wodFROM .. wod<TO-1>, down, no address.
make_links() {
    local ns=$1 from=$2 to=$3 i
    for ((i = from; i < to; i++)); do
        echo "link add wod$i type $LINK_KIND"
    done >"$WORK/links.batch"
    ip -n "$ns" -batch "$WORK/links.batch" || die "cannot create $LINK_KIND links wod$from..wod$((to - 1))"
}

burst() { ip netns exec "$1" "$TOOLS/nlburst" "${@:2}" >/dev/null || die "nlburst ${*:2} failed in $1"; }

all_addrs() { [ "$(global_addrs "$1")" -ge "$2" ]; }
no_addrs() { [ "$(global_addrs "$1")" -eq 0 ]; }
networkd_all_online() { [ "$(networkd_links_in "$1" online)" -ge "$3" ] && all_addrs "$2" "$3"; }
networkd_none_online() { [ "$(networkd_links_in "$1" online)" -eq 0 ] && no_addrs "$2"; }
