// SPDX-License-Identifier: MIT
// The values a group of the configuration reports, one function each.
#include "config_values.h"

#include "netd/netd_values.h"

namespace {

// Translates one group's settings into the constants netd reports, and lists the events whose
// values differ between two groups. The comparison calls the same functions that give the reported
// values, so settings that differ but read alike raise no event. Nothing here changes its
// arguments or keeps state.
bool same_addresses(const std::vector<StaticAddress> &a, const std::vector<StaticAddress> &b)
{
    // Also keeps the index below within b.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        // Compared position by position: the same addresses in another order count as a change.
        if (a[i].text != b[i].text || a[i].prefix_length != b[i].prefix_length)
            return false;
    }
    return true;
}

} // namespace

int32_t config_ipv4_enabled(const InterfaceConfig &config)
{
    return config.ipv4 != Ipv4Mode::DISABLED ? NETD_ENABLED : NETD_DISABLED;
}

int32_t config_ipv4_link_local_mode(const InterfaceConfig &config)
{
    return config.ipv4_link_local ? NETD_IPV4_LINK_LOCAL_NEEDED : NETD_IPV4_LINK_LOCAL_NOT_NEEDED;
}

int32_t config_ipv4_mode(const InterfaceConfig &config)
{
    // DISABLED reads as STATIC here; only config_ipv4_enabled tells the two apart.
    return config.ipv4 == Ipv4Mode::DHCP ? NETD_IPV4_CONFIG_DHCP : NETD_IPV4_CONFIG_STATIC;
}

int32_t config_ipv6_enabled(const InterfaceConfig &config)
{
    return config.ipv6 != Ipv6Mode::DISABLED ? NETD_ENABLED : NETD_DISABLED;
}

int32_t config_ipv6_mode(const InterfaceConfig &config)
{
    switch (config.ipv6) {
    case Ipv6Mode::STATIC:
        return NETD_IPV6_CONFIG_STATIC;
    case Ipv6Mode::STATELESS:
        return NETD_IPV6_CONFIG_STATELESS;
    case Ipv6Mode::STATEFUL:
        return NETD_IPV6_CONFIG_STATEFUL;
    // A disabled IPv6 still needs a mode to report, and shares the link-local one.
    case Ipv6Mode::DISABLED:
    case Ipv6Mode::LINK_LOCAL:
        break;
    }
    return NETD_IPV6_CONFIG_LINK_LOCAL;
}

int32_t config_ipv6_ra_mode(const InterfaceConfig &config)
{
    return config.ipv6_ra_address ? NETD_IPV6_RA_STATELESS : NETD_IPV6_RA_NO_ADDRESS;
}

ConfigEvents config_events_between(const InterfaceConfig &was, const InterfaceConfig &now)
{
    ConfigEvents events;
    // Both links fall under the same group object, so nothing can differ and the address lists
    // need no walk.
    if (&was == &now)
        return events;
    if (config_ipv4_enabled(was) != config_ipv4_enabled(now))
        events.ipv4.push_back(NETD_IPV4_EVENT_ENABLED);
    if (config_ipv4_link_local_mode(was) != config_ipv4_link_local_mode(now))
        events.ipv4.push_back(NETD_IPV4_EVENT_LINK_LOCAL_MODE);
    // From DISABLED to STATIC only the enabled event is raised; from DISABLED to DHCP this one is
    // too.
    if (config_ipv4_mode(was) != config_ipv4_mode(now))
        events.ipv4.push_back(NETD_IPV4_EVENT_CONFIG_MODE);
    // The lists are compared whatever the mode, so a change shows even under DHCP.
    if (!same_addresses(was.ipv4_addresses, now.ipv4_addresses))
        events.ipv4.push_back(NETD_IPV4_EVENT_STATIC_CONFIGS);
    if (config_ipv6_enabled(was) != config_ipv6_enabled(now))
        events.ipv6.push_back(NETD_IPV6_EVENT_ENABLED);
    // From DISABLED to LINK_LOCAL the mode reads the same, so only the enabled event is raised.
    if (config_ipv6_mode(was) != config_ipv6_mode(now))
        events.ipv6.push_back(NETD_IPV6_EVENT_CONFIG_MODE);
    if (!same_addresses(was.ipv6_addresses, now.ipv6_addresses))
        events.ipv6.push_back(NETD_IPV6_EVENT_STATIC_CONFIGS);
    if (config_ipv6_ra_mode(was) != config_ipv6_ra_mode(now))
        events.ipv6.push_back(NETD_IPV6_EVENT_RA_MODE);
    return events;
}
