// SPDX-License-Identifier: MIT
// The notifications the simulator queues for a change of its model, or on
// request, and to whom it delivers them.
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

using netd_sim::Device;
using namespace sim_unit;

// Changes the model, or asks for a notification outright, and checks which subscribers hear of it
// and in what order. A change, add, removal or notify call only queues; flush then runs the
// callbacks, which add a line such as "device 0" to a Recorder's seen list or raise a Counter's
// calls. Subscriptions must therefore exist before the flush, and seen is compared only after it.
// The first test is driven by a table whose rows pair an edit of eth0 with the exact list it must
// produce.
struct ChangeCase {
    // Shown by SCOPED_TRACE, to tell which row failed.
    const char *name;
    // Run on eth0 through netd_sim::change, once the subscriptions are in place.
    std::function<void(Device &)> edit;
    // The complete list in order of delivery; an empty one means that the edit must stay silent.
    std::vector<std::string> notified;
    bool active = true; // eth0 before the change
};

// The simulator compares the device before and after the edit, so what is notified depends on the
// fields that differ and not on how the edit was written. Setting a field to the value it already
// has, as the last row does, notifies nothing.
TEST_F(SimTest, ChangeQueuesTheNotificationsItsDifferenceImplies)
{
    const ChangeCase cases[] = {
        {"lower state", [](Device &d) { d.lowerstate = NETD_LOWER_STATE_DOWN; }, {"device 0"}},
        {"zombified", [](Device &d) { d.zombified = NETD_ZOMBIFIED; }, {"device 0"}},
        // What the tracker filters the active set by: a change of the set too.
        {"type", [](Device &d) { d.type = NETD_DEVICE_TYPE_SWITCH_PORT; }, {"active_devices 0", "device 0"}},
        {"bridge", [](Device &d) { d.bridge = "br0"; }, {"active_devices 0", "device 0"}},
        {"bridge and lower state, the active set first",
         [](Device &d) {
             // The lower state is edited before the bridge, yet the active set is expected first:
             // the order of delivery does not follow the order of the assignments.
             d.lowerstate = NETD_LOWER_STATE_DOWN;
             d.bridge = "br0";
         },
         {"active_devices 0", "device 0"}},
        {"bridge of an inactive device", [](Device &d) { d.bridge = "br0"; }, {"device 0"}, false},
        {"bridge as the device leaves the set",
         [](Device &d) {
             // Two reasons to notify the active set, the new bridge and the departure, still give
             // a single "active_devices 0".
             d.bridge = "br0";
             d.active = false;
         },
         {"active_devices 0", "device 0"}},
        {"IPv4 address added",
         [](Device &d) { d.ipv4_addresses.push_back({"198.51.100.9"}); },
         {"ipv4_address 0"}},
        {"IPv4 lifetime", [](Device &d) { d.ipv4_addresses[0].valid_lifetime = 60; }, {"ipv4_address 0"}},
        {"IPv4 enabled",
         [](Device &d) { d.ipv4_enabled = NETD_DISABLED; },
         {ipv4_event(NETD_IPV4_EVENT_ENABLED)}},
        {"IPv4 link-local mode",
         [](Device &d) { d.ipv4_link_local_mode = NETD_IPV4_LINK_LOCAL_NEEDED; },
         {ipv4_event(NETD_IPV4_EVENT_LINK_LOCAL_MODE)}},
        {"IPv4 config mode",
         [](Device &d) { d.ipv4_config_mode = NETD_IPV4_CONFIG_DHCP; },
         {ipv4_event(NETD_IPV4_EVENT_CONFIG_MODE)}},
        {"IPv4 static",
         [](Device &d) { d.ipv4_static = {"198.51.100.3"}; },
         {ipv4_event(NETD_IPV4_EVENT_STATIC_CONFIGS)}},
        {"IPv6 address origin",
         [](Device &d) { d.ipv6_addresses[0].origin = NETD_ORIGIN_SLAAC; },
         {"ipv6_address 0"}},
        {"IPv6 enabled",
         [](Device &d) { d.ipv6_enabled = NETD_DISABLED; },
         {ipv6_event(NETD_IPV6_EVENT_ENABLED)}},
        {"IPv6 config mode",
         [](Device &d) { d.ipv6_config_mode = NETD_IPV6_CONFIG_STATELESS; },
         {ipv6_event(NETD_IPV6_EVENT_CONFIG_MODE)}},
        {"IPv6 static",
         [](Device &d) { d.ipv6_static = {"2001:db8::3"}; },
         {ipv6_event(NETD_IPV6_EVENT_STATIC_CONFIGS)}},
        {"IPv6 RA mode",
         [](Device &d) { d.ipv6_ra_mode = NETD_IPV6_RA_STATELESS; },
         {ipv6_event(NETD_IPV6_EVENT_RA_MODE)}},
        {"deactivated", [](Device &d) { d.active = false; }, {"active_devices 0"}},
        {"several at once",
         [](Device &d) {
             // Four edits in mixed order come out as active set, device, IPv4 and then IPv6, one
             // notification for each.
             d.active = false;
             d.ipv6_ra_mode = NETD_IPV6_RA_STATELESS;
             d.lowerstate = NETD_LOWER_STATE_DOWN;
             d.ipv4_config_mode = NETD_IPV4_CONFIG_DHCP;
         },
         {"active_devices 0", "device 0", ipv4_event(NETD_IPV4_EVENT_CONFIG_MODE),
          ipv6_event(NETD_IPV6_EVENT_RA_MODE)}},
        {"ifindex and name", [](Device &d) { d.ifindex = 42; }, {}},
        {"no difference", [](Device &d) { d.lowerstate = NETD_LOWER_STATE_UP; }, {}},
    };
    for (const ChangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the row from an empty model, so that the edits of earlier rows cannot add to its
        // difference.
        netd_sim::reset();
        // One address of each family is there from the start, because some rows edit the entry at
        // index 0.
        netd_sim::add_device({.name = "eth0",
                              .ipv4_addresses = {{"198.51.100.2"}},
                              .ipv6_addresses = {{"fe80::1", 64, NETD_ORIGIN_LINK_LOCAL}}});
        // An untouched neighbour, to show that the notifications of eth0 do not reach another
        // device's subscriptions.
        netd_sim::add_device({.name = "eth1"});
        Recorder eth0;
        Recorder eth1;
        // Only this recorder listens to the active set, so the other one must stay empty even in
        // rows that change the set.
        eth0.subscribe_switching();
        // The handle is taken while eth0 is active; rows that need it inactive deactivate it only
        // afterwards.
        eth0.subscribe_device(handle("eth0"));
        eth1.subscribe_device(handle("eth1"));
        if (!c.active) {
            netd_sim::change("eth0", [](Device &d) { d.active = false; });
            // Delivers the notification of the preparation itself, so that it can be cleared; left
            // in the queue, it would arrive together with those of the row.
            netd_sim::flush();
            eth0.seen.clear();
        }

        netd_sim::change("eth0", c.edit);
        netd_sim::flush();
        EXPECT_EQ(eth0.seen, c.notified);
        EXPECT_EQ(eth1.seen, std::vector<std::string>{});
        // Address callbacks are also passed a device handle, which is compared by pointer.
        for (net_device_t d : eth0.address_devices)
            EXPECT_EQ(d, eth0.device); // the handle the subscription was made with
    }
}

