// SPDX-License-Identifier: MIT
// The online tracker's lifecycle, as main sees it.
#pragma once

// Subscribes to the active-device set and runs the first reconciliation;
// done is called whenever an evaluation finds the network online.
// Returns 1 when tracking has started, 0 otherwise.
int online_tracker_start(void (*done)(void));

// Releases every record and the active-device subscription. Safe to call
// any number of times, also without a start.
void online_tracker_stop(void);
