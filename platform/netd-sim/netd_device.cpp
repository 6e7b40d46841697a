// SPDX-License-Identifier: MIT
// The device calls of netd.h: the active-device array and each device's
// own values.
#include <cstdlib>
#include <cstring>

#include "netd/netd_values.h"
#include "sim_internal.h"

using namespace netd_sim::detail;
using netd_sim::Device;
using netd_sim::Failure;

extern "C" {

// The text belongs to the handle and lives until its release, unlike the bridge name below, which
// the caller frees. Reading twice without a rename gives the same pointer; after a rename,
// current_name makes a new text. With name_null set the name reported is null.
int net_device_get_name(net_device_t device, const char **name)
{
    return read_device_output("net_device_get_name", device, name,
                              [device](ModelDevice *m, const std::string &) -> const char * {
                                  return m->device.name_null ? nullptr : current_name(device, m->device.name);
                              });
}

int net_device_get_ifindex(net_device_t device, int32_t *ifindex)
{
    // No live device has index 0: a new one may take a removed one's index.
    return read_device_int("net_device_get_ifindex", device, ifindex,
                           [](const ModelDevice &m) { return m.removed ? 0 : m.device.ifindex; });
}

int net_device_get_lowerstate(net_device_t device, int32_t *lowerstate)
{
    return read_device_int("net_device_get_lowerstate", device, lowerstate, model_field<&Device::lowerstate>);
}

int net_device_is_zombified(net_device_t device, int32_t *zombified)
{
    // remove_device sets removed and leaves the stored fields alone, so the zombified state has to
    // be derived here, as reported() does for the notifications.
    return read_device_int("net_device_is_zombified", device, zombified, [](const ModelDevice &m) {
        return m.removed ? int32_t{NETD_ZOMBIFIED} : m.device.zombified;
    });
}

int net_device_get_type(net_device_t device, int32_t *type)
{
    return read_device_int("net_device_get_type", device, type, model_field<&Device::type>);
}

int net_device_get_part_of_bridge(net_device_t device, char **bridge)
{
    // malloc'd, as the interface promises: the caller frees it with free().
    return read_device_output(
        "net_device_get_part_of_bridge", device, bridge,
        [](ModelDevice *m, const std::string &) { return strdup(m->device.bridge.c_str()); });
}

// The release is journalled before it is checked, and the handle is marked released only if
// releasable_item returns its item.
void net_device_free(net_device_t device)
{
    std::string label = journal_call("net_device_free(" + journal_name(device) + ")");
    if (Item *item = releasable_item(device, {Kind::device}, label))
        mark_released(item, label);
}

// Takes no handle and so does its own checks instead of begin_device_call. A closed simulation
// answers NOT_CONNECTED before the out-parameter is looked at.
int net_device_switching_get_active_devices(net_device_t **devices)
{
    std::string label = journal_call("net_device_switching_get_active_devices()");
    if (sim().closed)
        return NOT_CONNECTED;
    if (!check_out_parameter(devices, label))
        return REFUSED;
    if (const Failure *f = injected_failure("net_device_switching_get_active_devices", nullptr)) {
        // An injected code of 0 means success with a null array, which differs from the ordinary
        // empty answer: an array holding just the terminator.
        if (f->code == 0) {
            *devices = nullptr;
            return 0;
        }
        // Only the terminator: the caller releases the storage alone.
        if (f->leave_output)
            *devices = g_new0(net_device_t, 1);
        return f->code;
    }
    std::vector<ModelDevice *> active;
    for (auto &m : sim().devices) {
        // A removed device keeps its stored active flag, so both must be tested.
        if (!m->device.active || m->removed)
            continue;
        // A device listed twice gets two separate handles, each released on its own.
        active.push_back(m.get());
        if (m->device.listed_twice)
            active.push_back(m.get());
    }
    // Sized after the list is collected: three active devices, one listed twice, give four handles
    // and five slots, the last null. Handles are new on each call. The array itself is not
    // registered as an item, so net_device_free covers the handles but not this storage.
    net_device_t *array = g_new0(net_device_t, active.size() + 1);
    for (size_t i = 0; i < active.size(); i++)
        array[i] = hand_out_device(active[i], label);
    *devices = array;
    return 0;
}

} // extern "C"
