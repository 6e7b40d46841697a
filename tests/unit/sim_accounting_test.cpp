// SPDX-License-Identifier: MIT
// The simulator's accounting of handles, arrays and subscriptions: every
// misuse reported naming the calls, released memory never reused and, under
// ASan, unreadable.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "netd/netd.h"
#include "netd/netd_values.h"
#include "netd_sim.h"
#include "sim_test_support.h"

#ifdef WAIT_ONLINE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

using namespace sim_unit;

// The tests drive the simulated service through its C calls and compare the text from
// netd_sim::problems() with what they expect. A getter or subscribe call hands out a pointer, and
// the matching release call has to take that same pointer back. One table runs small misuse
// lambdas on a freshly reset simulator and checks wording, order and call numbers. The later tests
// push a released handle through the device calls, then look at what became of released addresses.
// In each test that uses a device, add_device() comes before handle(), which looks the device up
// by name.
TEST_F(SimTest, CleanUseLeavesNoProblem)
{
    // Both families get a static address so that the static getters have an entry to return and
    // the release functions have real content to free.
    netd_sim::add_device({.name = "eth0", .ipv4_static = {"198.51.100.2"}, .ipv6_static = {"2001:db8::2"}});
    net_device_t eth0 = handle("eth0");
    net_ipv4_address_t **v4 = nullptr;
    net_ipv4_config_t **v4_static = nullptr;
    net_ipv6_address_t **v6 = nullptr;
    net_ipv6_address_t **v6_static = nullptr;
    char *bridge = nullptr;
    ASSERT_EQ(net_device_ipv4_get_addresses(eth0, &v4), 0);
    ASSERT_EQ(net_device_ipv4_get_static_address_configs(eth0, &v4_static), 0);
    ASSERT_EQ(net_device_ipv6_get_addresses(eth0, &v6), 0);
    ASSERT_EQ(net_device_ipv6_get_static_address_configs(eth0, &v6_static), 0);
    ASSERT_EQ(net_device_get_part_of_bridge(eth0, &bridge), 0);
    // A device outside a bridge answers with an empty string, not NULL, so the caller still owns
    // an allocation. It is returned with plain free(), as there is no release function for it
    // here.
    EXPECT_STREQ(bridge, "");
    free(bridge);
    net_subscription_t sub = nullptr;
    ASSERT_EQ(net_device_ipv4_event_subscribe(
                  eth0, NETD_IPV4_EVENT_STATIC_CONFIGS, [](int, void *) {}, nullptr, &sub),
              0);

    net_device_ipv4_event_unsubscribe(sub);
    net_device_ipv4_address_array_free(v4);
    net_device_ipv4_config_array_free(v4_static);
    net_device_ipv6_address_array_free(v6);
    // Both IPv6 arrays go back through the one release function.
    net_device_ipv6_address_array_free(v6_static);
    // NULL is accepted by the array release and adds no problem, unlike a NULL device handle,
    // which the table below expects to be reported.
    net_device_ipv4_address_array_free(nullptr);
    net_device_free(eth0);
    EXPECT_EQ(netd_sim::problems(), std::vector<std::string>{});
}

// One row of the misuse table. The lambda runs with eth0 as the sole device, and the list must
// match problems() in full, so an extra line or a different order fails the row.
struct MisuseCase {
    const char *name;
    std::function<void()> misuse;
    std::vector<std::string> problems;
};

