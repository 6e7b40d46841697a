// SPDX-License-Identifier: MIT
// What a link is to the service's callers: a port of a bond or team, a member
// of a bridge, a switch port; whether the kernel has IPv6 on it.
#pragma once

#include <cstdint>

#include "mirror.h"

// A port of a bond or a team: its master carries the addresses, and Linux
// gives the port no IPv6 at all.
bool link_is_aggregate_port(const LinkInfo &link);

// The bridge the link is a member of: its master when that is a bridge or an
// openvswitch datapath; null otherwise.
const LinkRecord *link_bridge(const Mirror &mirror, const LinkInfo &link);

// NETD_DEVICE_TYPE_SWITCH_PORT for a DSA user port, else NETD_DEVICE_TYPE_ETHERNET.
int32_t link_type(const LinkInfo &link);

// Whether the kernel has IPv6 on the link (disable_ipv6 0): as its link
// messages gave it, else read from /proc: *enabled NETD_ENABLED or
// NETD_DISABLED. 0, or a negative errno when /proc cannot be read: a failed read is never "disabled".
int link_ipv6_enabled(const LinkInfo &link, int32_t *enabled);
// The read of /proc/sys/net/ipv6/conf/<name>/disable_ipv6 alone.
int link_ipv6_enabled_from_proc(const char *name, int32_t *enabled);
