// SPDX-License-Identifier: MIT
// The IPv4 readiness check.
#include "log/log.h"
#include "netd/netd_values.h"
#include "readiness/address_arrays.h"
#include "readiness/readiness.h"

namespace {

// Everything after the address read. The caller releases the address array
// after whatever this logs, so the array outlives every message.
int judge_ipv4(net_device_t device, net_ipv4_address_t ***addresses)
{
    // The array lands in the caller's pointer, so each early return below leaves it to
    // ipv4_is_online, which frees it in one place.
    int err = net_device_ipv4_get_addresses(device, addresses);
    if (err != 0) {
        log_msg(LOG_ERROR, nullptr, "Could not read IPv4 addresses.  Error code (%i)", err);
        return 0;
    }

    // The link-local demand is checked before the configuration mode because it comes on top of
    // either mode. With the mode at 1 and a single entry of DHCP origin, the result is 0 even
    // though the DHCP branch below would be satisfied.
    int32_t link_local_mode = 0;
    err = net_device_ipv4_get_link_local_mode(device, &link_local_mode);
    if (err != 0) {
        log_msg(LOG_ERROR, nullptr, "Could not read IPv4 link mode.  Error code (%i)", err);
        return 0;
    }
    if (link_local_mode == NETD_IPV4_LINK_LOCAL_NEEDED && !has_origin(*addresses, NETD_ORIGIN_LINK_LOCAL)) {
        log_msg(LOG_DEBUG, device, "IPv4 no LL");
        return 0;
    }

    int32_t config_mode = 0;
    err = net_device_ipv4_get_address_configuration_mode(device, &config_mode);
    if (err != 0) {
        log_msg(LOG_ERROR, nullptr, "Could not read IPv4 config mode.  Error code (%i)", err);
        return 0;
    }
    // One entry of DHCP origin is enough here. Entries of other origins neither help nor hinder,
    // and an empty or NULL array gives 0.
    if (config_mode == NETD_IPV4_CONFIG_DHCP) {
        if (has_origin(*addresses, NETD_ORIGIN_DHCP)) {
            log_msg(LOG_DEBUG, device, "IPv4 online");
            return 1;
        }
        log_msg(LOG_DEBUG, device, "IPv4 no DHCP");
        return 0;
    }
    // Past this point the mode is known to be static. A value such as 2 is logged as an error and
    // counts as not ready.
    if (config_mode != NETD_IPV4_CONFIG_STATIC) {
        log_msg(LOG_ERROR, nullptr, "IPv4 unknown config mode %i", config_mode);
        return 0;
    }

    // Starts as NULL so that the failure path can tell whether the read left an array that still
    // has to be released.
    net_ipv4_config_t **configs = nullptr;
    err = net_device_ipv4_get_static_address_configs(device, &configs);
    if (err != 0) {
        log_msg(LOG_ERROR, device, "Could not read IPv4 static adress config. Error code (%i)", err);
        if (configs != nullptr)
            net_device_ipv4_config_array_free(configs);
        log_msg(LOG_DEBUG, device, "IPv4 no static");
        return 0;
    }
    // Texts alone are compared, so a configured address matches whatever its prefix length. With
    // two configured texts and one of them present the result is false; with none configured it is
    // true, even when the device has no address.
    bool present = static_addresses_present(configs, *addresses);
    // Released before the verdict message, unlike the address array.
    if (configs != nullptr)
        net_device_ipv4_config_array_free(configs);
    if (present) {
        log_msg(LOG_DEBUG, device, "IPv4 online");
        return 1;
    }
    log_msg(LOG_DEBUG, device, "IPv4 no static");
    return 0;
}

} // namespace

int ipv4_is_online(net_device_t device)
{
    net_ipv4_address_t **addresses = nullptr;

    int32_t enabled = 0;
    int err = net_device_ipv4_is_enabled(device, &enabled);
    if (err != 0) {
        log_msg(LOG_ERROR, nullptr, "Could not read IPv4 is enabled config. Error code (%i)", err);
        return 0;
    }
    // A disabled family counts as ready so that it does not hold back evaluate_online, which needs
    // both flags of a record set.
    if (enabled == NETD_DISABLED) {
        log_msg(LOG_DEBUG, device, "IPv4 disabled");
        return 1;
    }

    int online = judge_ipv4(device, &addresses);
    // A failed read may still have left an array behind.
    if (addresses != nullptr)
        net_device_ipv4_address_array_free(addresses);
    return online;
}
