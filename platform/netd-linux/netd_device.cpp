// SPDX-License-Identifier: MIT
// The device calls of netd.h: the active devices and each handle's link values.
#include <glib.h>
#include <linux/if.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "device.h"
#include "link_roles.h"
#include "netd/netd.h"
#include "netd/netd_values.h"
#include "service.h"

namespace {

// A value of the handle's link, which is null once the kernel has deleted it.
template <typename Value> int read_link(net_device_t device, int32_t *out, Value value)
{
    if (int err = device_check(device, out); err != 0)
        return err;
    *out = value(device_link(device));
    return 0;
}

} // namespace

int net_device_get_name(net_device_t device, const char **name)
{
    if (int err = device_check(device, name); err != 0)
        return err;
    // A renamed link reports its new name; the texts handed out before stay
    // valid until the handle is released.
    auto *latest = static_cast<const char *>(g_ptr_array_index(device->names, device->names->len - 1));
    const LinkRecord *link = device_link(device);
    if (link != nullptr && link->info.name != latest)
        g_ptr_array_add(device->names, g_strdup(link->info.name.c_str()));
    *name = static_cast<const char *>(g_ptr_array_index(device->names, device->names->len - 1));
    return 0;
}

int net_device_get_ifindex(net_device_t device, int32_t *ifindex)
{
    if (int err = device_check(device, ifindex); err != 0)
        return err;
    *ifindex = device_ifindex_in(service_mirror(), device);
    return 0;
}

int net_device_get_lowerstate(net_device_t device, int32_t *lowerstate)
{
    // A deleted link has no carrier.
    return read_link(device, lowerstate, [](const LinkRecord *link) {
        return link != nullptr && (link->info.flags & IFF_LOWER_UP) ? NETD_LOWER_STATE_UP
                                                                    : NETD_LOWER_STATE_DOWN;
    });
}

int net_device_is_zombified(net_device_t device, int32_t *zombified)
{
    return read_link(device, zombified, [](const LinkRecord *link) {
        return link == nullptr ? NETD_ZOMBIFIED : NETD_NOT_ZOMBIFIED;
    });
}

int net_device_get_type(net_device_t device, int32_t *type)
{
    return read_link(device, type, [](const LinkRecord *link) {
        return link != nullptr ? link_type(link->info) : int32_t{NETD_DEVICE_TYPE_ETHERNET};
    });
}

int net_device_get_part_of_bridge(net_device_t device, char **bridge)
{
    if (int err = device_check(device, bridge); err != 0)
        return err;
    const LinkRecord *link = device_link(device);
    const LinkRecord *master = link != nullptr ? link_bridge(service_mirror(), link->info) : nullptr;
    // Released by the caller with libc's free().
    *bridge = strdup(master != nullptr ? master->info.name.c_str() : "");
    return *bridge != nullptr ? 0 : -ENOMEM;
}

void net_device_free(net_device_t device)
{
    device_unref(device);
}

int net_device_switching_get_active_devices(net_device_t **devices)
{
    if (!service_running())
        return -ENOTCONN;
    if (devices == nullptr)
        return -EINVAL;
    GPtrArray *out = g_ptr_array_new();
    for (const auto &[ifindex, link] : service_mirror().links) {
        if (service_link_is_active(link))
            g_ptr_array_add(out, device_new(link));
    }
    g_ptr_array_add(out, nullptr);
    *devices = reinterpret_cast<net_device_t *>(g_ptr_array_free(out, FALSE));
    return 0;
}
