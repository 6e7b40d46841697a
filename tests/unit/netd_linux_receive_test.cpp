// SPDX-License-Identifier: MIT
// The Linux service's receive path against a fake kernel behind its socket:
// a resync whose dump the kernel never answers, and a link with no IPv6
// address whose IPv6 is switched off, which only its routes tell.
#include <gtest/gtest.h>
#include <glib.h>
#include <linux/if.h>
#include <linux/if_addr.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "netd/netd.h"
#include "netd/netd_values.h"
#include "receive.h"

namespace {

FakeLink link(int32_t ifindex, const char *name, uint32_t flags = IFF_UP | IFF_RUNNING | IFF_LOWER_UP)
{
    FakeLink l;
    l.ifindex = ifindex;
    l.name = name;
    l.flags = flags;
    l.kind = "veth";
    l.hardware = {2, 0, 0, 0, 0, static_cast<uint8_t>(ifindex)};
    return l;
}

// Runs the default main context until done() holds or timeout_ms pass;
// whether it held.
template <typename Done> bool run_until(Done done, int timeout_ms)
{
    bool expired = false;
    guint guard = g_timeout_add(
        timeout_ms, [](gpointer flag) { return *static_cast<bool *>(flag) = true, G_SOURCE_REMOVE; },
        &expired);
    while (!done() && !expired)
        g_main_context_iteration(nullptr, TRUE);
    if (!expired)
        g_source_remove(guard);
    return done();
}

net_device_t active_device(const char *name)
{
    net_device_t *devices = nullptr;
    if (net_device_switching_get_active_devices(&devices) != 0)
        return nullptr;
    net_device_t found = nullptr;
    for (net_device_t *d = devices; *d != nullptr; d++) {
        const char *got = nullptr;
        if (found == nullptr && net_device_get_name(*d, &got) == 0 && std::string(got) == name)
            found = *d;
        else
            net_device_free(*d);
    }
    g_free(devices);
    return found;
}

std::vector<std::string> ipv4_addresses(net_device_t device)
{
    std::vector<std::string> out;
    net_ipv4_address_t **list = nullptr;
    if (net_device_ipv4_get_addresses(device, &list) != 0)
        return out;
    for (auto **a = list; *a != nullptr; a++)
        out.push_back((*a)->address);
    net_device_ipv4_address_array_free(list);
    return out;
}

class Receive : public ::testing::Test {
  protected:
    void SetUp() override
    {
        setenv("NETD_INTERFACES_CONF", "/nonexistent/interfaces.conf", 1);
        fake_kernel_install(1 << 20);
    }
    void TearDown() override
    {
        stop();
        fake_kernel_uninstall();
        receive_set_delays(nullptr);
    }
    void stop()
    {
        for (net_subscription_t sub : subscriptions)
            net_device_ipv6_event_unsubscribe(sub);
        subscriptions.clear();
        if (device != nullptr)
            net_device_free(device);
        device = nullptr;
        net_deinit();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    net_device_t device = nullptr;
    std::vector<net_subscription_t> subscriptions;
};

// An overrun loses the lease's notification, and the dump that follows is
// never answered. It is dropped when it stays unanswered for a whole period
// of its deadline, and the next one brings the lease.
TEST_F(Receive, ResyncNeverAnsweredIsAskedAgainAndTheLostLeaseSeen)
{
    const ReceiveDelays delays{100, 1600, 200};
    receive_set_delays(&delays);
    fake_kernel_set_link(link(2, "eth0"));
    fake_kernel_set_link(link(3, "eth1"));
    ASSERT_EQ(net_init(), 0);
    device = active_device("eth0");
    ASSERT_NE(device, nullptr);
    int notified = 0;
    net_subscription_t sub = nullptr;
    ASSERT_EQ(net_device_ipv4_event_address_subscribe(
                  device, NETD_EVENT_NONE, [](net_device_t, int, void *n) { ++*static_cast<int *>(n); },
                  &notified, &sub),
              0);

    // A burst on eth1 fills the buffer; the lease's notification is lost.
    fake_kernel_set_receive_buffer(2048);
    for (int i = 1; i <= 60; i++)
        fake_kernel_set_address(fake_address(3, ("203.0.113." + std::to_string(i)).c_str(), 32));
    fake_kernel_set_address(fake_address(2, "198.51.100.10", 24, 0, 600));
    ASSERT_GT(fake_kernel_overruns(), 0u);
    fake_kernel_set_receive_buffer(1 << 20);
    fake_kernel_withhold_dumps(1);
    unsigned answered = fake_kernel_dumps_answered();

    gint64 start = g_get_monotonic_time();
    ASSERT_TRUE(run_until([&] { return notified > 0; }, 3000)) << "the lost lease was never seen";
    gint64 waited_ms = (g_get_monotonic_time() - start) / 1000;
    EXPECT_EQ(ipv4_addresses(device), std::vector<std::string>{"198.51.100.10"});
    // Given up after one to two periods without a reply, then answered.
    EXPECT_GE(waited_ms, 200);
    EXPECT_LT(waited_ms, 1000);
    EXPECT_GT(fake_kernel_dumps_answered(), answered);
    net_device_ipv4_event_address_unsubscribe(sub);
}

struct RouteWatchCase {
    const char *name;
    bool link_local; // the link has an IPv6 address
    bool carrier;
    bool subscribed; // someone waits for its IPv6 switch
    bool joined;     // so the IPv6 route group is joined
};

const RouteWatchCase ROUTE_WATCH_CASES[] = {
    {"address-less link waited for", false, true, true, true},
    // The deletion of its addresses tells that IPv6 went off.
    {"link with a link-local address", true, true, true, false},
    // Without carrier it does not count, whatever IPv6 does.
    {"link without carrier", false, false, true, false},
    {"nobody waits for it", false, true, false, false},
};

// The route group is joined only for an address-less link with carrier that
// someone waits for; switching IPv6 off on it is then seen and notified as
// the "enabled" event, and the group is left.
TEST_F(Receive, Ipv6SwitchedOffOnAnAddressLessLink)
{
    for (const RouteWatchCase &c : ROUTE_WATCH_CASES) {
        SCOPED_TRACE(c.name);
        fake_kernel_install(1 << 20);
        uint32_t flags = IFF_UP | (c.carrier ? IFF_RUNNING | IFF_LOWER_UP : 0);
        fake_kernel_set_link(link(2, "eth0", flags));
        if (c.link_local)
            fake_kernel_set_address(fake_address(2, "fe80::2", 64, IFA_F_PERMANENT));
        ASSERT_EQ(net_init(), 0);
        device = active_device("eth0");
        ASSERT_NE(device, nullptr);
        int notified = 0;
        if (c.subscribed) {
            net_subscription_t sub = nullptr;
            ASSERT_EQ(net_device_ipv6_event_subscribe(
                          device, NETD_IPV6_EVENT_ENABLED, [](int, void *n) { ++*static_cast<int *>(n); },
                          &notified, &sub),
                      0);
            subscriptions.push_back(sub);
        }
        run_until([] { return fake_kernel_idle(); }, 1000);
        EXPECT_EQ(fake_kernel_route_group_joined(), c.joined);
        EXPECT_EQ(receive_route_group_joined(), c.joined);

        fake_kernel_set_ipv6(2, false);
        // Told by the deletion of the addresses, or by the route; without
        // carrier the link is not waited for anyway.
        bool seen = c.link_local || c.joined;
        if (c.subscribed) {
            EXPECT_EQ(run_until([&] { return notified > 0; }, 500), seen);
            int32_t enabled = -1;
            EXPECT_EQ(net_device_ipv6_is_enabled(device, &enabled), 0);
            EXPECT_EQ(enabled, seen ? NETD_DISABLED : NETD_ENABLED);
        }
        run_until([] { return fake_kernel_idle(); }, 1000);
        EXPECT_FALSE(fake_kernel_route_group_joined());
        stop();
    }
}

} // namespace
