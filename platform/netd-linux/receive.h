// SPDX-License-Identifier: MIT
// The receive path: the socket source that applies the kernel's messages to
// the service's mirror and has each change notified, and the resync that
// follows a receive-buffer overrun.
#pragma once

// Starts reading the socket from the default main context (net_init); a
// resync follows when resync is set (a first dump that was interrupted).
void receive_start(bool resync);
// Stops reading and drops a resync under way (net_deinit).
void receive_stop(void);

// Links re-read after receive-buffer overruns since receive_start; for tests
// and the probe.
unsigned receive_overrun_count(void);
