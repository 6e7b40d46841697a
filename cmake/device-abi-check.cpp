// SPDX-License-Identifier: MIT
// The types, layouts and C linkage the system is built for, checked against
// whichever netd.h and vexolog.h are on the include path. The default build compiles
// this against the project's own headers, so the expectations below are
// exactly what those declare; the device build compiles it against the
// device's, where each mismatch fails with one line naming the declaration.
#include <netd.h>
#include <vexolog.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#define EXPECT_TYPE(name, ...)                                                                               \
    static_assert(std::is_same_v<name, __VA_ARGS__>, "netd.h: " #name " is not " #__VA_ARGS__)
// Each function is declared once more with C linkage, under which the
// libraries export it: a header that declares it without extern "C" conflicts
// here, where its calls would otherwise fail to link.
#define EXPECT_FUNCTION(header, name, ...)                                                                   \
    static_assert(std::is_same_v<decltype(name), __VA_ARGS__>, header ": " #name " is not " #__VA_ARGS__);   \
    extern "C" decltype(name) name

// Handles.
EXPECT_TYPE(net_device_t, struct net_device *);
EXPECT_TYPE(net_subscription_t, struct net_subscription *);

// Callback types.
EXPECT_TYPE(net_switching_event_cb, void (*)(int status, void *user_data));
EXPECT_TYPE(net_device_event_cb, void (*)(int status, void *user_data));
EXPECT_TYPE(net_address_event_cb, void (*)(net_device_t device, int status, void *user_data));
EXPECT_TYPE(net_config_event_cb, void (*)(int event_id, void *user_data));

// Address and configuration entries: every field the system reads, with its
// type and its offset, and the entry's size (arrays of them are walked by the
// library, but the system indexes nothing else).
namespace expected {
struct ipv4_address {
    char *address;
    uint32_t prefix_length;
    uint32_t valid_lifetime;
    int32_t origin;
};
struct ipv4_config {
    char *address;
    uint32_t prefix_length;
};
struct ipv6_address {
    char *address;
    uint32_t prefix_length;
    int32_t origin;
};
} // namespace expected

#define EXPECT_FIELD(entry, mirror, field)                                                                   \
    static_assert(std::is_same_v<decltype(entry::field), decltype(expected::mirror::field)> &&               \
                      offsetof(entry, field) == offsetof(expected::mirror, field),                           \
                  "netd.h: " #entry "::" #field " has not the type or offset of the system's entry")
#define EXPECT_SIZE(entry, mirror)                                                                           \
    static_assert(sizeof(entry) == sizeof(expected::mirror) && alignof(entry) == alignof(expected::mirror),  \
                  "netd.h: " #entry " has not the size or alignment of the system's entry")

EXPECT_FIELD(net_ipv4_address_t, ipv4_address, address);
EXPECT_FIELD(net_ipv4_address_t, ipv4_address, prefix_length);
EXPECT_FIELD(net_ipv4_address_t, ipv4_address, valid_lifetime);
EXPECT_FIELD(net_ipv4_address_t, ipv4_address, origin);
EXPECT_SIZE(net_ipv4_address_t, ipv4_address);
EXPECT_FIELD(net_ipv4_config_t, ipv4_config, address);
EXPECT_FIELD(net_ipv4_config_t, ipv4_config, prefix_length);
EXPECT_SIZE(net_ipv4_config_t, ipv4_config);
EXPECT_FIELD(net_ipv6_address_t, ipv6_address, address);
EXPECT_FIELD(net_ipv6_address_t, ipv6_address, prefix_length);
EXPECT_FIELD(net_ipv6_address_t, ipv6_address, origin);
EXPECT_SIZE(net_ipv6_address_t, ipv6_address);

// Functions.
#define EXPECT_CALL(name, ...) EXPECT_FUNCTION("netd.h", name, __VA_ARGS__)
EXPECT_CALL(net_init, int(void));
EXPECT_CALL(net_deinit, void(void));

EXPECT_CALL(net_device_get_name, int(net_device_t, const char **));
EXPECT_CALL(net_device_get_ifindex, int(net_device_t, int32_t *));
EXPECT_CALL(net_device_get_lowerstate, int(net_device_t, int32_t *));
EXPECT_CALL(net_device_is_zombified, int(net_device_t, int32_t *));
EXPECT_CALL(net_device_get_type, int(net_device_t, int32_t *));
EXPECT_CALL(net_device_get_part_of_bridge, int(net_device_t, char **));
EXPECT_CALL(net_device_free, void(net_device_t));

EXPECT_CALL(net_device_switching_get_active_devices, int(net_device_t **));
EXPECT_CALL(net_device_switching_subscribe_to_event,
            int(int, net_switching_event_cb, void *, net_subscription_t *));
EXPECT_CALL(net_device_switching_event_unsubscribe, void(net_subscription_t));

EXPECT_CALL(net_device_event_subscribe,
            int(net_device_t, int, net_device_event_cb, void *, net_subscription_t *));
EXPECT_CALL(net_device_event_unsubscribe, void(net_subscription_t));
EXPECT_CALL(net_device_ipv4_event_address_subscribe,
            int(net_device_t, int, net_address_event_cb, void *, net_subscription_t *));
EXPECT_CALL(net_device_ipv4_event_address_unsubscribe, void(net_subscription_t));
EXPECT_CALL(net_device_ipv6_event_address_subscribe,
            int(net_device_t, int, net_address_event_cb, void *, net_subscription_t *));
EXPECT_CALL(net_device_ipv6_event_address_unsubscribe, void(net_subscription_t));
EXPECT_CALL(net_device_ipv4_event_subscribe,
            int(net_device_t, int, net_config_event_cb, void *, net_subscription_t *));
EXPECT_CALL(net_device_ipv4_event_unsubscribe, void(net_subscription_t));
EXPECT_CALL(net_device_ipv6_event_subscribe,
            int(net_device_t, int, net_config_event_cb, void *, net_subscription_t *));
EXPECT_CALL(net_device_ipv6_event_unsubscribe, void(net_subscription_t));

EXPECT_CALL(net_device_ipv4_is_enabled, int(net_device_t, int32_t *));
EXPECT_CALL(net_device_ipv4_get_link_local_mode, int(net_device_t, int32_t *));
EXPECT_CALL(net_device_ipv4_get_address_configuration_mode, int(net_device_t, int32_t *));
EXPECT_CALL(net_device_ipv4_get_addresses, int(net_device_t, net_ipv4_address_t ***));
EXPECT_CALL(net_device_ipv4_get_static_address_configs, int(net_device_t, net_ipv4_config_t ***));
EXPECT_CALL(net_device_ipv4_address_array_free, void(net_ipv4_address_t **));
EXPECT_CALL(net_device_ipv4_config_array_free, void(net_ipv4_config_t **));

EXPECT_CALL(net_device_ipv6_is_enabled, int(net_device_t, int32_t *));
EXPECT_CALL(net_device_ipv6_get_address_configuration_mode, int(net_device_t, int32_t *));
EXPECT_CALL(net_device_ipv6_get_ra_auto_configuration_mode, int(net_device_t, int32_t *));
EXPECT_CALL(net_device_ipv6_get_addresses, int(net_device_t, net_ipv6_address_t ***));
EXPECT_CALL(net_device_ipv6_get_static_address_configs, int(net_device_t, net_ipv6_address_t ***));
EXPECT_CALL(net_device_ipv6_address_array_free, void(net_ipv6_address_t **));

EXPECT_FUNCTION("vexolog.h", vexo_log_stdout, void(void));