TEST_F(SimTest, AddAndRemoveNotifyTheActiveSetAndTheDevice)
{
    netd_sim::add_device({.name = "eth0"});
    Recorder r;
    r.subscribe_switching();
    r.subscribe_device(handle("eth0"));
    netd_sim::add_device({.name = "eth1"});
    // Adding an inactive device leaves the active set as it was, so this line adds nothing to the
    // expected list.
    netd_sim::add_device({.name = "eth2", .active = false});
    netd_sim::remove_device("eth0");
    netd_sim::flush();
    // The first "active_devices 0" is for adding eth1, the second for removing eth0, and "device
    // 0" tells eth0's own subscriber of the removal.
    EXPECT_EQ(r.seen, (std::vector<std::string>{"active_devices 0", "active_devices 0", "device 0"}));
}

TEST_F(SimTest, ExplicitNotificationsCarryTheirStatusOrEventId)
{
    netd_sim::add_device({.name = "eth0"});
    Recorder r;
    r.subscribe_switching();
    r.subscribe_device(handle("eth0"));
    // No model change is needed here: the status is handed to the callback as given, negative
    // values included.
    netd_sim::notify_active_devices(-3);
    netd_sim::notify_device_event("eth0", 5);
    netd_sim::notify_ipv4_address("eth0", 1);
    netd_sim::notify_ipv6_address("eth0", 0);
    netd_sim::notify_ipv4_event("eth0", NETD_IPV4_EVENT_STATIC_CONFIGS);
    netd_sim::notify_ipv6_event("eth0", NETD_IPV6_EVENT_ENABLED);
    netd_sim::notify_ipv4_event("eth0", 9); // nobody subscribed to 9
    netd_sim::flush();
    EXPECT_EQ(r.seen, (std::vector<std::string>{"active_devices -3", "device 5", "ipv4_address 1",
                                                "ipv6_address 0", ipv4_event(NETD_IPV4_EVENT_STATIC_CONFIGS),
                                                ipv6_event(NETD_IPV6_EVENT_ENABLED)}));
    // An unknown device is refused by the call itself, without waiting for a flush.
    EXPECT_THROW(netd_sim::notify_device_event("eth9", 0), std::invalid_argument);
}

