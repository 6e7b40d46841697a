// SPDX-License-Identifier: MIT
// The simulator's device model as its handles and arrays report it, and the
// journal of calls.
#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "netd/netd.h"
#include "netd/netd_values.h"
#include "netd_sim.h"
#include "sim_test_support.h"

namespace {

using namespace sim_unit;
using netd_sim::Device;

// Builds a device model with add_device, change and remove_device, then reads it back through the
// netd C calls and compares what handles, address arrays and the journal say. A handle stays tied
// to one device: later reads through it see the device's present name and state, and it still
// answers once the device is removed. Handles, arrays and subscriptions belong to the caller and
// the simulator keeps account of them, so the tests release what they took and end by expecting
// problems() to be empty.
TEST_F(SimTest, EachReadHandsOutFreshHandlesOfActiveDevicesInModelOrder)
{
    netd_sim::add_device({.name = "eth0"});
    // The inactive device takes an index like the others, which is why eth1 ends up with 4, but it
    // must not appear among the two active devices.
    netd_sim::add_device({.name = "wlan0", .active = false});
    // A device with a null name can only be told by its index, so the index is kept for the
    // comparison further down.
    int32_t eth1_index = netd_sim::add_device({.name = "eth1", .name_null = true});

    std::vector<net_device_t> first = active_devices();
    std::vector<net_device_t> second = active_devices();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    // Both sets are still held, so the second read cannot have reused a freed address: different
    // pointers prove that it made a handle of its own.
    EXPECT_NE(first[0], second[0]);

    // Starts out non-null, so that the null expected for eth1 can only have been written by the
    // call.
    const char *name = "unset";
    ASSERT_EQ(net_device_get_name(first[0], &name), 0);
    EXPECT_STREQ(name, "eth0");
    ASSERT_EQ(net_device_get_name(first[1], &name), 0);
    EXPECT_EQ(name, nullptr); // name_null
    int32_t ifindex = 0;
    // Goes through the second set, to show that both reads list eth1 at the same position.
    ASSERT_EQ(net_device_get_ifindex(second[1], &ifindex), 0);
    EXPECT_EQ(ifindex, eth1_index);
    EXPECT_EQ(eth1_index, 4); // after eth0 (2) and wlan0 (3)

    // Two reads gave two handles for the same device, and releasing one does not release the
    // other.
    for (net_device_t d : first)
        net_device_free(d);
    for (net_device_t d : second)
        net_device_free(d);
    EXPECT_EQ(netd_sim::problems(), std::vector<std::string>{});
}

TEST_F(SimTest, RemovedDeviceLeavesTheActiveSetAndItsHandlesReportZombified)
{
    // DHCP differs from the mode a device has by default, so reading it back after the removal
    // proves that the device's own values were kept.
    netd_sim::add_device({.name = "eth0", .ipv4_config_mode = NETD_IPV4_CONFIG_DHCP});
    netd_sim::add_device({.name = "eth1"});
    // Taken before the removal, because handles come from the active set and eth0 is about to
    // leave it.
    net_device_t eth0 = handle("eth0");
    netd_sim::remove_device("eth0");

    int32_t value = 0;
    // The call itself still succeeds on a removed device; the removal shows in the value, not in
    // the return code.
    ASSERT_EQ(net_device_is_zombified(eth0, &value), 0);
    EXPECT_EQ(value, NETD_ZOMBIFIED);
    ASSERT_EQ(net_device_ipv4_get_address_configuration_mode(eth0, &value), 0);
    EXPECT_EQ(value, NETD_IPV4_CONFIG_DHCP); // its last values stay readable
    const char *name = nullptr;
    ASSERT_EQ(net_device_get_name(eth0, &name), 0);
    EXPECT_STREQ(name, "eth0");
    ASSERT_EQ(net_device_get_ifindex(eth0, &value), 0);
    EXPECT_EQ(value, 0); // no live device's
    EXPECT_EQ(netd_sim::find("eth0"), nullptr);

    std::vector<net_device_t> now = active_devices();
    ASSERT_EQ(now.size(), 1u);
    ASSERT_EQ(net_device_get_name(now[0], &name), 0);
    EXPECT_STREQ(name, "eth1");
    net_device_free(now[0]);
    // The handle outlives its device and still has to be released by its holder.
    net_device_free(eth0);
    EXPECT_EQ(netd_sim::problems(), std::vector<std::string>{});
}

// A new device may take a removed one's index at once; two live ones never
// share one.
TEST_F(SimTest, RemovedDevicesIndexIsFreeForANewOne)
{
    // With an empty model eth0 gets index 2 and eth1 gets 3; both are kept to provoke the clashes
    // below.
    int32_t index = netd_sim::add_device({.name = "eth0"});
    int32_t eth1_index = netd_sim::add_device({.name = "eth1"});
    net_device_t old = handle("eth0");
    // Asks for index 3 while eth1 is live and holds it, so the add is refused with an exception.
    EXPECT_THROW(netd_sim::add_device({.name = "eth2", .ifindex = eth1_index}), std::invalid_argument);
    EXPECT_THROW(netd_sim::change("eth1",
                                  [&](Device &d) {
                                      d.ifindex = index;
                                      // A valid edit next to the clashing one: it lets the check
                                      // below show that a refused change is dropped whole, not
                                      // applied up to the fault.
                                      d.lowerstate = NETD_LOWER_STATE_DOWN;
                                  }),
                 std::invalid_argument);
    EXPECT_EQ(netd_sim::find("eth1")->lowerstate, NETD_LOWER_STATE_UP); // unchanged

    netd_sim::remove_device("eth0");
    // The same request for a taken index that failed above now succeeds, since the holder of index
    // 2 is gone.
    EXPECT_EQ(netd_sim::add_device({.name = "eth2", .ifindex = index}), index);
    net_device_t fresh = handle("eth2");
    // Starts at -1, so that the 0 expected from the old handle must come from the call.
    int32_t value = -1;
    // The old handle must not pick up eth2 just because eth2 now has eth0's former index: a handle
    // follows its device, not a number.
    ASSERT_EQ(net_device_get_ifindex(old, &value), 0);
    EXPECT_EQ(value, 0);
    ASSERT_EQ(net_device_get_ifindex(fresh, &value), 0);
    EXPECT_EQ(value, index);
    ASSERT_EQ(net_device_is_zombified(fresh, &value), 0);
    EXPECT_EQ(value, NETD_NOT_ZOMBIFIED);
    net_device_free(old);
    net_device_free(fresh);
    EXPECT_EQ(netd_sim::problems(), std::vector<std::string>{});
}

// A handle reports the current name; the texts it handed out before stay
// readable until it is released (ASan would catch a freed one). The journal
// goes on naming the handle as it was handed out.
TEST_F(SimTest, RenamedDeviceReportsItsNewName)
{
    netd_sim::add_device({.name = "eth0"});
    net_device_t eth0 = handle("eth0");
    // Keeps the pointer from the first read, not a copy, because the lifetime of that very text is
    // under test.
    const char *before = nullptr;
    ASSERT_EQ(net_device_get_name(eth0, &before), 0);
    netd_sim::change("eth0", [](Device &d) { d.name = "lan0"; });
    const char *after = nullptr;
    ASSERT_EQ(net_device_get_name(eth0, &after), 0);
    EXPECT_STREQ(after, "lan0");
    EXPECT_STREQ(before, "eth0");
    const char *again = nullptr;
    ASSERT_EQ(net_device_get_name(eth0, &again), 0);
    // Compares pointers, not characters: repeated reads under one name return the same text, so
    // they do not pile up storage.
    EXPECT_EQ(again, after); // no new text without a rename
    // The device is looked up by its current name, so it has to be called lan0 here.
    netd_sim::change("lan0", [](Device &d) { d.name = "eth0"; });
    ASSERT_EQ(net_device_get_name(eth0, &again), 0);
    EXPECT_STREQ(again, "eth0");
    // Two renames later, the text of the middle name is still readable too.
    EXPECT_STREQ(after, "lan0");
    EXPECT_EQ(netd_sim::journal().back(), "net_device_get_name(eth0)");
    net_device_free(eth0);
    EXPECT_EQ(netd_sim::problems(), std::vector<std::string>{});
}

TEST_F(SimTest, AddressArraysHoldTheModelsEntries)
{
    // The lists have different lengths, two IPv6 addresses against one entry in the others, so
    // that the end of an array is checked at index 2 as well as at index 1.
    netd_sim::add_device(
        {.name = "eth0",
         .ipv4_addresses = {{"198.51.100.7", 25, 600, NETD_ORIGIN_DHCP}},
         .ipv4_static = {"198.51.100.8"},
         .ipv6_addresses = {{"fe80::1", 64, NETD_ORIGIN_LINK_LOCAL}, {"2001:db8::5", 64, NETD_ORIGIN_SLAAC}},
         .ipv6_static = {"2001:db8::9"}});
    net_device_t eth0 = handle("eth0");
    net_ipv4_address_t **v4 = nullptr;
    net_ipv4_config_t **v4c = nullptr;
    net_ipv6_address_t **v6 = nullptr;
    net_ipv6_address_t **v6c = nullptr;
    ASSERT_EQ(net_device_ipv4_get_addresses(eth0, &v4), 0);
    ASSERT_EQ(net_device_ipv4_get_static_address_configs(eth0, &v4c), 0);
    ASSERT_EQ(net_device_ipv6_get_addresses(eth0, &v6), 0);
    ASSERT_EQ(net_device_ipv6_get_static_address_configs(eth0, &v6c), 0);

    // Stops the test before the lines below would dereference a null entry.
    ASSERT_NE(v4[0], nullptr);
    EXPECT_STREQ(v4[0]->address, "198.51.100.7");
    EXPECT_EQ(v4[0]->prefix_length, 25u);
    EXPECT_EQ(v4[0]->valid_lifetime, 600u);
    EXPECT_EQ(v4[0]->origin, NETD_ORIGIN_DHCP);
    // An array has no separate count: a null pointer after the last entry ends it, here at index 1
    // for one address.
    EXPECT_EQ(v4[1], nullptr);
    EXPECT_STREQ(v4c[0]->address, "198.51.100.8");
    EXPECT_EQ(v4c[1], nullptr);
    // The entries come in the order the model lists them, link-local first.
    EXPECT_STREQ(v6[0]->address, "fe80::1");
    EXPECT_EQ(v6[0]->origin, NETD_ORIGIN_LINK_LOCAL);
    EXPECT_STREQ(v6[1]->address, "2001:db8::5");
    EXPECT_EQ(v6[1]->origin, NETD_ORIGIN_SLAAC);
    EXPECT_EQ(v6[2], nullptr);
    EXPECT_STREQ(v6c[0]->address, "2001:db8::9");
    EXPECT_EQ(v6c[1], nullptr);

    net_device_ipv4_address_array_free(v4);
    net_device_ipv4_config_array_free(v4c);
    net_device_ipv6_address_array_free(v6);
    // Static IPv6 configurations use the same entry type as IPv6 addresses and so share their free
    // function, whereas the IPv4 ones have a type and a free function of their own.
    net_device_ipv6_address_array_free(v6c);
    net_device_free(eth0);
    EXPECT_EQ(netd_sim::problems(), std::vector<std::string>{});
}

TEST_F(SimTest, JournalNamesEveryCallWithItsArguments)
{
    netd_sim::add_device({.name = "eth0"});
    net_device_t eth0 = handle("eth0");
    // Drops the calls that handle() made, so that the expected list starts with the first
    // subscription.
    netd_sim::clear_journal();

    net_subscription_t sw = nullptr;
    net_subscription_t v4 = nullptr;
    net_subscription_t v6addr = nullptr;
    net_ipv4_address_t **addresses = nullptr;
    int32_t mode = 0;
    net_device_switching_subscribe_to_event(
        NETD_EVENT_NONE, [](int, void *) {}, nullptr, &sw);
    net_device_ipv4_event_subscribe(
        eth0, NETD_IPV4_EVENT_LINK_LOCAL_MODE, [](int, void *) {}, nullptr, &v4);
    net_device_ipv6_event_address_subscribe(
        eth0, NETD_EVENT_NONE, [](net_device_t, int, void *) {}, nullptr, &v6addr);
    net_device_ipv6_get_ra_auto_configuration_mode(eth0, &mode);
    net_device_ipv4_get_addresses(eth0, &addresses);
    // The array is passed without its device, yet the journal names eth0: the simulator remembers
    // which device an array was read from.
    net_device_ipv4_address_array_free(addresses);
    // Freeing null is journaled as NULL and is not counted as a problem.
    net_device_ipv4_address_array_free(nullptr);
    // Only the subscription is passed in; the device and event id in the journal line are those it
    // was made with.
    net_device_ipv4_event_unsubscribe(v4);
    net_device_ipv6_event_address_unsubscribe(v6addr);
    net_device_switching_event_unsubscribe(sw);
    net_device_free(eth0);

    // The journal's text, numbers included: what a NETD_SIM_JOURNAL file holds.
    EXPECT_EQ(netd_sim::journal(), (std::vector<std::string>{
                                       "net_device_switching_subscribe_to_event(0)",
                                       "net_device_ipv4_event_subscribe(eth0, 4)",
                                       "net_device_ipv6_event_address_subscribe(eth0, 0)",
                                       "net_device_ipv6_get_ra_auto_configuration_mode(eth0)",
                                       "net_device_ipv4_get_addresses(eth0)",
                                       "net_device_ipv4_address_array_free(eth0)",
                                       "net_device_ipv4_address_array_free(NULL)",
                                       "net_device_ipv4_event_unsubscribe(eth0, 4)",
                                       "net_device_ipv6_event_address_unsubscribe(eth0, 0)",
                                       "net_device_switching_event_unsubscribe(0)",
                                       "net_device_free(eth0)",
                                   }));
    EXPECT_EQ(netd_sim::problems(), std::vector<std::string>{});
}

} // namespace
