// SPDX-License-Identifier: MIT
// Keeping tracked_devices in step with the service's active devices.
#pragma once

// Callback of the active-device notification: only status 0 reconciles.
// The second argument is not examined.
void on_active_devices_changed(int status, void *user_data);