TEST_F(SimTest, NotificationsGoOnlyToLiveSubscriptionsOfTheirDeviceAndEventId)
{
    netd_sim::add_device({.name = "eth0"});
    Counter enabled;
    Counter mode;
    // Both counters share one handle, which is therefore released only once at the end.
    enabled.device = mode.device = handle("eth0");
    net_subscription_t enabled_sub = nullptr;
    net_subscription_t mode_sub = nullptr;
    // The counter's address is the user data, so on_counted knows which subscription was called.
    ASSERT_EQ(net_device_ipv6_event_subscribe(enabled.device, NETD_IPV6_EVENT_ENABLED, on_counted, &enabled,
                                              &enabled_sub),
              0);
    ASSERT_EQ(net_device_ipv6_event_subscribe(mode.device, NETD_IPV6_EVENT_CONFIG_MODE, on_counted, &mode,
                                              &mode_sub),
              0);
    // A second handle of the same device shares its notifications.
    net_device_t again = handle("eth0");
    Counter via_again;
    via_again.device = again;
    net_subscription_t again_sub = nullptr;
    ASSERT_EQ(net_device_ipv6_event_subscribe(again, NETD_IPV6_EVENT_CONFIG_MODE, on_counted, &via_again,
                                              &again_sub),
              0);

    // Changes the configuration mode alone: the two subscriptions to that event are called once
    // each, and the one to NETD_IPV6_EVENT_ENABLED on the same handle is not called.
    netd_sim::change("eth0", [](Device &d) { d.ipv6_config_mode = NETD_IPV6_CONFIG_STATEFUL; });
    netd_sim::flush();
    EXPECT_EQ(enabled.calls, 0);
    EXPECT_EQ(mode.calls, 1);
    EXPECT_EQ(via_again.calls, 1);
    EXPECT_FALSE(mode.nested || via_again.nested);

    // Subscriptions are cancelled while the handles they were made on are still held.
    net_device_ipv6_event_unsubscribe(enabled_sub);
    net_device_ipv6_event_unsubscribe(mode_sub);
    net_device_ipv6_event_unsubscribe(again_sub);
    net_device_free(again);
    // Also releases enabled.device, which is the same handle; freeing that as well would be a
    // double release.
    net_device_free(mode.device);
    EXPECT_EQ(netd_sim::problems(), std::vector<std::string>{});
}

} // namespace