TEST_F(SimTest, EveryMisuseIsReportedNamingTheCalls)
{
    // The call numbers follow from handle(), which uses up calls 1 and 2 when eth0 is the one
    // device. The first call a lambda makes after it is therefore call 3: in the first row
    // net_device_ipv4_get_addresses() is reported as call 3, while the handle itself dates from
    // call 1.
    const MisuseCase cases[] = {
        {"leaked handle and array",
         [] {
             net_device_t eth0 = handle("eth0");
             net_ipv4_address_t **v4 = nullptr;
             net_device_ipv4_get_addresses(eth0, &v4);
         },
         {"leak: device handle of eth0 from net_device_switching_get_active_devices() (call 1), "
          "never released",
          "leak: IPv4 address array of eth0 from net_device_ipv4_get_addresses(eth0) (call 3), "
          "never released"}},
        {"leaked subscription",
         [] {
             net_device_t eth0 = handle("eth0");
             net_subscription_t sub = nullptr;
             net_device_ipv6_event_subscribe(
                 eth0, NETD_IPV6_EVENT_STATIC_CONFIGS, [](int, void *) {}, nullptr, &sub);
             // The device goes back while its subscription is still active. The expected list
             // holds just the subscription leak, so releasing in this order is not a problem in
             // itself, and it does not cancel the subscription either.
             net_device_free(eth0);
         },
         {"leak: IPv6 event subscription of eth0 from net_device_ipv6_event_subscribe(eth0, 2) "
          "(call 3), never cancelled"}},
        {"double release",
         [] {
             net_device_t eth0 = handle("eth0");
             net_device_free(eth0);
             // The message names three calls: this second release (call 4), the call that handed
             // the handle out (call 1) and the first release (call 3).
             net_device_free(eth0);
         },
         {"double release: net_device_free(eth0) (call 4) of the device handle of eth0 from "
          "net_device_switching_get_active_devices() (call 1), already released by "
          "net_device_free(eth0) (call 3)"}},
        {"cancelled twice",
         [] {
             // This row takes no device handle, so numbering starts with the subscribe itself:
             // subscribe is call 1 and the two cancellations are calls 2 and 3. The 0 in the
             // messages is the event, NETD_EVENT_NONE.
             net_subscription_t sub = nullptr;
             net_device_switching_subscribe_to_event(
                 NETD_EVENT_NONE, [](int, void *) {}, nullptr, &sub);
             net_device_switching_event_unsubscribe(sub);
             net_device_switching_event_unsubscribe(sub);
         },
         {"double release: net_device_switching_event_unsubscribe(0) (call 3) of the active-device "
          "subscription from net_device_switching_subscribe_to_event(0) (call 1), already "
          "released by net_device_switching_event_unsubscribe(0) (call 2)"}},
        {"use after release",
         [] {
             net_device_t eth0 = handle("eth0");
             net_device_free(eth0);
             // -1 is a marker: the refused call must return a nonzero code and leave the output as
             // it was.
             int32_t ifindex = -1;
             EXPECT_NE(net_device_get_ifindex(eth0, &ifindex), 0);
             EXPECT_EQ(ifindex, -1);
         },
         {"use after release: net_device_get_ifindex(eth0) (call 4) given the device handle of "
          "eth0 from net_device_switching_get_active_devices() (call 1), released by "
          "net_device_free(eth0) (call 3)"}},
        {"address array to the config release",
         [] {
             net_device_t eth0 = handle("eth0");
             net_ipv4_address_t **v4 = nullptr;
             net_device_ipv4_get_addresses(eth0, &v4);
             // The cast is needed because the two array types are unrelated to the compiler; the
             // simulator has to recognise the mix-up from the pointer at run time.
             net_device_ipv4_config_array_free(reinterpret_cast<net_ipv4_config_t **>(v4));
             // A wrong release leaves the array outstanding, so this correct one is neither a
             // double release nor missing. That is why the row expects a single problem.
             net_device_ipv4_address_array_free(v4);
             net_device_free(eth0);
         },
         {"wrong release function: net_device_ipv4_config_array_free(eth0) (call 4) given the "
          "IPv4 address array of eth0 from net_device_ipv4_get_addresses(eth0) (call 3)"}},
        {"config array to the address release, never released right",
         [] {
             net_device_t eth0 = handle("eth0");
             net_ipv4_config_t **configs = nullptr;
             net_device_ipv4_get_static_address_configs(eth0, &configs);
             // With no correct release afterwards the array counts as leaked too, so this row
             // expects two lines, first the wrong call and then the leak.
             net_device_ipv4_address_array_free(reinterpret_cast<net_ipv4_address_t **>(configs));
             net_device_free(eth0);
         },
         {"wrong release function: net_device_ipv4_address_array_free(eth0) (call 4) given the "
          "IPv4 static config array of eth0 from net_device_ipv4_get_static_address_configs(eth0) "
          "(call 3)",
          "leak: IPv4 static config array of eth0 from "
          "net_device_ipv4_get_static_address_configs(eth0) (call 3), never released"}},
        {"IPv6 array to the IPv4 release",
         [] {
             net_device_t eth0 = handle("eth0");
             net_ipv6_address_t **v6 = nullptr;
             net_device_ipv6_get_addresses(eth0, &v6);
             // The family matters as well as the kind of array: both hold addresses, yet an IPv6
             // array is refused by the IPv4 release and stays valid for its own release on the
             // next line.
             net_device_ipv4_address_array_free(reinterpret_cast<net_ipv4_address_t **>(v6));
             net_device_ipv6_address_array_free(v6);
             net_device_free(eth0);
         },
         {"wrong release function: net_device_ipv4_address_array_free(eth0) (call 4) given the "
          "IPv6 address array of eth0 from net_device_ipv6_get_addresses(eth0) (call 3)"}},
        {"subscription cancelled with the wrong call",
         [] {
             net_device_t eth0 = handle("eth0");
             net_subscription_t sub = nullptr;
             net_device_ipv4_event_address_subscribe(
                 eth0, NETD_EVENT_NONE, [](net_device_t, int, void *) {}, nullptr, &sub);
             // Subscriptions follow the same rule as arrays: the mismatched cancel is reported and
             // changes nothing, and the matching cancel after it ends the subscription without a
             // further problem.
             net_device_ipv6_event_address_unsubscribe(sub);
             net_device_ipv4_event_address_unsubscribe(sub);
             net_device_free(eth0);
         },
         {"wrong release function: net_device_ipv6_event_address_unsubscribe(eth0, 0) (call 4) "
          "given the IPv4 address subscription of eth0 from "
          "net_device_ipv4_event_address_subscribe(eth0, 0) (call 3)"}},
        {"array used as a device",
         [] {
             net_device_t eth0 = handle("eth0");
             net_ipv4_address_t **v4 = nullptr;
             net_device_ipv4_get_addresses(eth0, &v4);
             int32_t type = 0;
             // The pointer is known to the simulator but is not a device, so it is reported as a
             // wrong handle and not as an unknown pointer. The array survives and is released
             // normally below.
             EXPECT_NE(net_device_get_type(reinterpret_cast<net_device_t>(v4), &type), 0);
             net_device_ipv4_address_array_free(v4);
             net_device_free(eth0);
         },
         {"wrong handle: net_device_get_type(eth0) (call 4) given the IPv4 address array of eth0 "
          "from net_device_ipv4_get_addresses(eth0) (call 3)"}},
        {"NULL handle",
         [] {
             // No handle is fetched, so the refused call is call 1. This also shows that a call
             // counts even when it is given NULL.
             int32_t mode = 0;
             EXPECT_NE(net_device_ipv6_get_address_configuration_mode(nullptr, &mode), 0);
         },
         {"null handle: net_device_ipv6_get_address_configuration_mode(NULL) (call 1)"}},
    };
    for (const MisuseCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The reset has to come before each row, since the expected lists count from call 1 and
        // hold just their own row's problems. Adding the device afterwards does not use up a call
        // number.
        netd_sim::reset();
        netd_sim::add_device({.name = "eth0"});
        c.misuse();
        EXPECT_EQ(netd_sim::problems(), c.problems);
    }
}

