// SPDX-License-Identifier: MIT
// The Linux service's notification queue: at most once per subscription for
// the changes queued meanwhile, in change order, to live subscriptions of the
// right link, with the device handle valid for the call whatever the handler
// releases, in slices that let other sources run. What every libnetd promises
// about delivery is tested in tests/contract.
#include <gtest/gtest.h>
#include <glib.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "device.h"
#include "netd/netd_values.h"
#include "notifications.h"

namespace {

struct Log {
    std::vector<std::string> calls;
    net_subscription_t to_cancel = nullptr;
    net_device_t to_free = nullptr;
};

void run_loop()
{
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

void on_switching(int status, void *data)
{
    static_cast<Log *>(data)->calls.push_back("active " + std::to_string(status));
}

void on_device(int status, void *data)
{
    static_cast<Log *>(data)->calls.push_back("device " + std::to_string(status));
}

// Cancels the subscription it was told to and releases the handle it was
// told to, then reads the device it was handed.
void on_address(net_device_t device, int status, void *data)
{
    auto *log = static_cast<Log *>(data);
    if (log->to_cancel != nullptr)
        subscription_cancel(log->to_cancel);
    if (log->to_free != nullptr)
        device_unref(log->to_free);
    log->to_cancel = nullptr;
    log->to_free = nullptr;
    log->calls.push_back("address " + std::to_string(status) + " ifindex " + std::to_string(device->ifindex));
}

class Notifications : public ::testing::Test {
  protected:
    void TearDown() override
    {
        notifications_clear();
        run_loop();
    }
    static LinkRecord link(int32_t ifindex, uint64_t serial)
    {
        LinkRecord record;
        record.info.ifindex = ifindex;
        record.info.name = "eth" + std::to_string(ifindex);
        record.serial = serial;
        return record;
    }
};

TEST_F(Notifications, DeliveredFromTheLoopNeverInsideTheCall)
{
    Log log;
    net_subscription_t sub = subscription_add(SubscriptionKind::SWITCHING, NETD_EVENT_NONE, nullptr,
                                              reinterpret_cast<void (*)()>(on_switching), &log);
    notify_active_devices_changed();
    notify_active_devices_changed();
    EXPECT_TRUE(log.calls.empty());
    run_loop();
    // Two changes queued together: one call, which reads the state after both.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"active 0"}));
    notify_active_devices_changed();
    run_loop();
    EXPECT_EQ(log.calls, (std::vector<std::string>{"active 0", "active 0"}));
    subscription_cancel(sub);
}

TEST_F(Notifications, OnlyTheSubscriptionsOfThatLinkAndKind)
{
    Log log4, log6, other, dev;
    net_device_t eth1 = device_new(link(1, 10));
    net_device_t eth2 = device_new(link(2, 20));
    auto *address = reinterpret_cast<void (*)()>(on_address);
    subscription_add(SubscriptionKind::IPV4_ADDRESS, NETD_EVENT_NONE, eth1, address, &log4);
    subscription_add(SubscriptionKind::IPV6_ADDRESS, NETD_EVENT_NONE, eth1, address, &log6);
    subscription_add(SubscriptionKind::IPV4_ADDRESS, NETD_EVENT_NONE, eth2, address, &other);
    subscription_add(SubscriptionKind::DEVICE, NETD_EVENT_NONE, eth1, reinterpret_cast<void (*)()>(on_device),
                     &dev);

    notify_addresses_changed(AF_INET, 1, 10);
    // A later link that reuses ifindex 1 is another link.
    notify_addresses_changed(AF_INET, 1, 11);
    notify_device_changed(1, 10);
    run_loop();
    EXPECT_EQ(log4.calls, (std::vector<std::string>{"address 0 ifindex 1"}));
    EXPECT_TRUE(log6.calls.empty());
    EXPECT_TRUE(other.calls.empty());
    EXPECT_EQ(dev.calls, (std::vector<std::string>{"device 0"}));
    device_unref(eth1);
    device_unref(eth2);
}

// Each subscription tags what it is given in one shared list.
struct Tagged {
    std::vector<std::string> *calls;
    std::string tag;
};

void tagged_status(int, void *data)
{
    auto *t = static_cast<Tagged *>(data);
    t->calls->push_back(t->tag);
}

void tagged_address(net_device_t, int, void *data)
{
    tagged_status(0, data);
}

// Changes in the order they came; within one, subscriptions in the order
// they were made, a subscription made again counting from its new start. A
// subscription already queued keeps its place when its link changes again.
TEST_F(Notifications, ChangeOrderThenSubscriptionOrder)
{
    std::vector<std::string> calls;
    net_device_t eth1 = device_new(link(1, 10));
    net_device_t eth2 = device_new(link(2, 20));
    auto *status = reinterpret_cast<void (*)()>(tagged_status);
    auto *address = reinterpret_cast<void (*)()>(tagged_address);
    std::vector<Tagged> tags;
    for (const char *tag : {"a", "b", "c", "d", "e", "f", "g", "b again"})
        tags.push_back({&calls, tag});
    subscription_add(SubscriptionKind::IPV4_ADDRESS, NETD_EVENT_NONE, eth2, address, &tags[0]);
    net_subscription_t b =
        subscription_add(SubscriptionKind::IPV4_ADDRESS, NETD_EVENT_NONE, eth1, address, &tags[1]);
    subscription_add(SubscriptionKind::DEVICE, NETD_EVENT_NONE, eth1, status, &tags[2]);
    subscription_add(SubscriptionKind::IPV4_ADDRESS, NETD_EVENT_NONE, eth1, address, &tags[3]);
    subscription_add(SubscriptionKind::SWITCHING, NETD_EVENT_NONE, nullptr, status, &tags[4]);
    subscription_add(SubscriptionKind::IPV4_ADDRESS, NETD_EVENT_NONE, eth2, address, &tags[5]);
    subscription_add(SubscriptionKind::IPV4_ADDRESS, NETD_EVENT_NONE, eth1, address, &tags[6]);
    subscription_cancel(b);
    subscription_add(SubscriptionKind::IPV4_ADDRESS, NETD_EVENT_NONE, eth1, address, &tags[7]);

    notify_addresses_changed(AF_INET, 1, 10);
    notify_active_devices_changed();
    notify_addresses_changed(AF_INET, 2, 20);
    notify_device_changed(1, 10);
    notify_addresses_changed(AF_INET, 1, 10);
    run_loop();
    EXPECT_EQ(calls, (std::vector<std::string>{"d", "g", "b again", "e", "a", "f", "c"}));
    device_unref(eth1);
    device_unref(eth2);
}

// A change queued before a subscription was made is not for it, even when
// it takes the place of one cancelled meanwhile.
TEST_F(Notifications, MadeAfterTheChangeGetsNothingOfIt)
{
    Log first, second;
    net_device_t eth1 = device_new(link(1, 10));
    auto *device = reinterpret_cast<void (*)()>(on_device);
    net_subscription_t sub =
        subscription_add(SubscriptionKind::DEVICE, NETD_EVENT_NONE, eth1, device, &first);
    notify_device_changed(1, 10);
    subscription_cancel(sub);
    subscription_add(SubscriptionKind::DEVICE, NETD_EVENT_NONE, eth1, device, &second);
    run_loop();
    EXPECT_TRUE(first.calls.empty());
    EXPECT_TRUE(second.calls.empty());
    notify_device_changed(1, 10);
    run_loop();
    EXPECT_EQ(second.calls, (std::vector<std::string>{"device 0"}));
    device_unref(eth1);
}

// Queued, then cancelled (twice: a second cancel is harmless here).
TEST_F(Notifications, CancelledAfterQueueingGetsNothing)
{
    Log log;
    net_device_t eth1 = device_new(link(1, 10));
    net_subscription_t sub = subscription_add(SubscriptionKind::DEVICE, NETD_EVENT_NONE, eth1,
                                              reinterpret_cast<void (*)()>(on_device), &log);
    notify_device_changed(1, 10);
    subscription_cancel(sub);
    subscription_cancel(sub);
    run_loop();
    EXPECT_TRUE(log.calls.empty());
    device_unref(eth1);
}

// The handler cancels its own subscription and releases the caller's handle
// during the call: the device it was handed must stay readable (the
// sanitizers report a use after free otherwise).
TEST_F(Notifications, HandlerReleasesEverythingDuringItsCall)
{
    Log log;
    net_device_t eth1 = device_new(link(1, 10));
    log.to_cancel = subscription_add(SubscriptionKind::IPV4_ADDRESS, NETD_EVENT_NONE, eth1,
                                     reinterpret_cast<void (*)()>(on_address), &log);
    log.to_free = eth1;
    notify_addresses_changed(AF_INET, 1, 10);
    notify_addresses_changed(AF_INET, 1, 10);
    run_loop();
    EXPECT_EQ(log.calls, (std::vector<std::string>{"address 0 ifindex 1"}));
}

// Many subscriptions notified at once are served in slices: a timeout that
// falls due while they are served runs before the last of them, not after
// the whole queue.
TEST_F(Notifications, ALongQueueLetsATimeoutIn)
{
    constexpr int LINKS = 1000;
    std::vector<std::string> calls;
    auto arm_timeout = [](net_device_t, int, void *data) {
        g_timeout_add(
            0,
            [](gpointer out) {
                static_cast<std::vector<std::string> *>(out)->push_back("timeout");
                return G_SOURCE_REMOVE;
            },
            static_cast<Tagged *>(data)->calls);
        tagged_address(nullptr, 0, data);
    };
    std::vector<Tagged> tags(LINKS, Tagged{&calls, "address"});
    std::vector<net_device_t> devices;
    for (int i = 0; i < LINKS; i++) {
        devices.push_back(device_new(link(i + 1, static_cast<uint64_t>(i + 1))));
        auto *handler = i == 0 ? +static_cast<net_address_event_cb>(arm_timeout) : tagged_address;
        subscription_add(SubscriptionKind::IPV4_ADDRESS, NETD_EVENT_NONE, devices.back(),
                         reinterpret_cast<void (*)()>(handler), &tags[static_cast<size_t>(i)]);
    }
    for (int i = 0; i < LINKS; i++)
        notify_addresses_changed(AF_INET, i + 1, static_cast<uint64_t>(i + 1));
    run_loop();
    ASSERT_EQ(calls.size(), static_cast<size_t>(LINKS + 1));
    EXPECT_NE(calls.back(), "timeout");
    for (net_device_t device : devices)
        device_unref(device);
}

TEST_F(Notifications, QueuedByAHandlerWaitsForTheNextDispatch)
{
    struct Chain {
        int calls = 0;
    } chain;
    auto handler = [](int, void *data) {
        if (static_cast<Chain *>(data)->calls++ == 0)
            notify_active_devices_changed();
    };
    subscription_add(SubscriptionKind::SWITCHING, NETD_EVENT_NONE, nullptr,
                     reinterpret_cast<void (*)()>(+static_cast<net_switching_event_cb>(handler)), &chain);
    notify_active_devices_changed();
    g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(chain.calls, 1);
    run_loop();
    EXPECT_EQ(chain.calls, 2);
}

void tagged_config(int event_id, void *data)
{
    auto *t = static_cast<Tagged *>(data);
    t->calls->push_back(t->tag + " " + std::to_string(event_id));
}

// The kernel's IPv6 switch is the IPv6 "enabled" event of that link
// alone: not the other IPv6 configuration events, not IPv4's.
TEST_F(Notifications, Ipv6SwitchIsTheEnabledEventOfItsLink)
{
    std::vector<std::string> calls;
    net_device_t eth1 = device_new(link(1, 10));
    net_device_t eth2 = device_new(link(2, 20));
    auto *config = reinterpret_cast<void (*)()>(tagged_config);
    std::vector<Tagged> tags;
    for (const char *tag : {"enabled", "mode", "ipv4 enabled", "other link", "enabled again"})
        tags.push_back({&calls, tag});
    subscription_add(SubscriptionKind::IPV6_CONFIG, NETD_IPV6_EVENT_ENABLED, eth1, config, &tags[0]);
    subscription_add(SubscriptionKind::IPV6_CONFIG, NETD_IPV6_EVENT_CONFIG_MODE, eth1, config, &tags[1]);
    subscription_add(SubscriptionKind::IPV4_CONFIG, NETD_IPV4_EVENT_ENABLED, eth1, config, &tags[2]);
    subscription_add(SubscriptionKind::IPV6_CONFIG, NETD_IPV6_EVENT_ENABLED, eth2, config, &tags[3]);
    subscription_add(SubscriptionKind::IPV6_CONFIG, NETD_IPV6_EVENT_ENABLED, eth1, config, &tags[4]);
    notify_config_changed(SubscriptionKind::IPV6_CONFIG, NETD_IPV6_EVENT_ENABLED, 1, 10);
    // The same index under a later link's serial is another link.
    notify_config_changed(SubscriptionKind::IPV6_CONFIG, NETD_IPV6_EVENT_ENABLED, 1, 11);
    run_loop();
    std::string enabled = std::to_string(NETD_IPV6_EVENT_ENABLED);
    EXPECT_EQ(calls, (std::vector<std::string>{"enabled " + enabled, "enabled again " + enabled}));
    device_unref(eth1);
    device_unref(eth2);
}

TEST_F(Notifications, ClearDropsWhatIsQueued)
{
    Log log;
    subscription_add(SubscriptionKind::SWITCHING, NETD_EVENT_NONE, nullptr,
                     reinterpret_cast<void (*)()>(on_switching), &log);
    notify_active_devices_changed();
    notifications_clear();
    run_loop();
    EXPECT_TRUE(log.calls.empty());
}

} // namespace
