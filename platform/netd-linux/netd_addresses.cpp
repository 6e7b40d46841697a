// SPDX-License-Identifier: MIT
// The IPv4 and IPv6 calls of netd.h: settings from the configuration,
// addresses from the mirror, and the arrays that carry them.
#include <glib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "address_origin.h"
#include "device.h"
#include "netd/netd.h"
#include "service.h"

namespace {

int check(net_device_t device, const void *out)
{
    if (!service_running())
        return -ENOTCONN;
    if (device == nullptr || out == nullptr)
        return -EINVAL;
    return 0;
}

const InterfaceConfig &config_of(net_device_t device)
{
    const LinkRecord *link = device_link(device);
    const char *name =
        link != nullptr ? link->info.name.c_str()
                        : static_cast<const char *>(g_ptr_array_index(device->names, device->names->len - 1));
    return service_config_for(name);
}

// The seconds left of a lifetime read some time ago.
uint32_t remaining_lifetime(const AddressRecord &record)
{
    if (record.info.valid_lifetime == LIFETIME_FOREVER)
        return LIFETIME_FOREVER;
    int64_t elapsed = (g_get_monotonic_time() - record.received_us) / G_USEC_PER_SEC;
    return elapsed >= record.info.valid_lifetime
               ? 0
               : record.info.valid_lifetime - static_cast<uint32_t>(elapsed);
}

// The kernel's own switch: /proc/sys/net/ipv6/conf/<link>/disable_ipv6. The one
// value not in the mirror: rtnetlink sends no message when it changes (only
// the addresses that follow from it).
bool kernel_has_ipv6(const LinkRecord &link)
{
    std::string path = "/proc/sys/net/ipv6/conf/" + link.info.name + "/disable_ipv6";
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
        return false;
    return g_ascii_strtoll(text, nullptr, 10) == 0;
}

} // namespace

int net_device_ipv4_is_enabled(net_device_t device, int32_t *enabled)
{
    if (int err = check(device, enabled); err != 0)
        return err;
    *enabled = config_of(device).ipv4 != Ipv4Mode::DISABLED;
    return 0;
}

int net_device_ipv4_get_link_local_mode(net_device_t device, int32_t *mode)
{
    if (int err = check(device, mode); err != 0)
        return err;
    *mode = config_of(device).ipv4_link_local ? 1 : 0;
    return 0;
}

int net_device_ipv4_get_address_configuration_mode(net_device_t device, int32_t *mode)
{
    if (int err = check(device, mode); err != 0)
        return err;
    *mode = config_of(device).ipv4 == Ipv4Mode::DHCP ? 1 : 0;
    return 0;
}

int net_device_ipv4_get_addresses(net_device_t device, net_ipv4_address_t ***addresses)
{
    if (int err = check(device, addresses); err != 0)
        return err;
    std::vector<const AddressRecord *> records;
    if (const LinkRecord *link = device_link(device); link != nullptr)
        records = mirror_addresses(service_mirror(), link->info.ifindex, AF_INET);
    auto **out = g_new0(net_ipv4_address_t *, records.size() + 1);
    for (size_t i = 0; i < records.size(); i++) {
        out[i] = g_new0(net_ipv4_address_t, 1);
        out[i]->address = g_strdup(records[i]->info.text.c_str());
        out[i]->prefix_length = records[i]->info.prefix_length;
        out[i]->valid_lifetime = remaining_lifetime(*records[i]);
        out[i]->origin = address_origin(records[i]->info);
    }
    *addresses = out;
    return 0;
}

int net_device_ipv4_get_static_address_configs(net_device_t device, net_ipv4_config_t ***configs)
{
    if (int err = check(device, configs); err != 0)
        return err;
    const auto &list = config_of(device).ipv4_addresses;
    auto **out = g_new0(net_ipv4_config_t *, list.size() + 1);
    for (size_t i = 0; i < list.size(); i++) {
        out[i] = g_new0(net_ipv4_config_t, 1);
        out[i]->address = g_strdup(list[i].text.c_str());
        out[i]->prefix_length = list[i].prefix_length;
    }
    *configs = out;
    return 0;
}

void net_device_ipv4_address_array_free(net_ipv4_address_t **addresses)
{
    for (auto **entry = addresses; entry != nullptr && *entry != nullptr; entry++) {
        g_free((*entry)->address);
        g_free(*entry);
    }
    g_free(addresses);
}

void net_device_ipv4_config_array_free(net_ipv4_config_t **configs)
{
    for (auto **entry = configs; entry != nullptr && *entry != nullptr; entry++) {
        g_free((*entry)->address);
        g_free(*entry);
    }
    g_free(configs);
}

int net_device_ipv6_is_enabled(net_device_t device, int32_t *enabled)
{
    if (int err = check(device, enabled); err != 0)
        return err;
    const LinkRecord *link = device_link(device);
    *enabled = config_of(device).ipv6 != Ipv6Mode::DISABLED && link != nullptr && kernel_has_ipv6(*link);
    return 0;
}

int net_device_ipv6_get_address_configuration_mode(net_device_t device, int32_t *mode)
{
    if (int err = check(device, mode); err != 0)
        return err;
    switch (config_of(device).ipv6) {
    case Ipv6Mode::STATIC:
        *mode = 0;
        break;
    case Ipv6Mode::DISABLED:
    case Ipv6Mode::LINK_LOCAL:
        *mode = 1;
        break;
    case Ipv6Mode::STATELESS:
        *mode = 2;
        break;
    case Ipv6Mode::STATEFUL:
        *mode = 3;
        break;
    }
    return 0;
}

int net_device_ipv6_get_ra_auto_configuration_mode(net_device_t device, int32_t *mode)
{
    if (int err = check(device, mode); err != 0)
        return err;
    *mode = config_of(device).ipv6_ra_address ? 2 : 0;
    return 0;
}

int net_device_ipv6_get_addresses(net_device_t device, net_ipv6_address_t ***addresses)
{
    if (int err = check(device, addresses); err != 0)
        return err;
    std::vector<const AddressRecord *> records;
    if (const LinkRecord *link = device_link(device); link != nullptr)
        records = mirror_addresses(service_mirror(), link->info.ifindex, AF_INET6);
    auto **out = g_new0(net_ipv6_address_t *, records.size() + 1);
    for (size_t i = 0; i < records.size(); i++) {
        out[i] = g_new0(net_ipv6_address_t, 1);
        out[i]->address = g_strdup(records[i]->info.text.c_str());
        out[i]->prefix_length = records[i]->info.prefix_length;
        out[i]->origin = address_origin(records[i]->info);
    }
    *addresses = out;
    return 0;
}

int net_device_ipv6_get_static_address_configs(net_device_t device, net_ipv6_address_t ***configs)
{
    if (int err = check(device, configs); err != 0)
        return err;
    const auto &list = config_of(device).ipv6_addresses;
    auto **out = g_new0(net_ipv6_address_t *, list.size() + 1);
    for (size_t i = 0; i < list.size(); i++) {
        out[i] = g_new0(net_ipv6_address_t, 1);
        out[i]->address = g_strdup(list[i].text.c_str());
        out[i]->prefix_length = list[i].prefix_length;
        out[i]->origin = ORIGIN_STATIC;
    }
    *configs = out;
    return 0;
}

void net_device_ipv6_address_array_free(net_ipv6_address_t **addresses)
{
    for (auto **entry = addresses; entry != nullptr && *entry != nullptr; entry++) {
        g_free((*entry)->address);
        g_free(*entry);
    }
    g_free(addresses);
}