// A pointer the simulator did not hand out is reported as unknown. The message contains the
// address, which differs between runs, so the test checks the fixed start and a later phrase
// instead of the whole line.
TEST_F(SimTest, UnknownPointerIsReported)
{
    int32_t not_a_handle = 0;
    net_device_free(reinterpret_cast<net_device_t>(&not_a_handle));
    std::vector<std::string> problems = netd_sim::problems();
    // An ASSERT, because problems[0] is read next and would be out of bounds on an empty list.
    ASSERT_EQ(problems.size(), 1u);
    // rfind with position 0 can match only at the start, so a result of 0 means the line begins
    // with this text.
    EXPECT_EQ(problems[0].rfind("unknown pointer: net_device_free(?) (call 1) given 0x", 0), 0u)
        << problems[0];
    EXPECT_NE(problems[0].find("which the service never handed out"), std::string::npos);
}

// Every call that takes a device answers a released handle with a code and
// touches nothing: under ASan the released handle is poisoned memory.
TEST_F(SimTest, EveryCallRefusesAReleasedHandle)
{
    netd_sim::add_device({.name = "eth0"});
    net_device_t gone = handle("eth0");
    net_device_free(gone);

    int32_t value = 0;
    const char *name = nullptr;
    char *text = nullptr;
    net_ipv4_address_t **v4 = nullptr;
    net_ipv4_config_t **v4c = nullptr;
    net_ipv6_address_t **v6 = nullptr;
    net_subscription_t sub = nullptr;
    // Two callback shapes are needed: address events pass the device along, the other
    // subscriptions do not. Neither lambda captures, so both convert to plain C function pointers.
    auto config_cb = [](int, void *) {};
    auto address_cb = [](net_device_t, int, void *) {};
    // A new call that takes a device belongs in this table. Several rows share an output variable,
    // which works because refused calls must leave it alone.
    const std::function<int()> calls[] = {
        [&] { return net_device_get_name(gone, &name); },
        [&] { return net_device_get_ifindex(gone, &value); },
        [&] { return net_device_get_lowerstate(gone, &value); },
        [&] { return net_device_is_zombified(gone, &value); },
        [&] { return net_device_get_type(gone, &value); },
        [&] { return net_device_get_part_of_bridge(gone, &text); },
        [&] { return net_device_event_subscribe(gone, NETD_EVENT_NONE, config_cb, nullptr, &sub); },
        [&] {
            return net_device_ipv4_event_address_subscribe(gone, NETD_EVENT_NONE, address_cb, nullptr, &sub);
        },
        [&] {
            return net_device_ipv6_event_address_subscribe(gone, NETD_EVENT_NONE, address_cb, nullptr, &sub);
        },
        [&] {
            return net_device_ipv4_event_subscribe(gone, NETD_IPV4_EVENT_ENABLED, config_cb, nullptr, &sub);
        },
        [&] {
            return net_device_ipv6_event_subscribe(gone, NETD_IPV6_EVENT_ENABLED, config_cb, nullptr, &sub);
        },
        [&] { return net_device_ipv4_is_enabled(gone, &value); },
        [&] { return net_device_ipv4_get_link_local_mode(gone, &value); },
        [&] { return net_device_ipv4_get_address_configuration_mode(gone, &value); },
        [&] { return net_device_ipv4_get_addresses(gone, &v4); },
        [&] { return net_device_ipv4_get_static_address_configs(gone, &v4c); },
        [&] { return net_device_ipv6_is_enabled(gone, &value); },
        [&] { return net_device_ipv6_get_address_configuration_mode(gone, &value); },
        [&] { return net_device_ipv6_get_ra_auto_configuration_mode(gone, &value); },
        [&] { return net_device_ipv6_get_addresses(gone, &v6); },
        [&] { return net_device_ipv6_get_static_address_configs(gone, &v6); },
    };
    for (const auto &call : calls)
        EXPECT_NE(call(), 0);
    // The pointer outputs began as null, so one that is set here means a refused call handed
    // something out. The shared integer is not checked.
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(v4, nullptr);
    EXPECT_EQ(v4c, nullptr);
    EXPECT_EQ(v6, nullptr);
    EXPECT_EQ(sub, nullptr);

    std::vector<std::string> problems = netd_sim::problems();
    // One report per call: the 21 rows must give 21 lines, so a refusal that goes unreported shows
    // up here.
    ASSERT_EQ(problems.size(), std::size(calls));
    for (const std::string &line : problems)
        EXPECT_EQ(line.rfind("use after release: net_device_", 0), 0u) << line;
}

