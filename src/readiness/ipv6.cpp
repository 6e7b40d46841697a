// SPDX-License-Identifier: MIT
// The IPv6 readiness check.
#include "log/log.h"
#include "netd/netd_values.h"
#include "readiness/address_arrays.h"
#include "readiness/readiness.h"

namespace {

// Runs after judge_ipv6 has found a link-local address. A further address is demanded only when
// the RA mode is 2: with link-local alone, mode 2 gives 0 and mode 0 gives 1.
int judge_stateless(net_device_t device, net_ipv6_address_t **addresses)
{
    int32_t ra_mode = 0;
    int err = net_device_ipv6_get_ra_auto_configuration_mode(device, &ra_mode);
    if (err != 0) {
        log_msg(LOG_ERROR, nullptr, "Could not get IPv6 ra config mode. Error code (%i)", err);
        log_msg(LOG_DEBUG, device, "IPv6 no stateless");
        return 0;
    }
    // The SLAAC origin is what counts, so a static or DHCP entry does not stand in for it.
    if (ra_mode == NETD_IPV6_RA_STATELESS && !has_origin(addresses, NETD_ORIGIN_SLAAC)) {
        log_msg(LOG_DEBUG, device, "IPv6 no stateless");
        return 0;
    }
    log_msg(LOG_DEBUG, device, "IPv6 online");
    return 1;
}

// Static configuration entries share the type of address entries, so
// net_device_ipv6_address_array_free releases both arrays. This function frees the configuration
// array itself and leaves the address array to ipv6_is_online.
int judge_static(net_device_t device, net_ipv6_address_t **addresses)
{
    net_ipv6_address_t **configs = nullptr;
    int err = net_device_ipv6_get_static_address_configs(device, &configs);
    if (err != 0) {
        log_msg(LOG_ERROR, nullptr, "Could not read IPv6 static config. Error code (%i)", err);
        if (configs != nullptr)
            net_device_ipv6_address_array_free(configs);
        log_msg(LOG_DEBUG, device, "IPv6 no static");
        return 0;
    }
    // An empty configuration gives true, so a static device with nothing configured is online on
    // its link-local address alone, which judge_ipv6 has already required. Otherwise each
    // configured text needs an identical address text; a different spelling of the same address
    // does not match.
    bool present = static_addresses_present(configs, addresses);
    // Released before the verdict message, unlike the address array.
    if (configs != nullptr)
        net_device_ipv6_address_array_free(configs);
    if (present) {
        log_msg(LOG_DEBUG, device, "IPv6 online");
        return 1;
    }
    log_msg(LOG_DEBUG, device, "IPv6 no static");
    return 0;
}

// Everything after the address read. The caller releases the address array
// after whatever this logs, so the array outlives every message.
int judge_ipv6(net_device_t device, net_ipv6_address_t ***addresses)
{
    // Filled through the caller's pointer, so the helpers called below can borrow the array and no
    // return here has to free it.
    int err = net_device_ipv6_get_addresses(device, addresses);
    if (err != 0) {
        log_msg(LOG_ERROR, nullptr, "Could not get IPv6 addresses. Error code (%i)", err);
        return 0;
    }
    // IPv6 always needs its link-local address, whatever the configuration.
    if (!has_origin(*addresses, NETD_ORIGIN_LINK_LOCAL)) {
        log_msg(LOG_DEBUG, device, "IPv6 no LL");
        return 0;
    }

    int32_t config_mode = 0;
    err = net_device_ipv6_get_address_configuration_mode(device, &config_mode);
    if (err != 0) {
        log_msg(LOG_ERROR, nullptr, "Could not read IPv6 address config mode. Error code (%i)", err);
        return 0;
    }
    // The link-local address is already known to be present, so each case decides only what is
    // needed beyond it. In link-local mode that is nothing.
    switch (config_mode) {
    case NETD_IPV6_CONFIG_STATIC:
        return judge_static(device, *addresses);
    case NETD_IPV6_CONFIG_LINK_LOCAL:
        log_msg(LOG_DEBUG, device, "IPv6 online");
        return 1;
    case NETD_IPV6_CONFIG_STATELESS:
        return judge_stateless(device, *addresses);
    case NETD_IPV6_CONFIG_STATEFUL:
        // A lease must be present. A device in stateful mode that holds just link-local and SLAAC
        // entries stays at 0.
        if (has_origin(*addresses, NETD_ORIGIN_DHCP)) {
            log_msg(LOG_DEBUG, device, "IPv6 online");
            return 1;
        }
        log_msg(LOG_DEBUG, device, "IPv6 no stateful");
        return 0;
    default:
        log_msg(LOG_ERROR, nullptr, "IPv6 unknown config mode %i", config_mode);
        return 0;
    }
}

} // namespace

int ipv6_is_online(net_device_t device)
{
    // Has to be NULL from the start, since the release below tests it and a failed read may not
    // have stored anything.
    net_ipv6_address_t **addresses = nullptr;

    int32_t enabled = 0;
    int err = net_device_ipv6_is_enabled(device, &enabled);
    if (err != 0) {
        log_msg(LOG_ERROR, nullptr, "Could not read IPv6 is enabled config. Error code (%i)", err);
        return 0;
    }
    // Returning 1 here skips even the link-local demand, so a device with IPv6 off can still be
    // ready through its IPv4 side.
    if (enabled == NETD_DISABLED) {
        log_msg(LOG_DEBUG, device, "IPv6 disabled");
        return 1;
    }

    int online = judge_ipv6(device, &addresses);
    // A failed read may still have left an array behind.
    if (addresses != nullptr)
        net_device_ipv6_address_array_free(addresses);
    return online;
}
