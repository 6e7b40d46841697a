// SPDX-License-Identifier: MIT
// The tracker's lifecycle: the active-device subscription and the release of
// every record.
#include "tracker/tracker.h"

#include "log/log.h"
#include "netd/netd_values.h"
#include "tracker/device_record.h"
#include "tracker/evaluation.h"
#include "tracker/reconciliation.h"

namespace {

// Null means no subscription is held; online_tracker_stop relies on this.
net_subscription_t active_devices_sub = nullptr;

} // namespace

int online_tracker_start(void (*done)(void))
{
    if (done == nullptr) {
        log_msg(LOG_ERROR, nullptr, "Need to pass done callback!");
        // Stop works on shared state, so a null callback also ends tracking that is already
        // running.
        online_tracker_stop();
        return 0;
    }
    // Stored before the first reconciliation, since the evaluation that follows needs it.
    done_callback = done;

    int err = net_device_switching_subscribe_to_event(NETD_EVENT_NONE, on_active_devices_changed, nullptr,
                                                      &active_devices_sub);
    if (err != 0) {
        log_msg(LOG_ERROR, nullptr, "Could not subscribe to active device event (%i)", err);
        online_tracker_stop();
        return 0;
    }

    // The first reconciliation runs now; its evaluation once the loop runs.
    on_active_devices_changed(0, nullptr);
    return 1;
}

void online_tracker_stop(void)
{
    // Frees the records only; the list nodes stay intact, so l->next is still readable until
    // g_list_free.
    for (GList *l = tracked_devices; l != nullptr; l = l->next)
        device_record_free(static_cast<DeviceRecord *>(l->data));
    g_list_free(tracked_devices);
    // Clearing the head makes a second stop find an empty list instead of freed nodes.
    tracked_devices = nullptr;

    if (active_devices_sub != nullptr) {
        net_device_switching_event_unsubscribe(active_devices_sub);
        active_devices_sub = nullptr;
    }
}
