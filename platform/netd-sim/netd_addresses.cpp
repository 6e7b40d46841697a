// SPDX-License-Identifier: MIT
// The IPv4 and IPv6 calls of netd.h: settings, address and static
// configuration arrays, and their release.
#include <cstring>

#include "netd/netd_values.h"
#include "sim_internal.h"

using namespace netd_sim::detail;
using netd_sim::Device;
using netd_sim::Failure;

namespace {

// The model keeps a static configuration as a bare address text, so the prefix length comes from
// these constants: each IPv4 one reports 24, each IPv6 one 64.
constexpr uint32_t IPV4_STATIC_PREFIX = 24;
constexpr uint32_t IPV6_STATIC_PREFIX = 64;

// An entry's numbers from the model's entry; returns the address text.
const std::string &fill_entry(net_ipv4_address_t &e, const netd_sim::Ipv4Address &a)
{
    e.prefix_length = a.prefix_length;
    e.valid_lifetime = a.valid_lifetime;
    e.origin = a.origin;
    return a.address;
}

// The fill_entry overloads let build_array serve all four lists: the pair of entry type and source
// type picks one. They set the numbers and leave the address pointer to build_array, which owns
// the copying.
const std::string &fill_entry(net_ipv6_address_t &e, const netd_sim::Ipv6Address &a)
{
    e.prefix_length = a.prefix_length;
    e.origin = a.origin;
    return a.address;
}

// The source is the address text itself, so it is passed straight back. What is not set here stays
// zero from g_new0.
const std::string &fill_entry(net_ipv4_config_t &e, const std::string &address)
{
    e.prefix_length = IPV4_STATIC_PREFIX;
    return address;
}

// IPv6 static configurations are handed out as addresses.
const std::string &fill_entry(net_ipv6_address_t &e, const std::string &address)
{
    // Prefix and origin are filled in because the entry type is shared with real addresses, whose
    // model entries carry their own.
    e.prefix_length = IPV6_STATIC_PREFIX;
    e.origin = NETD_ORIGIN_STATIC;
    return address;
}

// Builds the array, every entry and every text as blocks of one item.
template <typename Entry, typename Source>
Entry **build_array(Kind kind, ModelDevice *device, const std::vector<Source> &sources,
                    const std::string &label)
{
    auto item = std::make_unique<Item>();
    item->kind = kind;
    item->device = device;
    item->device_name = device->device.name;
    // One slot more than there are entries, left null by g_new0 as the terminator. An empty list
    // thus gives an array holding just the terminator, not a null pointer.
    Entry **array = g_new0(Entry *, sources.size() + 1);
    // Every allocation is recorded in the item, so one release covers them all. Two addresses make
    // five blocks: the array of three pointers, two entries and two texts.
    item->blocks.push_back({array, (sources.size() + 1) * sizeof(Entry *)});
    for (size_t i = 0; i < sources.size(); i++) {
        Entry *entry = g_new0(Entry, 1);
        // The reference leads into the model's own string. The g_strdup below gives the entry its
        // own copy, so a later edit of the model does not alter an array already handed out.
        const std::string &text = fill_entry(*entry, sources[i]);
        entry->address = g_strdup(text.c_str());
        item->blocks.push_back({entry, sizeof *entry});
        // The size includes the terminating zero: a text of nine characters is a block of 10
        // bytes.
        item->blocks.push_back({entry->address, text.size() + 1});
        array[i] = entry;
    }
    // The item is moved away here, so its blocks must be complete by now and it must not be used
    // afterwards.
    hand_out_item(std::move(item), array, label);
    return array;
}

// An array read of the model's list, handed out as an item of kind.
template <typename Entry, typename Source>
int read_entries(const char *call, net_device_t device, Entry ***out, Kind kind,
                 std::vector<Source> Device::*list)
{
    // The list is taken from the model when the builder runs, so each read reflects the edits made
    // up to then. The label passed in is the one the item is handed out under.
    return read_device_output(call, device, out, [kind, list](ModelDevice *m, const std::string &label) {
        return build_array<Entry>(kind, m, m->device.*list, label);
    });
}

// Journals the release before checking it, so a refused release is in the journal too. kinds names
// the arrays the calling function may release; when releasable_item returns null, nothing is
// marked.
void release_array(const char *call, const void *array, std::initializer_list<Kind> kinds)
{
    // Both IPv6 arrays share one release call; the journal tells them apart.
    const Item *item_before = array != nullptr ? find_item(array) : nullptr;
    // The kind has to be looked up before the journal entry is written, as the entry includes it.
    // IPv4 configurations need no suffix because they have a release call of their own.
    const char *which = item_before != nullptr && item_before->kind == Kind::ipv6_configs ? ", configs" : "";
    std::string label = journal_call(std::string(call) + "(" + journal_name(array) + which + ")");
    if (Item *item = releasable_item(array, kinds, label))
        mark_released(item, label);
}

} // namespace

