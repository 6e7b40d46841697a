// SPDX-License-Identifier: MIT
// The simulator's failure injection: which call fails, for which device,
// with which code and output.
#include <glib.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "netd/netd.h"
#include "netd/netd_values.h"
#include "netd_sim.h"
#include "sim_test_support.h"

namespace {

using namespace sim_unit;

// The tests register a failure with netd_sim::fail(), make the named call and check its return
// code, its output variable and the resulting problems() list. A failure can be narrowed to one
// device and one occurrence, or left open so that it hits each matching call. Handles are fetched
// before a failure is set on the call that supplies them, as the helpers would otherwise run into
// it. The last two tests cover registrations that fail() itself rejects by throwing.
TEST_F(SimTest, FailureHitsOnlyItsDeviceAndItsNthCall)
{
    netd_sim::add_device({.name = "eth0"});
    netd_sim::add_device({.name = "eth1"});
    // The count for nth covers calls for eth1 alone. The three eth0 calls below do not advance it,
    // so eth1 sees success, then -7, then success again.
    netd_sim::fail({.call = "net_device_get_ifindex", .code = -7, .device = "eth1", .nth = 2});
    net_device_t eth0 = handle("eth0");
    net_device_t eth1 = handle("eth1");
    int32_t ifindex = 0;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(net_device_get_ifindex(eth0, &ifindex), 0);
    EXPECT_EQ(net_device_get_ifindex(eth1, &ifindex), 0);
    // 99 is a marker that shows the failing call leaves the output untouched.
    ifindex = 99;
    EXPECT_EQ(net_device_get_ifindex(eth1, &ifindex), -7);
    EXPECT_EQ(ifindex, 99);
    EXPECT_EQ(net_device_get_ifindex(eth1, &ifindex), 0);
    // The failure is used up after its one hit, and the real index is written again.
    EXPECT_EQ(ifindex, 3);
    net_device_free(eth0);
    net_device_free(eth1);
}

TEST_F(SimTest, GlobalFailureHitsEveryDeviceAndDevicelessCalls)
{
    netd_sim::add_device({.name = "eth0"});
    netd_sim::add_device({.name = "eth1"});
    // The handles must be taken before the failures are registered, because the second one blocks
    // the call that lists devices.
    std::vector<net_device_t> both = active_devices();
    netd_sim::fail({.call = "net_device_ipv4_get_addresses", .code = -3});
    netd_sim::fail({.call = "net_device_switching_get_active_devices", .code = -4});
    for (net_device_t d : both) {
        net_ipv4_address_t **v4 = nullptr;
        EXPECT_EQ(net_device_ipv4_get_addresses(d, &v4), -3);
        // The failed call hands out nothing, so there is no array to release and the final list
        // stays empty.
        EXPECT_EQ(v4, nullptr);
        net_device_free(d);
    }
    net_device_t *array = nullptr;
    EXPECT_EQ(net_device_switching_get_active_devices(&array), -4);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(netd_sim::problems(), std::vector<std::string>{});
}

// Code 0 makes a call report success while giving NULL, a case callers must handle apart from an
// error code.
TEST_F(SimTest, CodeZeroSucceedsWithNullOutput)
{
    // The bridge is set so that the NULL below can come only from the injected result; without it
    // the call would have a name to return.
    netd_sim::add_device({.name = "eth0", .bridge = "br0"});
    // Fetched first, since the loop below also empties the results of the calls that list devices
    // and read names.
    net_device_t eth0 = handle("eth0");
    for (const char *call :
         {"net_device_get_part_of_bridge", "net_device_ipv6_get_addresses",
          "net_device_switching_get_active_devices", "net_device_get_name", "net_device_event_subscribe"})
        netd_sim::fail({.call = call, .code = 0});
    // bridge and name start non-null, so finding NULL later proves that the call wrote to them.
    // The other outputs start as null and show just that nothing was handed out.
    char sentinel[] = "x";
    char *bridge = sentinel;
    net_ipv6_address_t **v6 = nullptr;
    net_device_t *array = nullptr;
    const char *name = "x";
    net_subscription_t sub = nullptr;
    EXPECT_EQ(net_device_get_part_of_bridge(eth0, &bridge), 0);
    EXPECT_EQ(bridge, nullptr);
    EXPECT_EQ(net_device_ipv6_get_addresses(eth0, &v6), 0);
    EXPECT_EQ(v6, nullptr);
    EXPECT_EQ(net_device_switching_get_active_devices(&array), 0);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(net_device_get_name(eth0, &name), 0);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(net_device_event_subscribe(
                  eth0, NETD_EVENT_NONE, [](int, void *) {}, nullptr, &sub),
              0);
    EXPECT_EQ(sub, nullptr);
    net_device_free(eth0);
    EXPECT_EQ(netd_sim::problems(), std::vector<std::string>{});
}

TEST_F(SimTest, LeaveOutputHandsOutAnArrayThatMustBeReleased)
{
    netd_sim::add_device({.name = "eth0", .ipv4_static = {"198.51.100.4"}});
    net_device_t eth0 = handle("eth0");
    // With leave_output the call returns its error code and still delivers the array, so a caller
    // that skips the release on failure leaks it.
    netd_sim::fail({.call = "net_device_ipv4_get_static_address_configs", .code = -6, .leave_output = true});
    net_ipv4_config_t **configs = nullptr;
    EXPECT_EQ(net_device_ipv4_get_static_address_configs(eth0, &configs), -6);
    // An ASSERT, because the next line reads through the pointer.
    ASSERT_NE(configs, nullptr);
    EXPECT_STREQ(configs[0]->address, "198.51.100.4");
    // problems() can be asked midway: whatever is still held at that moment is listed as a leak.
    // The failed getter still counts as call 3. Once both objects are released, the same query
    // below returns an empty list.
    EXPECT_EQ(netd_sim::problems(),
              (std::vector<std::string>{
                  "leak: device handle of eth0 from net_device_switching_get_active_devices() "
                  "(call 1), never released",
                  "leak: IPv4 static config array of eth0 from "
                  "net_device_ipv4_get_static_address_configs(eth0) (call 3), never released"}));
    net_device_free(eth0);
    net_device_ipv4_config_array_free(configs);
    EXPECT_EQ(netd_sim::problems(), std::vector<std::string>{});
}

TEST_F(SimTest, NetInitCanFail)
{
    netd_sim::fail({.call = "net_init", .code = -5});
    EXPECT_EQ(net_init(), -5);
    // A call that was made to fail is still written to the journal, and it also takes a number,
    // which makes the net_deinit() below call 2.
    EXPECT_EQ(netd_sim::journal(), std::vector<std::string>{"net_init()"});
    // The failed start leaves nothing to end.
    testing::internal::CaptureStderr();
    net_deinit();
    // The report goes to stderr with a "netd-sim: " prefix and is also kept in problems() without
    // it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "netd-sim: net_deinit without net_init: net_deinit() (call 2)\n");
    EXPECT_EQ(netd_sim::problems(),
              std::vector<std::string>{"net_deinit without net_init: net_deinit() (call 2)"});
}

// fail() checks the name when the failure is registered, so a misspelt call stops the test at once
// and cannot leave it passing with a failure that never hits. A void call is refused because it
// has no return value to carry a code.
TEST_F(SimTest, UnknownOrVoidCallCannotBeMadeToFail)
{
    EXPECT_THROW(netd_sim::fail({.call = "net_device_get_ifidx"}), std::invalid_argument);
    EXPECT_THROW(netd_sim::fail({.call = "net_device_free"}), std::invalid_argument);
}

// A failure that names a device for a call without one could never hit.
TEST_F(SimTest, DevicelessCallCannotFailForADevice)
{
    netd_sim::add_device({.name = "eth0"});
    for (const char *call :
         {"net_init", "net_device_switching_get_active_devices", "net_device_switching_subscribe_to_event"}) {
        SCOPED_TRACE(call);
        EXPECT_THROW(netd_sim::fail({.call = call, .device = "eth0"}), std::invalid_argument);
        // The same call is accepted without a device, which shows that the device was the reason
        // for the exception.
        EXPECT_NO_THROW(netd_sim::fail({.call = call}));
    }
    // The counterpart: a call that takes a device may be tied to one.
    EXPECT_NO_THROW(netd_sim::fail({.call = "net_device_get_type", .device = "eth0"}));
}

} // namespace
