// SPDX-License-Identifier: MIT
// The online verdict over every tracked device.
#pragma once

#include <glib.h>

// Called whenever an evaluation finds the network online; set by
// online_tracker_start.
extern void (*done_callback)(void);

// Idle callback: online when at least one tracked device is up and not
// zombified and every such device is ready on both families. Runs once per
// scheduling: g_idle_add(evaluate_online, nullptr).
gboolean evaluate_online(gpointer user_data);
