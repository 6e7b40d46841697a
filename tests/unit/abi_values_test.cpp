// SPDX-License-Identifier: MIT
// The numbers behind the names of netd_values.h, written out once more on
// purpose: they are fixed by the device's service, and everything else (the
// system, both services, the other tests) reads them through the names, so
// a wrong number there would go unnoticed by all of it.
#include "../../src/netd/netd_values.h"

#include <gtest/gtest.h>

namespace {

struct Value {
    const char *name;
    int actual;
    int device;
};

#define VALUE(name, device)                                                                                  \
    {                                                                                                        \
#name, name, device                                                                                  \
    }

const Value VALUES[] = {
    VALUE(NETD_LOWER_STATE_DOWN, 1),
    VALUE(NETD_ZOMBIFIED, 1),
    VALUE(NETD_DEVICE_TYPE_SWITCH_PORT, 7),
    VALUE(NETD_DISABLED, 0),
    VALUE(NETD_IPV4_LINK_LOCAL_NEEDED, 1),
    VALUE(NETD_IPV4_CONFIG_STATIC, 0),
    VALUE(NETD_IPV4_CONFIG_DHCP, 1),
    VALUE(NETD_IPV6_CONFIG_STATIC, 0),
    VALUE(NETD_IPV6_CONFIG_LINK_LOCAL, 1),
    VALUE(NETD_IPV6_CONFIG_STATELESS, 2),
    VALUE(NETD_IPV6_CONFIG_STATEFUL, 3),
    VALUE(NETD_IPV6_RA_STATELESS, 2),
    VALUE(NETD_ORIGIN_DHCP, 2),
    VALUE(NETD_ORIGIN_LINK_LOCAL, 3),
    VALUE(NETD_ORIGIN_SLAAC, 4),
    VALUE(NETD_EVENT_NONE, 0),
    VALUE(NETD_IPV4_EVENT_ENABLED, 1),
    VALUE(NETD_IPV4_EVENT_CONFIG_MODE, 2),
    VALUE(NETD_IPV4_EVENT_STATIC_CONFIGS, 3),
    VALUE(NETD_IPV4_EVENT_LINK_LOCAL_MODE, 4),
    VALUE(NETD_IPV6_EVENT_ENABLED, 0),
    VALUE(NETD_IPV6_EVENT_CONFIG_MODE, 1),
    VALUE(NETD_IPV6_EVENT_STATIC_CONFIGS, 2),
    VALUE(NETD_IPV6_EVENT_RA_MODE, 3),
};

TEST(AbiTest, ServiceValuesAreTheDevicesNumbers)
{
    for (const Value &value : VALUES)
        EXPECT_EQ(value.actual, value.device) << value.name;
}

} // namespace
