// SPDX-License-Identifier: MIT
// Device handles. A handle names its link by ifindex, and the serial tells a
// deleted link from a new one. The record found is kept for the next read
// while the mirror's epoch says no record has been freed since: the reads of
// a burst, every handle read for every change, then cost no lookup.
#include "device.h"

#include <cerrno>

#include "service.h"

int device_check(net_device_t device, const void *out)
{
    if (!service_running())
        return -ENOTCONN;
    if (device == nullptr || out == nullptr)
        return -EINVAL;
    return 0;
}

net_device_t device_new(const LinkRecord &link)
{
    auto *device = g_new0(net_device, 1);
    device->refs = 1;
    device->ifindex = link.info.ifindex;
    device->serial = link.serial;
    device->names = g_ptr_array_new_with_free_func(g_free);
    g_ptr_array_add(device->names, g_strdup(link.info.name.c_str()));
    return device;
}

net_device_t device_ref(net_device_t device)
{
    device->refs++;
    return device;
}

void device_unref(net_device_t device)
{
    if (device == nullptr || --device->refs > 0)
        return;
    g_ptr_array_unref(device->names);
    g_free(device);
}

const LinkRecord *device_link(net_device_t device)
{
    return device_link_in(service_mirror(), device);
}

const LinkRecord *device_link_in(const Mirror &mirror, net_device_t device)
{
    if (device->link_epoch == mirror.epoch.value)
        return device->link;
    const LinkRecord *link = mirror_link(mirror, device->ifindex);
    if (link == nullptr || link->serial != device->serial)
        return nullptr; // zombified, looked up again at each read: a new record never has its serial
    device->link = link;
    device->link_epoch = mirror.epoch.value;
    return link;
}

int32_t device_ifindex_in(const Mirror &mirror, net_device_t device)
{
    return device_link_in(mirror, device) != nullptr ? device->ifindex : 0;
}
