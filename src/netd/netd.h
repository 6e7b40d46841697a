// SPDX-License-Identifier: MIT
/* Client interface of the network device service (libnetd).
 *
 * Every query and subscribe call returns 0 on success and a negative error
 * code otherwise. Results come through out-parameters after the device
 * handle. Notifications are delivered only from the default GLib main
 * context, never from inside a call into the service, and never for a
 * subscription that has been cancelled; cancelling or releasing from inside
 * a handler is safe.
 *
 * The contract every implementation keeps (tests/contract runs it against
 * each):
 * - Lifecycle: after net_deinit the active-set read and every subscribe call
 *   return -ENOTCONN and store nothing, and net_init starts the service
 *   again. Before the first net_init an implementation may refuse them the
 *   same way or answer them (the simulator answers from the model a test set
 *   up). Every handle, array and subscription is released before net_deinit.
 * - The active array holds a fresh handle of every active device on each
 *   call, never one handed out before.
 * - An array read that succeeds hands out a NULL-terminated array, or NULL
 *   for none; the release calls accept NULL. A successful bridge read hands
 *   out a text, "" for no bridge, or NULL for none.
 * - A deleted device's handle stays safe to use until released: each read
 *   fails or answers. What answers says the device is gone: zombified 1,
 *   and an interface index that no live device has, now or later: a new
 *   device may take the deleted one's index at once, so the handle must not
 *   answer the old index; net_device_get_ifindex answers 0 (no device's) or
 *   fails. The project's services answer 0, which the tracker tells from
 *   every live index without a message. Its other values are unspecified.
 *   Two live devices never share an index.
 * - The name a handle reports is the device's current one: after a rename
 *   the next net_device_get_name hands out the new name. A text handed out
 *   before keeps the old name; it must stay valid at least until the
 *   caller's next call into the service (the system uses it only within the
 *   log call that follows), and the project's services keep every text a
 *   handle handed out until net_device_free. A rename alone need not be
 *   notified.
 * - A notification carries no payload beyond its status (0) or event id, so
 *   notifications queued for one subscription may be coalesced, and queued
 *   ones may be delivered one per dispatch or all in one. What the system
 *   relies on: for every change, also one after an earlier notification was
 *   delivered, at least one after it, to the subscriptions of that device
 *   and kind only:
 *     carrier change             device event
 *     bridge membership or type  device event, and of an active device
 *                                an active-set change too (a port taken
 *                                out of its bridge is looked at again)
 *     address added or removed   that family's address event
 *     device added, removed from
 *     or returned to the set     active-set change
 *     device deleted             active-set change and device event
 *     configuration value        that family's event of its id
 *   A tentative IPv6 address (its duplicate detection still running) is
 *   neither reported nor notified until it is usable; then it is an
 *   addition. netd-linux reads its configuration once, at net_init: its
 *   configuration events are IPv6 "enabled", when the kernel switches IPv6
 *   on the link, and those of the values a rename changes, when the new name
 *   puts the link under another group of its configuration.
 * - The device an address handler is handed is valid for the whole call,
 *   also after the handler cancels its own subscription. (netd-linux keeps
 *   it valid even when the handler releases the handle the subscription was
 *   made with; the simulator does not.) */
#ifndef NETD_NETD_H
#define NETD_NETD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct net_device *net_device_t;
typedef struct net_subscription *net_subscription_t;

/* valid_lifetime in seconds, UINT32_MAX for forever. */
typedef struct {
    char *address;
    uint32_t prefix_length;
    uint32_t valid_lifetime;
    int32_t origin;
} net_ipv4_address_t;

typedef struct {
    char *address;
    uint32_t prefix_length;
} net_ipv4_config_t;

/* Also the entry of the IPv6 static configuration array. */
typedef struct {
    char *address;
    uint32_t prefix_length;
    int32_t origin;
} net_ipv6_address_t;

#ifdef __cplusplus
#define NETD_STATIC_ASSERT static_assert
#else
#define NETD_STATIC_ASSERT _Static_assert
#endif

