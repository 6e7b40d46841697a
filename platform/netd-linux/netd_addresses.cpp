// SPDX-License-Identifier: MIT
// The IPv4 and IPv6 calls of netd.h: settings from the configuration,
// addresses from the mirror, and the arrays that carry them.
#include <glib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "address_origin.h"
#include "config_values.h"
#include "device.h"
#include "link_roles.h"
#include "netd/netd.h"
#include "netd/netd_values.h"
#include "service.h"

namespace {

// An array, its entries and their texts in one allocation, released with one
// g_free: a read costs one allocation however many addresses the link has,
// which matters when a link with thousands of them is judged at every change.
// Layout: the NULL-terminated pointers, the entries, the texts.
template <typename Entry> class ArrayBuilder {
  public:
    // sources: what the entries will be made of; text_of gives each one's
    // address text, to size the block.
    template <typename Sources, typename TextOf> ArrayBuilder(const Sources &sources, TextOf text_of)
    {
        size_t text_bytes = 0;
        for (const auto &source : sources)
            text_bytes += text_of(source).size() + 1;
        size_t head = (sources.size() + 1) * sizeof(Entry *);
        size_t body = sources.size() * sizeof(Entry);
        block_ = static_cast<char *>(g_malloc0(head + body + text_bytes));
        entries_ = reinterpret_cast<Entry *>(block_ + head);
        texts_ = block_ + head + body;
    }

    // The next entry, its address text copied in.
    Entry *add(const std::string &text)
    {
        Entry *entry = &entries_[count_];
        reinterpret_cast<Entry **>(block_)[count_++] = entry;
        memcpy(texts_, text.c_str(), text.size() + 1);
        entry->address = texts_;
        texts_ += text.size() + 1;
        return entry;
    }

    Entry **array() const { return reinterpret_cast<Entry **>(block_); }

  private:
    char *block_;
    Entry *entries_;
    char *texts_;
    size_t count_ = 0;
};

const std::string &record_text(const AddressRecord *record)
{
    return record->info.text;
}

const std::string &config_text(const StaticAddress &address)
{
    return address.text;
}

const InterfaceConfig &config_of(net_device_t device)
{
    const LinkRecord *link = device_link(device);
    const char *name =
        link != nullptr ? link->info.name.c_str()
                        : static_cast<const char *>(g_ptr_array_index(device->names, device->names->len - 1));
    return service_config_for(name);
}

// A setting of the handle's interface, from the configuration.
template <typename Value> int read_config(net_device_t device, int32_t *out, Value value)
{
    if (int err = device_check(device, out); err != 0)
        return err;
    *out = value(config_of(device));
    return 0;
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

// The entry of an address of the mirror on its link; only IPv4 entries
// carry a lifetime.
void fill(net_ipv4_address_t *entry, const AddressRecord &record, const LinkInfo &link)
{
    entry->prefix_length = record.info.prefix_length;
    entry->valid_lifetime = remaining_lifetime(record);
    entry->origin = address_origin(record.info, &link);
}

void fill(net_ipv6_address_t *entry, const AddressRecord &record, const LinkInfo &link)
{
    entry->prefix_length = record.info.prefix_length;
    entry->origin = address_origin(record.info, &link);
}

// The entry of a static configuration; IPv6 ones are address entries.
void fill(net_ipv4_config_t *entry, const StaticAddress &address)
{
    entry->prefix_length = address.prefix_length;
}

void fill(net_ipv6_address_t *entry, const StaticAddress &address)
{
    entry->prefix_length = address.prefix_length;
    entry->origin = NETD_ORIGIN_STATIC;
}

// The usable addresses of the handle's link and family; none once it is deleted.
template <typename Entry> int read_addresses(net_device_t device, int family, Entry ***out)
{
    if (int err = device_check(device, out); err != 0)
        return err;
    std::vector<const AddressRecord *> records;
    const LinkRecord *link = device_link(device);
    if (link != nullptr)
        records = mirror_addresses(service_mirror(), link->info.ifindex, family);
    ArrayBuilder<Entry> array(records, record_text);
    for (const AddressRecord *record : records)
        fill(array.add(record->info.text), *record, link->info);
    *out = array.array();
    return 0;
}

// The static configurations of the handle's interface, of one family.
template <typename Entry>
int read_static_configs(net_device_t device, std::vector<StaticAddress> InterfaceConfig::*list, Entry ***out)
{
    if (int err = device_check(device, out); err != 0)
        return err;
    const std::vector<StaticAddress> &addresses = config_of(device).*list;
    ArrayBuilder<Entry> array(addresses, config_text);
    for (const StaticAddress &address : addresses)
        fill(array.add(address.text), address);
    *out = array.array();
    return 0;
}

} // namespace

int net_device_ipv4_is_enabled(net_device_t device, int32_t *enabled)
{
    return read_config(device, enabled, config_ipv4_enabled);
}

int net_device_ipv4_get_link_local_mode(net_device_t device, int32_t *mode)
{
    return read_config(device, mode, config_ipv4_link_local_mode);
}

int net_device_ipv4_get_address_configuration_mode(net_device_t device, int32_t *mode)
{
    return read_config(device, mode, config_ipv4_mode);
}

int net_device_ipv4_get_addresses(net_device_t device, net_ipv4_address_t ***addresses)
{
    return read_addresses(device, AF_INET, addresses);
}

int net_device_ipv4_get_static_address_configs(net_device_t device, net_ipv4_config_t ***configs)
{
    return read_static_configs(device, &InterfaceConfig::ipv4_addresses, configs);
}

// Every array is one allocation (ArrayBuilder).
void net_device_ipv4_address_array_free(net_ipv4_address_t **addresses)
{
    g_free(addresses);
}

void net_device_ipv4_config_array_free(net_ipv4_config_t **configs)
{
    g_free(configs);
}

int net_device_ipv6_is_enabled(net_device_t device, int32_t *enabled)
{
    if (int err = device_check(device, enabled); err != 0)
        return err;
    // A deleted link has no IPv6 any more; a read that fails is an error,
    // never "disabled".
    const LinkRecord *link = device_link(device);
    if (config_ipv6_enabled(config_of(device)) == NETD_DISABLED || link == nullptr) {
        *enabled = NETD_DISABLED;
        return 0;
    }
    int32_t kernel = NETD_DISABLED;
    if (int err = link_ipv6_enabled(link->info, &kernel); err != 0)
        return err;
    *enabled = kernel;
    return 0;
}

int net_device_ipv6_get_address_configuration_mode(net_device_t device, int32_t *mode)
{
    return read_config(device, mode, config_ipv6_mode);
}

int net_device_ipv6_get_ra_auto_configuration_mode(net_device_t device, int32_t *mode)
{
    return read_config(device, mode, config_ipv6_ra_mode);
}

int net_device_ipv6_get_addresses(net_device_t device, net_ipv6_address_t ***addresses)
{
    return read_addresses(device, AF_INET6, addresses);
}

int net_device_ipv6_get_static_address_configs(net_device_t device, net_ipv6_address_t ***configs)
{
    return read_static_configs(device, &InterfaceConfig::ipv6_addresses, configs);
}

// Both IPv6 arrays are one allocation (ArrayBuilder).
void net_device_ipv6_address_array_free(net_ipv6_address_t **addresses)
{
    g_free(addresses);
}
