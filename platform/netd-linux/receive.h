// SPDX-License-Identifier: MIT
// The receive path: the socket source that applies the kernel's messages to
// the service's mirror and has each change notified, and the resync that
// follows a receive-buffer overrun.
#pragma once

#include <glib.h>

#include <cstdint>

// Starts reading the socket from the default main context (net_init); a
// resync follows when resync is set (a first dump that was interrupted).
void receive_start(bool resync);
// Stops reading and drops a resync under way (net_deinit).
void receive_stop(void);

// A subscription to a link's IPv6 "enabled" event was made (ifindex), or one
// was cancelled (0): whether the IPv6 route group is needed is looked at again.
void receive_ipv6_watch_changed(int32_t ifindex);

// Links re-read after receive-buffer overruns since receive_start; for tests
// and the probe.
unsigned receive_overrun_count(void);
// Whether the IPv6 route group is joined now; for tests.
bool receive_route_group_joined(void);

// The receive path's delays: a resync that was interrupted is done again
// after resync_retry_ms, doubled up to resync_retry_max_ms while the kernel
// keeps changing; one whose replies stop for a whole reply_timeout_ms (so
// for 1 to 2 of them) is dropped and asked again.
struct ReceiveDelays {
    guint resync_retry_ms;
    guint resync_retry_max_ms;
    guint reply_timeout_ms;
};
// For tests (null: the defaults, 100, 1600 and 1000 ms); before net_init.
void receive_set_delays(const ReceiveDelays *delays);
