// SPDX-License-Identifier: MIT
// Releasing a device record, and comparing two device handles.
#include "tracker/device_record.h"

#include "log/log.h"

GList *tracked_devices = nullptr;

namespace {

// Gives the unsubscribe call the gpointer signature that g_list_free_full expects. IPv4 and IPv6
// need one each because the service cancels them through different calls.
void cancel_ipv4_event(gpointer subscription)
{
    net_device_ipv4_event_unsubscribe(static_cast<net_subscription_t>(subscription));
}

void cancel_ipv6_event(gpointer subscription)
{
    net_device_ipv6_event_unsubscribe(static_cast<net_subscription_t>(subscription));
}

} // namespace

// Cancelling comes before any release because the subscriptions were made with this record as user
// data: a handler run after g_free would use freed memory. The service delivers nothing for a
// cancelled subscription.
void device_record_free(DeviceRecord *record)
{
    // Handles that a chain stopped early never set stay 0 and are passed over.
    if (record->ipv4_address_sub != nullptr) {
        net_device_ipv4_event_address_unsubscribe(record->ipv4_address_sub);
        record->ipv4_address_sub = nullptr;
    }
    if (record->ipv6_address_sub != nullptr) {
        net_device_ipv6_event_address_unsubscribe(record->ipv6_address_sub);
        record->ipv6_address_sub = nullptr;
    }
    if (record->device_event_sub != nullptr) {
        net_device_event_unsubscribe(record->device_event_sub);
        record->device_event_sub = nullptr;
    }
    g_list_free_full(record->ipv4_event_subs, cancel_ipv4_event);
    record->ipv4_event_subs = nullptr;
    g_list_free_full(record->ipv6_event_subs, cancel_ipv6_event);
    record->ipv6_event_subs = nullptr;
    net_device_free(record->device);
    record->device = nullptr;
    g_free(record);
}

// Compares interface indexes, not pointers, because each active-set read hands out fresh handles,
// so one device appears under several. A deleted device's handle answers 0 or fails, and so
// matches no live device. A failed read counts as different.
int devices_are_same(net_device_t a, net_device_t b)
{
    int32_t ifindex_a = 0;
    int32_t ifindex_b = 0;

    int err = net_device_get_ifindex(a, &ifindex_a);
    if (err != 0) {
        log_msg(LOG_ERROR, a, "Failed to get device ifindex (%i)!", err);
        return 0;
    }
    err = net_device_get_ifindex(b, &ifindex_b);
    if (err != 0) {
        log_msg(LOG_ERROR, b, "Failed to get device ifindex (%i)!", err);
        return 0;
    }
    return ifindex_a == ifindex_b ? 1 : 0;
}