/* The entry layout the device's 32-bit ABI fixes. */
#if UINTPTR_MAX == 0xffffffffu
NETD_STATIC_ASSERT(offsetof(net_ipv4_address_t, address) == 0, "IPv4 entry: address at 0");
NETD_STATIC_ASSERT(offsetof(net_ipv4_address_t, origin) == 12, "IPv4 entry: origin at 12");
NETD_STATIC_ASSERT(offsetof(net_ipv4_config_t, address) == 0, "IPv4 config: address at 0");
NETD_STATIC_ASSERT(offsetof(net_ipv6_address_t, address) == 0, "IPv6 entry: address at 0");
NETD_STATIC_ASSERT(offsetof(net_ipv6_address_t, origin) == 8, "IPv6 entry: origin at 8");
#endif

typedef void (*net_switching_event_cb)(int status, void *user_data);
typedef void (*net_device_event_cb)(int status, void *user_data);
/* The device is borrowed for the duration of the call. */
typedef void (*net_address_event_cb)(net_device_t device, int status, void *user_data);
typedef void (*net_config_event_cb)(int event_id, void *user_data);

int net_init(void);
void net_deinit(void);

/* The device's current name, owned by the handle (above: a rename). */
int net_device_get_name(net_device_t device, const char **name);
int net_device_get_ifindex(net_device_t device, int32_t *ifindex);
int net_device_get_lowerstate(net_device_t device, int32_t *lowerstate);
int net_device_is_zombified(net_device_t device, int32_t *zombified);
int net_device_get_type(net_device_t device, int32_t *type);
/* The text is malloc'd; the caller releases it with free(). */
int net_device_get_part_of_bridge(net_device_t device, char **bridge);
void net_device_free(net_device_t device);

/* The array is g_malloc'd and NULL-terminated; the caller owns every handle
 * in it and releases the storage with g_free(). */
int net_device_switching_get_active_devices(net_device_t **devices);
int net_device_switching_subscribe_to_event(int event, net_switching_event_cb cb, void *user_data,
                                            net_subscription_t *subscription);
void net_device_switching_event_unsubscribe(net_subscription_t subscription);

int net_device_event_subscribe(net_device_t device, int event, net_device_event_cb cb, void *user_data,
                               net_subscription_t *subscription);
void net_device_event_unsubscribe(net_subscription_t subscription);

int net_device_ipv4_event_address_subscribe(net_device_t device, int event, net_address_event_cb cb,
                                            void *user_data, net_subscription_t *subscription);
void net_device_ipv4_event_address_unsubscribe(net_subscription_t subscription);
int net_device_ipv6_event_address_subscribe(net_device_t device, int event, net_address_event_cb cb,
                                            void *user_data, net_subscription_t *subscription);
void net_device_ipv6_event_address_unsubscribe(net_subscription_t subscription);

int net_device_ipv4_event_subscribe(net_device_t device, int event_id, net_config_event_cb cb,
                                    void *user_data, net_subscription_t *subscription);
void net_device_ipv4_event_unsubscribe(net_subscription_t subscription);
int net_device_ipv6_event_subscribe(net_device_t device, int event_id, net_config_event_cb cb,
                                    void *user_data, net_subscription_t *subscription);
void net_device_ipv6_event_unsubscribe(net_subscription_t subscription);

int net_device_ipv4_is_enabled(net_device_t device, int32_t *enabled);
int net_device_ipv4_get_link_local_mode(net_device_t device, int32_t *mode);
int net_device_ipv4_get_address_configuration_mode(net_device_t device, int32_t *mode);
int net_device_ipv4_get_addresses(net_device_t device, net_ipv4_address_t ***addresses);
int net_device_ipv4_get_static_address_configs(net_device_t device, net_ipv4_config_t ***configs);
void net_device_ipv4_address_array_free(net_ipv4_address_t **addresses);
void net_device_ipv4_config_array_free(net_ipv4_config_t **configs);

int net_device_ipv6_is_enabled(net_device_t device, int32_t *enabled);
int net_device_ipv6_get_address_configuration_mode(net_device_t device, int32_t *mode);
int net_device_ipv6_get_ra_auto_configuration_mode(net_device_t device, int32_t *mode);
int net_device_ipv6_get_addresses(net_device_t device, net_ipv6_address_t ***addresses);
int net_device_ipv6_get_static_address_configs(net_device_t device, net_ipv6_address_t ***configs);
void net_device_ipv6_address_array_free(net_ipv6_address_t **addresses);

#ifdef __cplusplus
}
#endif

#endif
