// SPDX-License-Identifier: MIT
// What every call on a device handle does first, the reads the calls
// share, and the making of handles.
#include <cstring>

#include "sim_internal.h"

namespace netd_sim::detail {

DeviceCall begin_device_call(const char *call, net_device_t device)
{
    std::string label = journal_call(std::string(call) + "(" + journal_name(device) + ")");
    Item *item = usable_item(device, Kind::device, label);
    return {label, item};
}

bool check_out_parameter(const void *out, const std::string &label)
{
    if (out != nullptr)
        return true;
    add_violation("null out-parameter: " + label);
    return false;
}

int read_device_int(const char *call, net_device_t device, int32_t *out,
                    int32_t (*value)(const ModelDevice &))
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

const char *current_name(net_device_t device, const std::string &name)
{
    if (name == device->name)
        return device->name;
    // Renamed: a text of its own, kept with the handle's memory until
    // release, so that the texts handed out before stay valid.
    char *text = g_strdup(name.c_str());
    find_item(device)->blocks.push_back({text, strlen(text) + 1});
    device->name = text;
    return text;
}

net_device_t hand_out_device(ModelDevice *device, const std::string &label)
{
    auto item = std::make_unique<Item>();
    item->kind = Kind::device;
    item->device = device;
    item->device_name = device->device.name;
    auto *handle = g_new0(net_device, 1);
    char *name = g_strdup(device->device.name.c_str());
    handle->name = name;
    item->blocks = {{handle, sizeof *handle}, {name, strlen(name) + 1}};
    hand_out_item(std::move(item), handle, label);
    return handle;
}

} // namespace netd_sim::detail
