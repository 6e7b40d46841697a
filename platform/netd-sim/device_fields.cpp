// SPDX-License-Identifier: MIT
// The table of a device's fields and what a change of each notifies.
#include "device_fields.h"

#include <algorithm>

#include "netd/netd_values.h"

namespace netd_sim::detail {

namespace {

// Four rows of FIELDS share this value. queue_differences drops equal notifications, so a change
// of lowerstate and zombified together queues one DEVICE_EVENT, not two.
constexpr FieldNotification DEVICE_EVENT{Kind::device_sub, CHANGE_STATUS};
constexpr FieldNotification IPV4_ADDRESSES{Kind::ipv4_address_sub, CHANGE_STATUS};
constexpr FieldNotification IPV6_ADDRESSES{Kind::ipv6_address_sub, CHANGE_STATUS};

// The value is the event id here, so two IPv4 settings changed in one edit differ as notifications
// and are both queued.
constexpr FieldNotification ipv4_event(int event_id)
{
    return {Kind::ipv4_event_sub, event_id};
}

constexpr FieldNotification ipv6_event(int event_id)
{
    return {Kind::ipv6_event_sub, event_id};
}

// A Device member without a row here could change without queueing anything, since
// queue_differences finds changes by walking this table. With the last column true, a new bridge
// on an active device queues ACTIVE_SET and then DEVICE_EVENT; on an inactive one it queues
// DEVICE_EVENT alone.
const DeviceField FIELDS[] = {
    {"active", &Device::active, ACTIVE_SET},
    {"listed_twice", &Device::listed_twice, ACTIVE_SET},
    {"lowerstate", &Device::lowerstate, DEVICE_EVENT},
    {"zombified", &Device::zombified, DEVICE_EVENT},
    {"type", &Device::type, DEVICE_EVENT, true},
    {"bridge", &Device::bridge, DEVICE_EVENT, true},
    {"ipv4_addresses", &Device::ipv4_addresses, IPV4_ADDRESSES},
    {"ipv4_enabled", &Device::ipv4_enabled, ipv4_event(NETD_IPV4_EVENT_ENABLED)},
    {"ipv4_link_local_mode", &Device::ipv4_link_local_mode, ipv4_event(NETD_IPV4_EVENT_LINK_LOCAL_MODE)},
    {"ipv4_config_mode", &Device::ipv4_config_mode, ipv4_event(NETD_IPV4_EVENT_CONFIG_MODE)},
    {"ipv4_static", &Device::ipv4_static, ipv4_event(NETD_IPV4_EVENT_STATIC_CONFIGS)},
    {"ipv6_addresses", &Device::ipv6_addresses, IPV6_ADDRESSES},
    {"ipv6_enabled", &Device::ipv6_enabled, ipv6_event(NETD_IPV6_EVENT_ENABLED)},
    {"ipv6_config_mode", &Device::ipv6_config_mode, ipv6_event(NETD_IPV6_EVENT_CONFIG_MODE)},
    {"ipv6_static", &Device::ipv6_static, ipv6_event(NETD_IPV6_EVENT_STATIC_CONFIGS)},
    {"ipv6_ra_mode", &Device::ipv6_ra_mode, ipv6_event(NETD_IPV6_EVENT_RA_MODE)},
    // A change of these notifies nothing.
    {"name", &Device::name, std::nullopt},
    {"name_null", &Device::name_null, std::nullopt},
    {"ifindex", &Device::ifindex, std::nullopt},
};

// The lifetime counts as part of the value: the same address with a new valid_lifetime is a change
// and queues IPV4_ADDRESSES.
bool same_value(const Ipv4Address &a, const Ipv4Address &b)
{
    return a.address == b.address && a.prefix_length == b.prefix_length &&
           a.valid_lifetime == b.valid_lifetime && a.origin == b.origin;
}

bool same_value(const Ipv6Address &a, const Ipv6Address &b)
{
    return a.address == b.address && a.prefix_length == b.prefix_length && a.origin == b.origin;
}

// Fallback for the plain members and for the strings inside a list. The address overloads above
// win over it as non-templates, the list overload below as the more specialized template.
template <typename Value> bool same_value(const Value &a, const Value &b)
{
    return a == b;
}

// Order and length matter: the same addresses in another order, or one more at the end, count as a
// change. Two empty lists are equal.
template <typename Address> bool same_value(const std::vector<Address> &a, const std::vector<Address> &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Address &x, const Address &y) { return same_value(x, y); });
}

} // namespace

std::span<const DeviceField> device_fields()
{
    return FIELDS;
}

const DeviceField *find_device_field(const std::string &name)
{
    for (const DeviceField &field : FIELDS) {
        if (name == field.name)
            return &field;
    }
    return nullptr;
}

// The visited member pointer is applied to both devices, so the two values have one type and that
// type picks the same_value overload.
bool field_differs(const DeviceField &field, const Device &a, const Device &b)
{
    return std::visit([&](auto member) { return !same_value(a.*member, b.*member); }, field.member);
}

} // namespace netd_sim::detail