extern "C" {

// The name passed on is both the journal text and the key that injected_failure compares, so it
// must match the entry in FAILABLE_CALLS exactly. The same holds for the other calls here.
int net_device_ipv4_is_enabled(net_device_t device, int32_t *enabled)
{
    return read_device_int("net_device_ipv4_is_enabled", device, enabled, model_field<&Device::ipv4_enabled>);
}

int net_device_ipv4_get_link_local_mode(net_device_t device, int32_t *mode)
{
    return read_device_int("net_device_ipv4_get_link_local_mode", device, mode,
                           model_field<&Device::ipv4_link_local_mode>);
}

int net_device_ipv4_get_address_configuration_mode(net_device_t device, int32_t *mode)
{
    return read_device_int("net_device_ipv4_get_address_configuration_mode", device, mode,
                           model_field<&Device::ipv4_config_mode>);
}

// The out-parameter's type fixes the entry type, and the member pointer the source type; together
// they select the fill_entry overload.
int net_device_ipv4_get_addresses(net_device_t device, net_ipv4_address_t ***addresses)
{
    return read_entries("net_device_ipv4_get_addresses", device, addresses, Kind::ipv4_addresses,
                        &Device::ipv4_addresses);
}

int net_device_ipv4_get_static_address_configs(net_device_t device, net_ipv4_config_t ***configs)
{
    return read_entries("net_device_ipv4_get_static_address_configs", device, configs, Kind::ipv4_configs,
                        &Device::ipv4_static);
}

// Accepts the one kind, so an array from net_device_ipv4_get_static_address_configs does not pass
// as an address array.
void net_device_ipv4_address_array_free(net_ipv4_address_t **addresses)
{
    release_array("net_device_ipv4_address_array_free", addresses, {Kind::ipv4_addresses});
}

void net_device_ipv4_config_array_free(net_ipv4_config_t **configs)
{
    release_array("net_device_ipv4_config_array_free", configs, {Kind::ipv4_configs});
}

int net_device_ipv6_is_enabled(net_device_t device, int32_t *enabled)
{
    return read_device_int("net_device_ipv6_is_enabled", device, enabled, model_field<&Device::ipv6_enabled>);
}

int net_device_ipv6_get_address_configuration_mode(net_device_t device, int32_t *mode)
{
    return read_device_int("net_device_ipv6_get_address_configuration_mode", device, mode,
                           model_field<&Device::ipv6_config_mode>);
}

int net_device_ipv6_get_ra_auto_configuration_mode(net_device_t device, int32_t *mode)
{
    return read_device_int("net_device_ipv6_get_ra_auto_configuration_mode", device, mode,
                           model_field<&Device::ipv6_ra_mode>);
}

int net_device_ipv6_get_addresses(net_device_t device, net_ipv6_address_t ***addresses)
{
    return read_entries("net_device_ipv6_get_addresses", device, addresses, Kind::ipv6_addresses,
                        &Device::ipv6_addresses);
}

// Returns the same entry type as net_device_ipv6_get_addresses; the item's kind is what keeps the
// two arrays apart until release.
int net_device_ipv6_get_static_address_configs(net_device_t device, net_ipv6_address_t ***configs)
{
    return read_entries("net_device_ipv6_get_static_address_configs", device, configs, Kind::ipv6_configs,
                        &Device::ipv6_static);
}

// Both IPv6 arrays are released here.
void net_device_ipv6_address_array_free(net_ipv6_address_t **addresses)
{
    release_array("net_device_ipv6_address_array_free", addresses,
                  {Kind::ipv6_addresses, Kind::ipv6_configs});
}

} // extern "C"
