// SPDX-License-Identifier: MIT
// Active-device reconciliation.
#include "tracker/reconciliation.h"

#include <cstdlib>

#include "log/log.h"
#include "netd/netd_values.h"
#include "readiness/readiness.h"
#include "tracker/device_record.h"
#include "tracker/evaluation.h"
#include "tracker/record_events.h"

namespace {

// The steps of a new record's subscription chain, in order. Each subscribes
// one handler of the record for one event and is true when it succeeded.
bool subscribe_device_event(DeviceRecord *r, int event)
{
    // The service keeps the record as user data, so the record must stay at its address until
    // device_record_free has cancelled the subscription.
    return net_device_event_subscribe(r->device, event, on_device_event, r, &r->device_event_sub) == 0;
}

bool subscribe_ipv4_addresses(DeviceRecord *r, int event)
{
    return net_device_ipv4_event_address_subscribe(r->device, event, on_ipv4_address_event, r,
                                                   &r->ipv4_address_sub) == 0;
}

bool subscribe_ipv6_addresses(DeviceRecord *r, int event)
{
    return net_device_ipv6_event_address_subscribe(r->device, event, on_ipv6_address_event, r,
                                                   &r->ipv6_address_sub) == 0;
}

// Turns the helper's 1 for success into the chain's true; the service calls above report success
// as 0 instead.
bool subscribe_ipv4(DeviceRecord *r, int event_id)
{
    return subscribe_ipv4_event(r, event_id) == 1;
}

bool subscribe_ipv6(DeviceRecord *r, int event_id)
{
    return subscribe_ipv6_event(r, event_id) == 1;
}

// One row of the chain: the step, the event it is given, and the text logged if it fails.
struct ChainStep {
    const char *failure_message;
    bool (*subscribe)(DeviceRecord *record, int event);
    int event;
};

// add_device walks the rows from the top and stops at the first failure, so a failed attempt logs
// one of these texts and leaves the later subscriptions unset.
const ChainStep subscription_chain[] = {
    {"Could not subscribe to device lower state event", subscribe_device_event, NETD_EVENT_NONE},
    {"Could not subscribe to IPv4 addr event", subscribe_ipv4_addresses, NETD_EVENT_NONE},
    {"Could not subscribe to IPv4 enabled event", subscribe_ipv4, NETD_IPV4_EVENT_ENABLED},
    {"Could not subscribe to IPv4 link-local mode event", subscribe_ipv4, NETD_IPV4_EVENT_LINK_LOCAL_MODE},
    {"Could not subscribe to IPv4 address config mode event", subscribe_ipv4, NETD_IPV4_EVENT_CONFIG_MODE},
    {"Could not subscribe to IPv4 static addr configs event", subscribe_ipv4, NETD_IPV4_EVENT_STATIC_CONFIGS},
    {"Could not subscribe to IPv6 addr event", subscribe_ipv6_addresses, NETD_EVENT_NONE},
    {"Could not subscribe to IPv6 enabled event", subscribe_ipv6, NETD_IPV6_EVENT_ENABLED},
    {"Could not subscribe to IPv6 address config mode event", subscribe_ipv6, NETD_IPV6_EVENT_CONFIG_MODE},
    {"Could not subscribe to IPv6 static addr configs event", subscribe_ipv6, NETD_IPV6_EVENT_STATIC_CONFIGS},
    {"Could not subscribe to IPv6 RA config mode event", subscribe_ipv6, NETD_IPV6_EVENT_RA_MODE},
};

// The array must not be NULL, as its first entry is read at once; an empty one makes each record
// inactive.
bool is_active(DeviceRecord *record, net_device_t *devices)
{
    for (net_device_t *device = devices; *device != nullptr; device++) {
        if (devices_are_same(record->device, *device))
            return true;
    }
    return false;
}

// Records are judged against the whole array before any is released.
void remove_stale_records(net_device_t *devices)
{
    // Stale records are gathered first because g_list_remove frees the link it takes out, and the
    // walk over tracked_devices still needs that link for its next step. This list borrows the
    // records.
    GList *stale = nullptr;
    for (GList *l = tracked_devices; l != nullptr; l = l->next) {
        auto *record = static_cast<DeviceRecord *>(l->data);
        if (!is_active(record, devices))
            stale = g_list_append(stale, record);
    }
    for (GList *l = stale; l != nullptr; l = l->next) {
        // Taken out of the list before it is freed, so tracked_devices does not point at a
        // released record.
        tracked_devices = g_list_remove(tracked_devices, l->data);
        device_record_free(static_cast<DeviceRecord *>(l->data));
    }
    g_list_free(stale);
}

// Since add_device appends each new record at once, this also finds devices added earlier in the
// same pass.
bool is_tracked(net_device_t device)
{
    for (GList *l = tracked_devices; l != nullptr; l = l->next) {
        if (devices_are_same(static_cast<DeviceRecord *>(l->data)->device, device))
            return true;
    }
    return false;
}

// Takes ownership of device: it ends in a new tracked record or is released.
void add_device(net_device_t device, int position)
{
    // Asked anew on each pass, so a port taken out of its bridge can be picked up at the next
    // active-set change. The text comes from malloc, hence free() and not g_free(); NULL is fine
    // for it.
    char *bridge = nullptr;
    int err = net_device_get_part_of_bridge(device, &bridge);
    if (err != 0) {
        log_msg(LOG_WARNING, device, "Could not get bridge info for device, skipping");
        free(bridge);
        net_device_free(device);
        return;
    }
    if (bridge != nullptr && bridge[0] != '\0') {
        log_msg(LOG_DEBUG, device, "Device is a part of a brigde, skip it");
        free(bridge);
        net_device_free(device);
        return;
    }
    free(bridge);

    int32_t type = 0;
    err = net_device_get_type(device, &type);
    if (err != 0) {
        log_msg(LOG_WARNING, device, "Could get type for device, skipping");
        net_device_free(device);
        return;
    }
    if (type == NETD_DEVICE_TYPE_SWITCH_PORT) {
        log_msg(LOG_DEBUG, device, "Device is a switchport, skip it");
        net_device_free(device);
        return;
    }

    // A device tracked already keeps its record; this fresh handle goes.
    if (is_tracked(device)) {
        net_device_free(device);
        return;
    }

    // Zeroed memory matters: device_record_free takes NULL fields as subscriptions never made.
    // From the next line on the record owns the handle, so the failure path frees the record and
    // not the device separately.
    auto *record = static_cast<DeviceRecord *>(g_malloc0(sizeof(DeviceRecord)));
    record->device = device;
    for (const ChainStep &step : subscription_chain) {
        if (!step.subscribe(record, step.event)) {
            // Both messages are logged before the record goes, because releasing it also releases
            // the device handle they name.
            log_msg(LOG_ERROR, device, "%s", step.failure_message);
            log_msg(LOG_ERROR, device, "Could not subscribe to device: %d", position);
            device_record_free(record);
            return;
        }
    }
    // Readiness is read after subscribing, so a change that comes after the read is notified
    // rather than missed. The record joins the list last, so an evaluation meets it only once it
    // is fully subscribed and judged.
    record->ipv4_online = static_cast<uint8_t>(ipv4_is_online(device));
    record->ipv6_online = static_cast<uint8_t>(ipv6_is_online(device));
    tracked_devices = g_list_append(tracked_devices, record);
}

} // namespace

