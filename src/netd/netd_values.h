// SPDX-License-Identifier: MIT
/* The values of the network device service (libnetd) that the system, both
 * of the project's services and their tests compare and hand out. netd.h
 * declares the calls; this header names what goes through them. It stands
 * apart from netd.h so that a build against the device's own netd.h sees
 * the same names.
 *
 * Values the service hands out are what the system compares with; the
 * others (an up lower state, the project's type of an ordinary device) are
 * the project's services' own choice. */
#ifndef NETD_NETD_VALUES_H
#define NETD_NETD_VALUES_H

/* net_device_get_lowerstate */
enum {
    NETD_LOWER_STATE_UP = 0,
    NETD_LOWER_STATE_DOWN = 1,
};

/* net_device_is_zombified */
enum {
    NETD_NOT_ZOMBIFIED = 0,
    NETD_ZOMBIFIED = 1,
};

/* net_device_get_type */
enum {
    NETD_DEVICE_TYPE_ETHERNET = 1,
    NETD_DEVICE_TYPE_SWITCH_PORT = 7,
};

/* net_device_ipv4_is_enabled, net_device_ipv6_is_enabled */
enum {
    NETD_DISABLED = 0,
    NETD_ENABLED = 1,
};

/* net_device_ipv4_get_link_local_mode */
enum {
    NETD_IPV4_LINK_LOCAL_NOT_NEEDED = 0,
    NETD_IPV4_LINK_LOCAL_NEEDED = 1,
};

/* net_device_ipv4_get_address_configuration_mode */
enum {
    NETD_IPV4_CONFIG_STATIC = 0,
    NETD_IPV4_CONFIG_DHCP = 1,
};

/* net_device_ipv6_get_address_configuration_mode */
enum {
    NETD_IPV6_CONFIG_STATIC = 0,
    NETD_IPV6_CONFIG_LINK_LOCAL = 1,
    NETD_IPV6_CONFIG_STATELESS = 2,
    NETD_IPV6_CONFIG_STATEFUL = 3,
};

/* net_device_ipv6_get_ra_auto_configuration_mode */
enum {
    NETD_IPV6_RA_NO_ADDRESS = 0,
    NETD_IPV6_RA_STATELESS = 2,
};

/* The origin of an address entry. DHCP covers DHCPv6 leases. */
enum {
    NETD_ORIGIN_STATIC = 1,
    NETD_ORIGIN_DHCP = 2,
    NETD_ORIGIN_LINK_LOCAL = 3,
    NETD_ORIGIN_SLAAC = 4,
};

/* The event ids of the configuration subscriptions, in the order a tracked
 * device subscribes to them. The active-set, device and address
 * subscriptions take NETD_EVENT_NONE. */
enum {
    NETD_EVENT_NONE = 0,
};

enum {
    NETD_IPV4_EVENT_ENABLED = 1,
    NETD_IPV4_EVENT_LINK_LOCAL_MODE = 4,
    NETD_IPV4_EVENT_CONFIG_MODE = 2,
    NETD_IPV4_EVENT_STATIC_CONFIGS = 3,
};

enum {
    NETD_IPV6_EVENT_ENABLED = 0,
    NETD_IPV6_EVENT_CONFIG_MODE = 1,
    NETD_IPV6_EVENT_STATIC_CONFIGS = 2,
    NETD_IPV6_EVENT_RA_MODE = 3,
};

#endif
