// SPDX-License-Identifier: MIT
// A record's event handlers: they keep its verdicts current and schedule an
// evaluation when a device has just become ready on both families.
#include "tracker/record_events.h"

#include "log/log.h"
#include "readiness/readiness.h"
#include "tracker/evaluation.h"

namespace {

// Recomputes the IPv4 verdict from the device and queues an evaluation only on a step from 0 to 1
// while IPv6 is already 1. With IPv6 at 1, a move from 0 to 1 queues one; a repeat event that
// finds 1 again queues nothing.
void refresh_ipv4(DeviceRecord *record)
{
    // Read before the next line overwrites it, as the step can't be detected afterwards.
    uint8_t old_verdict = record->ipv4_online;
    record->ipv4_online = static_cast<uint8_t>(ipv4_is_online(record->device));
    if (record->ipv4_online != 1 || old_verdict != 0)
        return;
    if (record->ipv6_online != 1)
        return;
    log_msg(LOG_DEBUG, record->device, "is now online (IPv4 went online)");
    // Runs later from the main loop, not inside this handler, and carries no pointer to the
    // record.
    g_idle_add(evaluate_online, nullptr);
}

void refresh_ipv6(DeviceRecord *record)
{
    uint8_t old_verdict = record->ipv6_online;
    record->ipv6_online = static_cast<uint8_t>(ipv6_is_online(record->device));
    // An unchanged verdict ends here, so a burst of events for one state queues at most one
    // evaluation.
    if (record->ipv6_online == old_verdict)
        return;
    if (record->ipv6_online != 1 || record->ipv4_online != 1)
        return;
    log_msg(LOG_DEBUG, record->device, "is now online (IPv6 went online)");
    g_idle_add(evaluate_online, nullptr);
}

} // namespace

// The record itself is the user data, so it must outlive the subscription.
int subscribe_ipv4_event(DeviceRecord *record, int event_id)
{
    net_subscription_t subscription = nullptr;
    int err = net_device_ipv4_event_subscribe(record->device, event_id, on_ipv4_event, record, &subscription);
    if (err != 0) {
        log_msg(LOG_ERROR, record->device, "Could not subscribe to IPv4 event %i (%i)", event_id, err);
        return 0;
    }
    // g_list_append returns the head, which is new when the list was empty, so the result must be
    // stored back.
    record->ipv4_event_subs = g_list_append(record->ipv4_event_subs, subscription);
    return 1;
}

int subscribe_ipv6_event(DeviceRecord *record, int event_id)
{
    net_subscription_t subscription = nullptr;
    int err = net_device_ipv6_event_subscribe(record->device, event_id, on_ipv6_event, record, &subscription);
    if (err != 0) {
        log_msg(LOG_ERROR, record->device, "Could not subscribe to IPv6 event %i (%i)", event_id, err);
        return 0;
    }
    record->ipv6_event_subs = g_list_append(record->ipv6_event_subs, subscription);
    return 1;
}

// The evaluation reads the lower state and the zombified value itself.
void on_device_event(int status, void *)
{
    // A failed notification is dropped, and the record isn't needed because the evaluation takes
    // no argument.
    if (status == 0)
        g_idle_add(evaluate_online, nullptr);
}

void on_ipv4_address_event(net_device_t, int status, void *user_data)
{
    if (status != 0)
        return;
    refresh_ipv4(static_cast<DeviceRecord *>(user_data));
}

void on_ipv6_address_event(net_device_t, int status, void *user_data)
{
    if (status != 0)
        return;
    refresh_ipv6(static_cast<DeviceRecord *>(user_data));
}

// Whichever setting changed, the whole verdict is recomputed, so the event id is not needed.
void on_ipv4_event(int, void *user_data)
{
    refresh_ipv4(static_cast<DeviceRecord *>(user_data));
}

void on_ipv6_event(int, void *user_data)
{
    refresh_ipv6(static_cast<DeviceRecord *>(user_data));
}