void on_active_devices_changed(int status, void *)
{
    if (status != 0)
        return;

    // Stays NULL if a failed read stores nothing, which g_free accepts.
    net_device_t *devices = nullptr;
    int err = net_device_switching_get_active_devices(&devices);
    if (err != 0) {
        log_msg(LOG_ERROR, nullptr, "Could not read active_devices (%i)", err);
        g_free(devices);
        return;
    }

    // A successful read that hands out no array means no active device.
    net_device_t no_devices[] = {nullptr};
    net_device_t *active = devices != nullptr ? devices : no_devices;

    // Suppose indexes 2 and 3 are tracked and the array now holds 3 and 4. The record of 2 is
    // released here; below, 3 keeps its record and its fresh handle is freed, and 4 gets a new
    // record if it is neither a bridge member nor a switch port.
    remove_stale_records(active);
    // Counts array entries, skipped ones included, and serves just the subscription failure
    // message.
    int position = 0;
    for (net_device_t *device = active; *device != nullptr; device++, position++)
        add_device(*device, position);

    // Scheduled even when no record came or went. The verdict is then reached from the main loop,
    // after this handler has finished with the list.
    g_idle_add(evaluate_online, nullptr);
    // Releases the array storage alone, because add_device has already taken over each handle in
    // it.
    g_free(devices);
}
