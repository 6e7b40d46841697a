// SPDX-License-Identifier: MIT
// The device calls of netd.h: the active-device array and each device's
// own values.
#include <cstdlib>
#include <cstring>

#include "netd/netd_values.h"
#include "sim_internal.h"

using namespace netd_sim::detail;
using netd_sim::Failure;

namespace {

// An integer read. An injected code 0 succeeds without storing anything.
int read_value(const char *call, net_device_t device, int32_t *out, int32_t (*value)(const ModelDevice &))
{
    DeviceCall c = begin_device_call(call, device);
    if (c.item == nullptr || !check_out_parameter(out, c.label))
        return REFUSED;
    int32_t v = value(*c.item->device);
    if (const Failure *f = injected_failure(call, c.item->device)) {
        if (f->leave_output)
            *out = v;
        return f->code;
    }
    *out = v;
    return 0;
}

} // namespace

extern "C" {

int net_device_get_name(net_device_t device, const char **name)
{
    DeviceCall c = begin_device_call("net_device_get_name", device);
    if (c.item == nullptr || !check_out_parameter(name, c.label))
        return REFUSED;
    const char *own = c.item->device->device.name_null ? nullptr : device->name;
    if (const Failure *f = injected_failure("net_device_get_name", c.item->device)) {
        if (f->code == 0)
            *name = nullptr;
        else if (f->leave_output)
            *name = own;
        return f->code;
    }
    *name = own;
    return 0;
}

int net_device_get_ifindex(net_device_t device, int32_t *ifindex)
{
    return read_value("net_device_get_ifindex", device, ifindex,
                      [](const ModelDevice &m) { return m.device.ifindex; });
}

int net_device_get_lowerstate(net_device_t device, int32_t *lowerstate)
{
    return read_value("net_device_get_lowerstate", device, lowerstate,
                      [](const ModelDevice &m) { return m.device.lowerstate; });
}

int net_device_is_zombified(net_device_t device, int32_t *zombified)
{
    return read_value("net_device_is_zombified", device, zombified,
                      [](const ModelDevice &m) { return m.removed ? NETD_ZOMBIFIED : m.device.zombified; });
}

int net_device_get_type(net_device_t device, int32_t *type)
{
    return read_value("net_device_get_type", device, type,
                      [](const ModelDevice &m) { return m.device.type; });
}

int net_device_get_part_of_bridge(net_device_t device, char **bridge)
{
    DeviceCall c = begin_device_call("net_device_get_part_of_bridge", device);
    if (c.item == nullptr || !check_out_parameter(bridge, c.label))
        return REFUSED;
    // malloc'd, as the interface promises: the caller frees it with free().
    const char *text = c.item->device->device.bridge.c_str();
    if (const Failure *f = injected_failure("net_device_get_part_of_bridge", c.item->device)) {
        if (f->code == 0)
            *bridge = nullptr;
        else if (f->leave_output)
            *bridge = strdup(text);
        return f->code;
    }
    *bridge = strdup(text);
    return 0;
}

void net_device_free(net_device_t device)
{
    std::string label = journal_call("net_device_free(" + journal_name(device) + ")");
    if (Item *item = releasable_item(device, {Kind::device}, label))
        mark_released(item, label);
}

int net_device_switching_get_active_devices(net_device_t **devices)
{
    std::string label = journal_call("net_device_switching_get_active_devices()");
    if (sim().closed)
        return NOT_CONNECTED;
    if (!check_out_parameter(devices, label))
        return REFUSED;
    if (const Failure *f = injected_failure("net_device_switching_get_active_devices", nullptr)) {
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
        if (m->device.active && !m->removed)
            active.push_back(m.get());
    }
    net_device_t *array = g_new0(net_device_t, active.size() + 1);
    for (size_t i = 0; i < active.size(); i++)
        array[i] = hand_out_device(active[i], label);
    *devices = array;
    return 0;
}

} // extern "C"