// Under ASan, with GCC or Clang, a released handle, its name, an array and a
// subscription are unreadable, so that a caller's own read of them is caught.
TEST_F(SimTest, ReleasedMemoryIsPoisonedUnderAsan)
{
#ifndef WAIT_ONLINE_ASAN
    GTEST_SKIP() << "built without the address sanitizer";
#else
    netd_sim::add_device({.name = "eth0", .ipv4_addresses = {{.address = "198.51.100.7"}}});
    net_device_t device = handle("eth0");
    // The name belongs to the handle and has no release call of its own, so it must become
    // unreadable when the handle is released.
    const char *name = nullptr;
    ASSERT_EQ(net_device_get_name(device, &name), 0);
    net_ipv4_address_t **addresses = nullptr;
    ASSERT_EQ(net_device_ipv4_get_addresses(device, &addresses), 0);
    ASSERT_NE(addresses, nullptr);
    net_subscription_t sub = nullptr;
    ASSERT_EQ(net_device_ipv4_event_subscribe(
                  device, NETD_IPV4_EVENT_ENABLED, [](int, void *) {}, nullptr, &sub),
              0);

    // The pointers are kept past their release on purpose. The check asks ASan about the address
    // and does not read the memory behind it.
    const void *held[] = {device, name, addresses, sub};
    // Checking before the release proves that the later poisoning comes from the release calls.
    for (const void *p : held)
        EXPECT_FALSE(__asan_address_is_poisoned(p)) << p;
    net_device_ipv4_event_unsubscribe(sub);
    net_device_ipv4_address_array_free(addresses);
    net_device_free(device);
    for (const void *p : held)
        EXPECT_TRUE(__asan_address_is_poisoned(p)) << p;
    EXPECT_TRUE(netd_sim::problems().empty());
#endif
}

// Use-after-release detection is exact only if no later handle or array
// lands where a released one was.
TEST_F(SimTest, ReleasedMemoryIsNeverHandedOutAgain)
{
    netd_sim::add_device({.name = "eth0"});
    // Old addresses are kept only to be compared, never read through.
    std::vector<const void *> released;
    for (int i = 0; i < 200; i++) {
        net_device_t eth0 = handle("eth0");
        net_ipv4_address_t **v4 = nullptr;
        ASSERT_EQ(net_device_ipv4_get_addresses(eth0, &v4), 0);
        for (const void *old : released) {
            ASSERT_NE(old, eth0);
            // The device has no addresses, yet its array must still be a distinct non-null
            // pointer: a NULL in two rounds would match itself here. By the last round each new
            // pointer is compared with 398 older ones, two from each of 199 rounds.
            ASSERT_NE(old, v4);
        }
        net_device_ipv4_address_array_free(v4);
        net_device_free(eth0);
        released.push_back(eth0);
        released.push_back(v4);
    }
    EXPECT_EQ(netd_sim::problems(), std::vector<std::string>{});
}

} // namespace
