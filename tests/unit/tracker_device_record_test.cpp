// SPDX-License-Identifier: MIT
// The device record's comparison of two device handles by interface index.
#include "tracker_fixture.h"

namespace {

TEST_F(TrackerTest, DevicesAreSameComparesIndexes)
{
    netd_sim::add_device(ready("eth0"));
    netd_sim::add_device(ready("eth1"));
    start_service();
    net_device_t eth0 = handle("eth0");
    net_device_t eth0_again = handle("eth0");
    net_device_t eth1 = handle("eth1");

    EXPECT_EQ(devices_are_same(eth0, eth0), 1);
    EXPECT_EQ(events(), (Lines{"get_ifindex(eth0)", "get_ifindex(eth0)"}));
    EXPECT_EQ(devices_are_same(eth0, eth0_again), 1);
    EXPECT_EQ(devices_are_same(eth0, eth1), 0);

    netd_sim::fail({.call = "net_device_get_ifindex", .code = -8, .device = "eth1", .nth = 1});
    clear_events();
    EXPECT_EQ(devices_are_same(eth0, eth1), 0);
    EXPECT_EQ(events(), (Lines{"get_ifindex(eth0)", "get_ifindex(eth1)",
                               "E [eth1] Failed to get device ifindex (-8)!"}));

    // When the first cannot be read, the second is not asked.
    netd_sim::fail({.call = "net_device_get_ifindex", .code = -8, .device = "eth0", .nth = 1});
    clear_events();
    EXPECT_EQ(devices_are_same(eth0, eth1), 0);
    EXPECT_EQ(events(), (Lines{"get_ifindex(eth0)", "E [eth0] Failed to get device ifindex (-8)!"}));
}

} // namespace
