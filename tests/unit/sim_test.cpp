// SPDX-License-Identifier: MIT
// The simulator itself: its accounting, its notifications, its failure
// injection and its scenario files.
#include <glib-unix.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "netd/netd.h"
#include "netd/netd_values.h"
#include "netd_sim.h"

#ifdef WAIT_ONLINE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

using netd_sim::Device;
using netd_sim::Failure;

// Surrounds a test with netd_sim::reset(), because the simulator's devices, journal and call
// numbers are shared state that outlives a test object. The two handle helpers go through the
// service's own calls, so they use up call numbers: with eth0 as the sole device, handle("eth0")
// spends call 1 on the device list and call 2 on the name, and the next call in the test is call
// 3. The numbers in the expected messages rest on this.
class SimTest : public ::testing::Test {
  protected:
    void SetUp() override { netd_sim::reset(); }

    void TearDown() override
    {
        // The environment belongs to the process, so a scenario path left set would reach the
        // net_init of a later test that expects none.
        unsetenv("NETD_SIM_SCENARIO");
        netd_sim::reset();
    }

    // Handles of every active device, in model order; the storage released.
    static std::vector<net_device_t> active_devices()
    {
        // Returns what it got even when the read fails: EXPECT is used because ASSERT cannot leave
        // a function that returns a value, and the loop below copes with a null array.
        net_device_t *array = nullptr;
        EXPECT_EQ(net_device_switching_get_active_devices(&array), 0);
        std::vector<net_device_t> handles;
        // The array ends at a null entry; there is no separate count.
        for (net_device_t *d = array; d != nullptr && *d != nullptr; d++)
            handles.push_back(*d);
        // Frees the array itself and not the handles in it. Those now belong to the caller, who
        // must give each to net_device_free or have it reported as a leak.
        g_free(array);
        return handles;
    }

    // A fresh handle of the named device; the other handles released.
    static net_device_t handle(const std::string &name)
    {
        // Keeps the first handle whose name matches and frees the rest. Once found is set, the
        // test short-circuits and later devices are freed without a name call, so the number of
        // calls made depends on where the device stands in the model. With eth0 and eth1 present,
        // looking up eth0 asks for one name, looking up eth1 asks for two.
        net_device_t found = nullptr;
        for (net_device_t d : active_devices()) {
            const char *text = nullptr;
            if (found == nullptr && net_device_get_name(d, &text) == 0 && name == text)
                found = d;
            else
                net_device_free(d);
        }
        // A missing device gives a failed check and a null return, so a test carries on with a
        // null handle.
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    static std::string last_journal_line()
    {
        const auto &journal = netd_sim::journal();
        return journal.empty() ? "" : journal.back();
    }
};

// --- Accounting ---

TEST_F(SimTest, CleanUseLeavesNoProblem)
{
    // Static entries for both families are set so that the static reads below have something to
    // hand out.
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
    // A device outside a bridge yields an empty string and not NULL. The string is the caller's
    // and goes back through free().
    EXPECT_STREQ(bridge, "");
    free(bridge);
    net_subscription_t sub = nullptr;
    ASSERT_EQ(net_device_ipv4_event_subscribe(
                  eth0, NETD_IPV4_EVENT_STATIC_CONFIGS, [](int, void *) {}, nullptr, &sub),
              0);

    // Everything handed out has to go back before problems() is asked, since whatever is still
    // held at that moment counts as a leak.
    net_device_ipv4_event_unsubscribe(sub);
    net_device_ipv4_address_array_free(v4);
    net_device_ipv4_config_array_free(v4_static);
    net_device_ipv6_address_array_free(v6);
    // Both IPv6 arrays go back through the one release function.
    net_device_ipv6_address_array_free(v6_static);
    // Releasing a null array is allowed and leaves no entry in problems().
    net_device_ipv4_address_array_free(nullptr);
    net_device_free(eth0);
    EXPECT_EQ(netd_sim::problems(), std::vector<std::string>{});
}

// One wrong use of the interface, with the complete list of problems it must produce, in order.
// The misuse runs against a simulator that holds nothing but eth0.
struct MisuseCase {
    const char *name;
    std::function<void()> misuse;
    std::vector<std::string> problems;
};

TEST_F(SimTest, EveryMisuseIsReportedNamingTheCalls)
{
    // The expected texts carry call numbers that depend on the exact calls made. Adding a call to
    // a misuse, or to handle(), shifts the numbers after it. The number printed beside an argument
    // list is the event id, as in net_device_ipv6_event_subscribe(eth0, 2).
    const MisuseCase cases[] = {
        {"leaked handle and array",
         [] {
             // Calls 1 and 2 happen inside handle(), which makes the address read call 3. Neither
             // result is released, so there is one leak line for the handle and one for the array,
             // in the order they were handed out.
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
             // Releasing the handle does not cancel a subscription made with it. The handle is
             // settled here, so the subscription is the one thing left to report, and the report
             // can still name eth0.
             net_device_free(eth0);
         },
         {"leak: IPv6 event subscription of eth0 from net_device_ipv6_event_subscribe(eth0, 2) "
          "(call 3), never cancelled"}},
        {"double release",
         [] {
             net_device_t eth0 = handle("eth0");
             net_device_free(eth0);
             // The report ties three calls together: this one (4), the first release (3) and the
             // call that handed the handle out (1).
             net_device_free(eth0);
         },
         {"double release: net_device_free(eth0) (call 4) of the device handle of eth0 from "
          "net_device_switching_get_active_devices() (call 1), already released by "
          "net_device_free(eth0) (call 3)"}},
        {"cancelled twice",
         [] {
             net_subscription_t sub = nullptr;
             // No device handle is involved, so the numbering starts with this subscription as
             // call 1 and the two cancellations are calls 2 and 3.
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
             // The value -1 is a marker: a refused call must return a nonzero code and also leave
             // the output as it was.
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
             // The cast gets past the compiler's type check, so that the mismatch reaches the
             // simulator. A release through the wrong function is reported but releases nothing,
             // which is why the correct release that follows adds no double release.
             net_device_ipv4_config_array_free(reinterpret_cast<net_ipv4_config_t **>(v4));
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
             // The same mistake without a correct release afterwards. The array is still held at
             // the end, so one wrong call produces two lines, the wrong release and then the leak.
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
             // The two families have release functions of their own. The array survives this call
             // and is then released properly, leaving a single line.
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
             // A cancellation through the other family's function is refused in the same way as a
             // wrong array release. The subscription stays live until the matching call on the
             // next line.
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
             // A pointer the service did hand out, but of the wrong kind. It gets its own message,
             // "wrong handle", and a nonzero code, and the array can still be released normally
             // afterwards.
             EXPECT_NE(net_device_get_type(reinterpret_cast<net_device_t>(v4), &type), 0);
             net_device_ipv4_address_array_free(v4);
             net_device_free(eth0);
         },
         {"wrong handle: net_device_get_type(eth0) (call 4) given the IPv4 address array of eth0 "
          "from net_device_ipv4_get_addresses(eth0) (call 3)"}},
        {"NULL handle",
         [] {
             int32_t mode = 0;
             // A null handle is answered with a nonzero code and a report that shows NULL in place
             // of the device name.
             EXPECT_NE(net_device_ipv6_get_address_configuration_mode(nullptr, &mode), 0);
         },
         {"null handle: net_device_ipv6_get_address_configuration_mode(NULL) (call 1)"}},
    };
    for (const MisuseCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left held and restarts the call numbers at 1. Without it,
        // the leaks of one case would show up in the next and the expected numbers would not
        // match.
        netd_sim::reset();
        netd_sim::add_device({.name = "eth0"});
        c.misuse();
        EXPECT_EQ(netd_sim::problems(), c.problems);
    }
}

TEST_F(SimTest, UnknownPointerIsReported)
{
    // The address of a local variable is a real address that did not come from the simulator. Its
    // report shows "?" where a device name would stand, since there is no record to take one from.
    int32_t not_a_handle = 0;
    net_device_free(reinterpret_cast<net_device_t>(&not_a_handle));
    std::vector<std::string> problems = netd_sim::problems();
    ASSERT_EQ(problems.size(), 1u);
    // Searching with rfind from position 0 tests for a prefix. The text is compared in two pieces
    // because the address printed between them changes from run to run.
    EXPECT_EQ(problems[0].rfind("unknown pointer: net_device_free(?) (call 1) given 0x", 0), 0u)
        << problems[0];
    EXPECT_NE(problems[0].find("which the service never handed out"), std::string::npos);
}

// Every call that takes a device answers a released handle with a code and
// touches nothing: under ASan the released handle is poisoned memory.
TEST_F(SimTest, EveryCallRefusesAReleasedHandle)
{
    netd_sim::add_device({.name = "eth0"});
    // The pointer value is kept after its release on purpose. From here on it is passed to calls
    // but not read by the test.
    net_device_t gone = handle("eth0");
    net_device_free(gone);

    int32_t value = 0;
    const char *name = nullptr;
    char *text = nullptr;
    net_ipv4_address_t **v4 = nullptr;
    net_ipv4_config_t **v4c = nullptr;
    net_ipv6_address_t **v6 = nullptr;
    net_subscription_t sub = nullptr;
    auto config_cb = [](int, void *) {};
    auto address_cb = [](net_device_t, int, void *) {};
    // The calls share the output variables above by reference, so a single call that writes to a
    // pointer output shows up in the checks after the loop. A new call that takes a device belongs
    // in this list.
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
    // The pointer outputs began as null and must still be null, which shows that refused calls
    // hand out neither names, arrays nor subscriptions.
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(v4, nullptr);
    EXPECT_EQ(v4c, nullptr);
    EXPECT_EQ(v6, nullptr);
    EXPECT_EQ(sub, nullptr);

    std::vector<std::string> problems = netd_sim::problems();
    // One report for each call: fewer would mean that a call let the handle through silently, more
    // that a call reported it twice.
    ASSERT_EQ(problems.size(), std::size(calls));
    for (const std::string &line : problems)
        EXPECT_EQ(line.rfind("use after release: net_device_", 0), 0u) << line;
}

// Under ASan, with GCC or Clang, a released handle, its name, an array and a
// subscription are unreadable, so that a caller's own read of them is caught.
TEST_F(SimTest, ReleasedMemoryIsPoisonedUnderAsan)
{
#ifndef WAIT_ONLINE_ASAN
    // Without the sanitizer there is no poisoning to ask about, and the interface header is not
    // included either, so the body below is compiled only when WAIT_ONLINE_ASAN is defined.
    GTEST_SKIP() << "built without the address sanitizer";
#else
    netd_sim::add_device({.name = "eth0", .ipv4_addresses = {{.address = "198.51.100.7"}}});
    net_device_t device = handle("eth0");
    const char *name = nullptr;
    ASSERT_EQ(net_device_get_name(device, &name), 0);
    net_ipv4_address_t **addresses = nullptr;
    ASSERT_EQ(net_device_ipv4_get_addresses(device, &addresses), 0);
    ASSERT_NE(addresses, nullptr);
    net_subscription_t sub = nullptr;
    ASSERT_EQ(net_device_ipv4_event_subscribe(
                  device, NETD_IPV4_EVENT_ENABLED, [](int, void *) {}, nullptr, &sub),
              0);

    // Collects the addresses while they are still held. The checks ask the sanitizer about an
    // address and do not read through it, so the same list can be used after the release.
    const void *held[] = {device, name, addresses, sub};
    // Checked before the release as well, so that the later check proves a change caused by the
    // release and not memory that was poisoned from the start.
    for (const void *p : held)
        EXPECT_FALSE(__asan_address_is_poisoned(p)) << p;
    net_device_ipv4_event_unsubscribe(sub);
    net_device_ipv4_address_array_free(addresses);
    net_device_free(device);
    // The name has no release call of its own. It becomes unreadable together with the handle it
    // was read from, so a caller that needs it longer has to copy it.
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
    // Old addresses, kept for comparison alone. Two are added in each round, up to 400 after 200
    // rounds.
    std::vector<const void *> released;
    for (int i = 0; i < 200; i++) {
        net_device_t eth0 = handle("eth0");
        net_ipv4_address_t **v4 = nullptr;
        ASSERT_EQ(net_device_ipv4_get_addresses(eth0, &v4), 0);
        // The comparison comes before this round's own release, so a match could only mean that an
        // address released in an earlier round was handed out again. An allocator left to itself
        // would readily reuse blocks of the same size.
        for (const void *old : released) {
            ASSERT_NE(old, eth0);
            ASSERT_NE(old, v4);
        }
        net_device_ipv4_address_array_free(v4);
        net_device_free(eth0);
        released.push_back(eth0);
        released.push_back(v4);
    }
    EXPECT_EQ(netd_sim::problems(), std::vector<std::string>{});
}

// --- Handles and the model ---

TEST_F(SimTest, EachReadHandsOutFreshHandlesOfActiveDevicesInModelOrder)
{
    netd_sim::add_device({.name = "eth0"});
    netd_sim::add_device({.name = "wlan0", .active = false});
    // The returned interface index is 4. Indexes count up from 2 in the order of adding, and the
    // inactive wlan0 takes 3 although it will not be listed.
    int32_t eth1_index = netd_sim::add_device({.name = "eth1", .name_null = true});

    std::vector<net_device_t> first = active_devices();
    std::vector<net_device_t> second = active_devices();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    // Two reads of the same device give two distinct handles, and each has to be released by
    // itself.
    EXPECT_NE(first[0], second[0]);

    // Starts as a non-null text so that the null written for eth1 further down can be told from an
    // output that was left alone.
    const char *name = "unset";
    ASSERT_EQ(net_device_get_name(first[0], &name), 0);
    EXPECT_STREQ(name, "eth0");
    ASSERT_EQ(net_device_get_name(first[1], &name), 0);
    EXPECT_EQ(name, nullptr); // name_null
    int32_t ifindex = 0;
    // Uses the handle from the second read, while the names above came from the first: handles
    // from either read lead to the same device.
    ASSERT_EQ(net_device_get_ifindex(second[1], &ifindex), 0);
    EXPECT_EQ(ifindex, eth1_index);
    EXPECT_EQ(eth1_index, 4); // after eth0 (2) and wlan0 (3)

    for (net_device_t d : first)
        net_device_free(d);
    for (net_device_t d : second)
        net_device_free(d);
    EXPECT_EQ(netd_sim::problems(), std::vector<std::string>{});
}

TEST_F(SimTest, RemovedDeviceLeavesTheActiveSetAndItsHandlesReportZombified)
{
    // DHCP is set so that the read after the removal has a particular mode to find.
    netd_sim::add_device({.name = "eth0", .ipv4_config_mode = NETD_IPV4_CONFIG_DHCP});
    netd_sim::add_device({.name = "eth1"});
    net_device_t eth0 = handle("eth0");
    // The handle was taken before the removal. It stays usable and must still be released,
    // otherwise problems() would list it at the end.
    netd_sim::remove_device("eth0");

    int32_t value = 0;
    ASSERT_EQ(net_device_is_zombified(eth0, &value), 0);
    EXPECT_EQ(value, NETD_ZOMBIFIED);
    ASSERT_EQ(net_device_ipv4_get_address_configuration_mode(eth0, &value), 0);
    EXPECT_EQ(value, NETD_IPV4_CONFIG_DHCP); // its last values stay readable
    const char *name = nullptr;
    ASSERT_EQ(net_device_get_name(eth0, &name), 0);
    EXPECT_STREQ(name, "eth0");
    // Lookup by name no longer finds the device, although its old handle still answers.
    EXPECT_EQ(netd_sim::find("eth0"), nullptr);

    std::vector<net_device_t> now = active_devices();
    ASSERT_EQ(now.size(), 1u);
    ASSERT_EQ(net_device_get_name(now[0], &name), 0);
    EXPECT_STREQ(name, "eth1");
    net_device_free(now[0]);
    net_device_free(eth0);
    EXPECT_EQ(netd_sim::problems(), std::vector<std::string>{});
}

TEST_F(SimTest, AddressArraysHoldTheModelsEntries)
{
    // The positional entries list address, prefix length, valid lifetime and origin for IPv4. IPv6
    // entries have no lifetime, so their third value is the origin.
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

    // ASSERT and not EXPECT, because the next lines read through this pointer and a null would
    // crash the whole test program.
    ASSERT_NE(v4[0], nullptr);
    EXPECT_STREQ(v4[0]->address, "198.51.100.7");
    EXPECT_EQ(v4[0]->prefix_length, 25u);
    EXPECT_EQ(v4[0]->valid_lifetime, 600u);
    EXPECT_EQ(v4[0]->origin, NETD_ORIGIN_DHCP);
    // The arrays end with a null entry, as the device list does. One entry in the model means that
    // index 1 is the terminator, two IPv6 addresses put it at index 2.
    EXPECT_EQ(v4[1], nullptr);
    EXPECT_STREQ(v4c[0]->address, "198.51.100.8");
    EXPECT_EQ(v4c[1], nullptr);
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
    // Static IPv6 entries come as net_ipv6_address_t, so they go back through the address release.
    // IPv4 static entries have a type and a release function of their own.
    net_device_ipv6_address_array_free(v6c);
    net_device_free(eth0);
    EXPECT_EQ(netd_sim::problems(), std::vector<std::string>{});
}

TEST_F(SimTest, JournalNamesEveryCallWithItsArguments)
{
    netd_sim::add_device({.name = "eth0"});
    net_device_t eth0 = handle("eth0");
    // Drops the device list and name calls made by handle(), so that the expected journal starts
    // at the first call below.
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
    net_device_ipv4_address_array_free(addresses);
    // A release of NULL is journalled too, with NULL as its argument, even though it does nothing.
    net_device_ipv4_address_array_free(nullptr);
    net_device_ipv4_event_unsubscribe(v4);
    net_device_ipv6_event_address_unsubscribe(v6addr);
    net_device_switching_event_unsubscribe(sw);
    net_device_free(eth0);

    // Journal entries show the device and the event id, not pointers, callbacks or outputs.
    // Cancellations and array releases take just a pointer, yet their entries name the device and
    // the id that belong to it.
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

// --- Notifications ---

// What a Recorder records for a configuration event.
std::string ipv4_event(int event_id)
{
    return "ipv4_event " + std::to_string(event_id);
}

std::string ipv6_event(int event_id)
{
    return "ipv6_event " + std::to_string(event_id);
}

// Subscribes to every notification of one device and records what arrives.
struct Recorder {
    // A single list for all kinds of notification, so that a test can check the order between
    // kinds and not merely their number.
    std::vector<std::string> seen;
    // The handles passed to the address callbacks, for comparing with the handle used to
    // subscribe.
    std::vector<net_device_t> address_devices;
    // One entry per subscription, in the order made. Nothing cancels them when the recorder goes
    // away.
    std::vector<net_subscription_t> subs;
    net_device_t device = nullptr;

    // Turns the callback's data pointer back into the recorder. The callbacks are plain function
    // pointers and cannot capture, so this is their one way to the recorder. It must therefore not
    // be moved, copied elsewhere or destroyed while notifications can still arrive.
    static Recorder &of(void *data) { return *static_cast<Recorder *>(data); }

    void subscribe_switching()
    {
        // Makes a null slot first and passes its address as the output. That address is good only
        // until the vector grows again, so the result has to be in place by the time the subscribe
        // call returns.
        subs.emplace_back();
        ASSERT_EQ(net_device_switching_subscribe_to_event(
                      NETD_EVENT_NONE,
                      [](int s, void *r) { of(r).seen.push_back("active_devices " + std::to_string(s)); },
                      this, &subs.back()),
                  0);
    }

    void subscribe_device(net_device_t d)
    {
        // Remembered before subscribing, so a test can compare it with the handles that address
        // callbacks receive. The recorder does not release it.
        device = d;
        subs.emplace_back();
        ASSERT_EQ(net_device_event_subscribe(
                      d, NETD_EVENT_NONE,
                      [](int s, void *r) { of(r).seen.push_back("device " + std::to_string(s)); }, this,
                      &subs.back()),
                  0);
        subs.emplace_back();
        // Address callbacks get the device handle as well as a status, unlike the device callback
        // above, so both are recorded.
        ASSERT_EQ(net_device_ipv4_event_address_subscribe(
                      d, NETD_EVENT_NONE,
                      [](net_device_t dev, int s, void *r) {
                          of(r).seen.push_back("ipv4_address " + std::to_string(s));
                          of(r).address_devices.push_back(dev);
                      },
                      this, &subs.back()),
                  0);
        subs.emplace_back();
        ASSERT_EQ(net_device_ipv6_event_address_subscribe(
                      d, NETD_EVENT_NONE,
                      [](net_device_t dev, int s, void *r) {
                          of(r).seen.push_back("ipv6_address " + std::to_string(s));
                          of(r).address_devices.push_back(dev);
                      },
                      this, &subs.back()),
                  0);
        // A configuration subscription covers one event id, so there has to be one for each of the
        // four ids. With the four for IPv6 and the three above, a device takes eleven
        // subscriptions.
        for (int id : {NETD_IPV4_EVENT_ENABLED, NETD_IPV4_EVENT_CONFIG_MODE, NETD_IPV4_EVENT_STATIC_CONFIGS,
                       NETD_IPV4_EVENT_LINK_LOCAL_MODE}) {
            subs.emplace_back();
            ASSERT_EQ(
                net_device_ipv4_event_subscribe(
                    d, id, [](int e, void *r) { of(r).seen.push_back(ipv4_event(e)); }, this, &subs.back()),
                0);
        }
        for (int id : {NETD_IPV6_EVENT_ENABLED, NETD_IPV6_EVENT_CONFIG_MODE, NETD_IPV6_EVENT_STATIC_CONFIGS,
                       NETD_IPV6_EVENT_RA_MODE}) {
            subs.emplace_back();
            ASSERT_EQ(
                net_device_ipv6_event_subscribe(
                    d, id, [](int e, void *r) { of(r).seen.push_back(ipv6_event(e)); }, this, &subs.back()),
                0);
        }
    }
};

// An edit to one device and the notifications that must follow from it, in order. An empty list
// means that the edit must stay silent.
struct ChangeCase {
    const char *name;
    std::function<void(Device &)> edit;
    std::vector<std::string> notified;
};

TEST_F(SimTest, ChangeQueuesTheNotificationsItsDifferenceImplies)
{
    // The device starts with one IPv4 and one IPv6 address, so edits may use index 0. The two
    // silent cases mark the limits: a new ifindex or name notifies nobody, and setting the lower
    // state to up changes nothing because it is up already.
    const ChangeCase cases[] = {
        {"lower state", [](Device &d) { d.lowerstate = NETD_LOWER_STATE_DOWN; }, {"device 0"}},
        {"zombified", [](Device &d) { d.zombified = NETD_ZOMBIFIED; }, {"device 0"}},
        {"type", [](Device &d) { d.type = NETD_DEVICE_TYPE_SWITCH_PORT; }, {"device 0"}},
        {"bridge", [](Device &d) { d.bridge = "br0"; }, {"device 0"}},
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
             // Edits made in a deliberately different order from the expected notifications. These
             // come out by kind: the active set, the device, then IPv4 and IPv6. The order of the
             // assignments plays no part, because the state before the edit is compared with the
             // state after it.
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
        // The recorders of the previous case are already destroyed, and their subscriptions were
        // not cancelled, so the simulator is emptied before anything else can be delivered.
        netd_sim::reset();
        netd_sim::add_device({.name = "eth0",
                              .ipv4_addresses = {{"198.51.100.2"}},
                              .ipv6_addresses = {{"fe80::1", 64, NETD_ORIGIN_LINK_LOCAL}}});
        // A bystander. Its recorder must stay empty, which shows that a change to eth0 does not
        // reach subscribers of another device.
        netd_sim::add_device({.name = "eth1"});
        Recorder eth0;
        Recorder eth1;
        // Subscribing comes after both add_device calls, so the notifications for adding them are
        // not recorded and seen starts empty.
        eth0.subscribe_switching();
        eth0.subscribe_device(handle("eth0"));
        eth1.subscribe_device(handle("eth1"));

        netd_sim::change("eth0", c.edit);
        // Delivers what the change queued. The comparisons below rely on delivery being finished
        // at this point.
        netd_sim::flush();
        EXPECT_EQ(eth0.seen, c.notified);
        EXPECT_EQ(eth1.seen, std::vector<std::string>{});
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
    // Adding an active device changes the active set and gives the first "active_devices 0". The
    // inactive eth2 on the next line gives none.
    netd_sim::add_device({.name = "eth1"});
    netd_sim::add_device({.name = "eth2", .active = false});
    // Gives the second "active_devices 0" and also "device 0" to the subscribers of eth0 itself,
    // which is three entries in total.
    netd_sim::remove_device("eth0");
    netd_sim::flush();
    EXPECT_EQ(r.seen, (std::vector<std::string>{"active_devices 0", "active_devices 0", "device 0"}));
}

TEST_F(SimTest, ExplicitNotificationsCarryTheirStatusOrEventId)
{
    netd_sim::add_device({.name = "eth0"});
    Recorder r;
    r.subscribe_switching();
    r.subscribe_device(handle("eth0"));
    // The status is passed to the callback unchanged, negative values included. For address and
    // device notifications it is likewise the given number, for configuration events it is the
    // event id.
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
    // A name that is not in the model is refused with an exception, so a typing mistake in a test
    // cannot pass as a notification that nobody received.
    EXPECT_THROW(netd_sim::notify_device_event("eth9", 0), std::invalid_argument);
}

// State for on_counted, passed as its data pointer. The device must be set before the first
// delivery, because the handler calls the service with it.
struct Counter {
    int calls = 0;
    int depth = 0;
    bool nested = false;
    net_device_t device = nullptr;
};

void on_counted(int, void *data)
{
    auto &c = *static_cast<Counter *>(data);
    c.nested = c.nested || c.depth > 0;
    c.depth++;
    c.calls++;
    // Calls into the service from a handler never deliver anything.
    int32_t value = 0;
    net_device_get_lowerstate(c.device, &value);
    net_device_ipv4_is_enabled(c.device, &value);
    c.depth--;
}

TEST_F(SimTest, NotificationsGoOnlyToLiveSubscriptionsOfTheirDeviceAndEventId)
{
    netd_sim::add_device({.name = "eth0"});
    Counter enabled;
    Counter mode;
    // Both counters use one and the same handle, so it is released once at the end, through
    // mode.device.
    enabled.device = mode.device = handle("eth0");
    net_subscription_t enabled_sub = nullptr;
    net_subscription_t mode_sub = nullptr;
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

    // Changes the IPv6 configuration mode alone. The two subscriptions for that id are called once
    // each, the one for the enabled id not at all.
    netd_sim::change("eth0", [](Device &d) { d.ipv6_config_mode = NETD_IPV6_CONFIG_STATEFUL; });
    netd_sim::flush();
    EXPECT_EQ(enabled.calls, 0);
    EXPECT_EQ(mode.calls, 1);
    EXPECT_EQ(via_again.calls, 1);

    // Each subscription is cancelled by itself; releasing the handles would not do it, and the
    // final check would then list them as leaks.
    net_device_ipv6_event_unsubscribe(enabled_sub);
    net_device_ipv6_event_unsubscribe(mode_sub);
    net_device_ipv6_event_unsubscribe(again_sub);
    net_device_free(again);
    net_device_free(mode.device);
    EXPECT_EQ(netd_sim::problems(), std::vector<std::string>{});
}

// --- Failure injection ---

TEST_F(SimTest, FailureHitsOnlyItsDeviceAndItsNthCall)
{
    netd_sim::add_device({.name = "eth0"});
    netd_sim::add_device({.name = "eth1"});
    // The count of nth covers calls that match both the name and the device. The three reads of
    // eth0 below neither fail nor use up a count, so eth1 fails on its own second read.
    netd_sim::fail({.call = "net_device_get_ifindex", .code = -7, .device = "eth1", .nth = 2});
    net_device_t eth0 = handle("eth0");
    net_device_t eth1 = handle("eth1");
    int32_t ifindex = 0;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(net_device_get_ifindex(eth0, &ifindex), 0);
    EXPECT_EQ(net_device_get_ifindex(eth1, &ifindex), 0);
    // A marker that shows that a failing call leaves the output alone. The read before it had
    // stored 3.
    ifindex = 99;
    EXPECT_EQ(net_device_get_ifindex(eth1, &ifindex), -7);
    EXPECT_EQ(ifindex, 99);
    // The failure applies to the second call and no other, so the third succeeds again and returns
    // eth1's index, 3.
    EXPECT_EQ(net_device_get_ifindex(eth1, &ifindex), 0);
    EXPECT_EQ(ifindex, 3);
    net_device_free(eth0);
    net_device_free(eth1);
}

TEST_F(SimTest, GlobalFailureHitsEveryDeviceAndDevicelessCalls)
{
    netd_sim::add_device({.name = "eth0"});
    netd_sim::add_device({.name = "eth1"});
    // The handles are fetched before the failures are set, because the device list itself fails
    // from then on.
    std::vector<net_device_t> both = active_devices();
    // With neither a device nor nth given, the failure hits each matching call, here on eth0 and
    // on eth1.
    netd_sim::fail({.call = "net_device_ipv4_get_addresses", .code = -3});
    netd_sim::fail({.call = "net_device_switching_get_active_devices", .code = -4});
    for (net_device_t d : both) {
        net_ipv4_address_t **v4 = nullptr;
        EXPECT_EQ(net_device_ipv4_get_addresses(d, &v4), -3);
        EXPECT_EQ(v4, nullptr);
        net_device_free(d);
    }
    net_device_t *array = nullptr;
    EXPECT_EQ(net_device_switching_get_active_devices(&array), -4);
    // A failed list read hands out nothing, so there is nothing to release and the accounting
    // stays empty.
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(netd_sim::problems(), std::vector<std::string>{});
}

TEST_F(SimTest, CodeZeroSucceedsWithNullOutput)
{
    // The device has a bridge, so a null result further down can come only from the injected
    // failure.
    netd_sim::add_device({.name = "eth0", .bridge = "br0"});
    net_device_t eth0 = handle("eth0");
    // An injected code of 0 makes the call report success while its output is null, a result that
    // callers have to survive as well. The handle is taken beforehand since the list call and the
    // name call are both on this list.
    for (const char *call :
         {"net_device_get_part_of_bridge", "net_device_ipv6_get_addresses",
          "net_device_switching_get_active_devices", "net_device_get_name", "net_device_event_subscribe"})
        netd_sim::fail({.call = call, .code = 0});
    char sentinel[] = "x";
    // Begins as a non-null pointer, so the check for null proves that the call wrote to it. The
    // name below works the same way. The outputs that begin as null show only that nothing was
    // handed out.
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
    // Null outputs count as nothing handed out, so neither the arrays nor the subscription are
    // expected back.
    EXPECT_EQ(netd_sim::problems(), std::vector<std::string>{});
}

TEST_F(SimTest, LeaveOutputHandsOutAnArrayThatMustBeReleased)
{
    netd_sim::add_device({.name = "eth0", .ipv4_static = {"198.51.100.4"}});
    net_device_t eth0 = handle("eth0");
    // With leave_output the call returns its error code and still fills in the output. The caller
    // then owns an array although the call failed.
    netd_sim::fail({.call = "net_device_ipv4_get_static_address_configs", .code = -6, .leave_output = true});
    net_ipv4_config_t **configs = nullptr;
    EXPECT_EQ(net_device_ipv4_get_static_address_configs(eth0, &configs), -6);
    ASSERT_NE(configs, nullptr);
    EXPECT_STREQ(configs[0]->address, "198.51.100.4");
    // Asked while the handle and the array are still held, so both appear as leaks. The array came
    // from call 3, after the two calls made by handle().
    EXPECT_EQ(netd_sim::problems(),
              (std::vector<std::string>{
                  "leak: device handle of eth0 from net_device_switching_get_active_devices() "
                  "(call 1), never released",
                  "leak: IPv4 static config array of eth0 from "
                  "net_device_ipv4_get_static_address_configs(eth0) (call 3), never released"}));
    net_device_free(eth0);
    net_device_ipv4_config_array_free(configs);
    // The two leaks are gone once the pointers are released: they are worked out from what is held
    // at the time of asking, not kept as past mistakes.
    EXPECT_EQ(netd_sim::problems(), std::vector<std::string>{});
}

TEST_F(SimTest, NetInitCanFail)
{
    netd_sim::fail({.call = "net_init", .code = -5});
    EXPECT_EQ(net_init(), -5);
    // A call that is made to fail is journalled and numbered like any other, which is why
    // net_deinit below is call 2.
    EXPECT_EQ(netd_sim::journal(), std::vector<std::string>{"net_init()"});
    // The failed start leaves nothing to end.
    testing::internal::CaptureStderr();
    net_deinit();
    // The report goes to stderr with a "netd-sim: " prefix, and the same text without the prefix
    // stays in problems().
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "netd-sim: net_deinit without net_init: net_deinit() (call 2)\n");
    EXPECT_EQ(netd_sim::problems(),
              std::vector<std::string>{"net_deinit without net_init: net_deinit() (call 2)"});
}

// --- Reports on stderr ---

TEST_F(SimTest, NetDeinitReportsEachProblemOnceAndNothingWhenClean)
{
    netd_sim::add_device({.name = "eth0"});
    ASSERT_EQ(net_init(), 0);
    net_device_t eth0 = handle("eth0");
    // The first round is clean and takes calls 1 to 5: net_init, two in handle(), the release and
    // net_deinit. Its report must be empty.
    net_device_free(eth0);
    testing::internal::CaptureStderr();
    net_deinit();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Starting again after net_deinit is allowed. Call numbers carry on instead of restarting, so
    // this is call 6, handle() takes 7 and 8, and the two releases are 9 and 10.
    ASSERT_EQ(net_init(), 0);
    eth0 = handle("eth0");
    net_device_free(eth0);
    net_device_free(eth0);
    // Held on purpose until net_deinit. The list call is number 11, the one named in the leak
    // line.
    net_device_t leaked = handle("eth0");
    (void)leaked;
    testing::internal::CaptureStderr();
    net_deinit();
    // The recorded mistake comes first and the leak after it, each on one line and each printed
    // once.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "netd-sim: double release: net_device_free(eth0) (call 10) of the device handle of "
              "eth0 from net_device_switching_get_active_devices() (call 7), already released by "
              "net_device_free(eth0) (call 9)\n"
              "netd-sim: leak: device handle of eth0 from "
              "net_device_switching_get_active_devices() (call 11), never released\n");
}

// main returns without net_deinit when start-up fails after net_init, or
// a test may simply exit: the report comes at exit.
TEST_F(SimTest, ExitWithoutNetDeinitReportsWhatIsHeld)
{
    netd_sim::add_device({.name = "eth0"});
    // The block runs in a child process, so its exit does not end the test program and its
    // subscription does not reach this process. The pattern is a regular expression, hence the
    // escaped brackets, and its anchors rule out extra output.
    EXPECT_EXIT(
        {
            net_init();
            net_subscription_t sub = nullptr;
            net_device_switching_subscribe_to_event(
                NETD_EVENT_NONE, [](int, void *) {}, nullptr, &sub);
            exit(0);
        },
        testing::ExitedWithCode(0),
        "^netd-sim: leak: active-device subscription from "
        "net_device_switching_subscribe_to_event\\(0\\) \\(call 2\\), never cancelled\n$");
    // The counterpart: exiting without net_deinit is not a problem in itself, so with nothing held
    // the output stays empty.
    EXPECT_EXIT(
        {
            net_init();
            exit(0);
        },
        testing::ExitedWithCode(0), "^$");
}

TEST_F(SimTest, UnknownOrVoidCallCannotBeMadeToFail)
{
    // A misspelled name is refused at once. Accepted silently, it would leave a test that believes
    // it has injected a failure.
    EXPECT_THROW(netd_sim::fail({.call = "net_device_get_ifidx"}), std::invalid_argument);
    // The name is real, but the function returns nothing, so there is no code for a failure to
    // deliver.
    EXPECT_THROW(netd_sim::fail({.call = "net_device_free"}), std::invalid_argument);
}

// A failure that names a device for a call without one could never hit.
TEST_F(SimTest, DevicelessCallCannotFailForADevice)
{
    netd_sim::add_device({.name = "eth0"});
    for (const char *call :
         {"net_init", "net_device_switching_get_active_devices", "net_device_switching_subscribe_to_event"}) {
        SCOPED_TRACE(call);
        // The device exists in the model, so the refusal is due to the call and not to an unknown
        // name. The next line shows that the same call is accepted without a device.
        EXPECT_THROW(netd_sim::fail({.call = call, .device = "eth0"}), std::invalid_argument);
        EXPECT_NO_THROW(netd_sim::fail({.call = call}));
    }
    // A call that does take a device accepts the name, so the rule is not a general ban.
    EXPECT_NO_THROW(netd_sim::fail({.call = "net_device_get_type", .device = "eth0"}));
}

// --- Scenario files ---

std::string write_temp(const std::string &contents)
{
    gchar *path = nullptr;
    GError *error = nullptr;
    // GLib replaces the XXXXXX with a unique part, creates and opens the file and allocates the
    // path, which is freed below after being copied.
    int fd = g_file_open_tmp("netd-sim-XXXXXX.json", &path, &error);
    EXPECT_GE(fd, 0) << (error != nullptr ? error->message : "");
    // The descriptor is not needed, because the contents are written by path.
    close(fd);
    // A length of -1 means that the text ends at its first null byte.
    EXPECT_TRUE(g_file_set_contents(path, contents.c_str(), -1, nullptr));
    std::string result = path;
    g_free(path);
    return result;
}

// A faulty scenario and the one message it must give. The path stands apart because it differs in
// each run.
struct BadScenario {
    const char *json;
    const char *message; // after "netd-sim: scenario PATH: "
};

TEST_F(SimTest, BadScenarioFailsNetInitWithOneMessage)
{
    // Messages locate the fault by its path in the file, such as devices[0].ipv6_static[1].
    // Timeline steps are checked at load time in order of their times: a removal at 10 makes a set
    // at 20 fail even though the set is written first. Adding or removing a device cannot be
    // repeated. Control characters in a name are printed as escapes, so that a message stays on
    // one line.
    const BadScenario cases[] = {
        {"[]", "expected an object at the top, found an array"},
        {"", "holds no JSON value"},
        {R"({"device": []})", "top level: unknown key \"device\""},
        {R"({"devices": {}})", "devices: expected an array, found an object"},
        {R"({"devices": [{"nmae": "eth0"}]})", "devices[0]: unknown key \"nmae\""},
        {R"({"devices": [{"ifindex": 2}]})", "devices[0]: missing key \"name\""},
        {R"({"devices": [{"name": "eth0", "ifindex": "2"}]})",
         "devices[0].ifindex: expected an integer, found a string"},
        {R"({"devices": [{"name": "eth0", "lowerstate": 1.5}]})",
         "devices[0].lowerstate: expected an integer, found a number"},
        {R"({"devices": [{"name": "eth0", "type": 4294967296}]})",
         "devices[0].type: 4294967296 is out of range -2147483648..2147483647"},
        {R"({"devices": [{"name": "eth0", "active": 1}]})",
         "devices[0].active: expected a boolean, found an integer"},
        {R"({"devices": [{"name": "eth0", "ipv4_addresses": [{"origin": 2}]}]})",
         "devices[0].ipv4_addresses[0]: missing key \"address\""},
        {R"({"devices": [{"name": "eth0", "ipv6_addresses": [{"address": "fe80::1", "valid_lifetime": 5}]}]})",
         "devices[0].ipv6_addresses[0]: unknown key \"valid_lifetime\""},
        {R"({"devices": [{"name": "eth0", "ipv6_static": ["fe80::1", 7]}]})",
         "devices[0].ipv6_static[1]: expected a string, found an integer"},
        {R"({"devices": [{"name": "eth0"}, {"name": "eth0"}]})",
         "devices[1]: device \"eth0\" exists already"},
        {R"({"failures": [{"call": "net_device_frobnicate"}]})",
         "failures[0].call: no call \"net_device_frobnicate\" that can fail"},
        {R"({"failures": [{"call": "net_device_free"}]})",
         "failures[0].call: no call \"net_device_free\" that can fail"},
        {R"({"failures": [{"call": "net_device_get_lowerstate", "code": -5, "device": "eth9"}]})",
         "failures[0].device: unknown device \"eth9\""},
        {R"({"devices": [{"name": "eth0"}], "failures": [{"call": "net_init", "device": "eth0"}]})",
         "failures[0].device: \"net_init\" takes no device"},
        {R"({"devices": [{"name": "eth0"}], "timeline": [
              {"at": 5, "fail": {"call": "net_device_switching_get_active_devices", "device": "eth0"}}]})",
         "timeline[0].fail.device: \"net_device_switching_get_active_devices\" takes no device"},
        {R"({"timeline": [{"set": "eth0", "fields": {}}]})", "timeline[0]: missing key \"at\""},
        {R"({"timeline": [{"at": 5, "set": "eth9", "fields": {}}]})",
         "timeline[0].set: unknown device \"eth9\""},
        {R"({"devices": [{"name": "eth0"}], "timeline": [
              {"at": 20, "set": "eth0", "fields": {"lowerstate": 1}},
              {"at": 10, "remove": "eth0"}]})",
         "timeline[0].set: unknown device \"eth0\""},
        {R"({"devices": [{"name": "eth0"}], "timeline": [{"at": 5, "set": "eth0", "fields": {"name": "x"}}]})",
         "timeline[0].fields: the name of a device cannot be set"},
        {R"({"devices": [{"name": "eth0"}], "timeline": [{"at": 5, "set": "eth0", "fields": {"mtu": 1500}}]})",
         "timeline[0].fields: unknown key \"mtu\""},
        {R"({"timeline": [{"at": 5}]})",
         "timeline[0]: holds no action (set, add, remove, activate, deactivate, notify, raise or fail)"},
        {R"({"timeline": [{"at": 5, "raise": ["SIGTERM"], "remove": "eth0"}]})",
         "timeline[0]: holds both \"remove\" and \"raise\""},
        {R"({"timeline": [{"at": 5, "raise": ["SIGTERM", "SIGKILLME"]}]})",
         "timeline[0].raise[1]: unknown signal \"SIGKILLME\""},
        {R"({"timeline": [{"at": 5, "raise": ["SIGTERM"], "device": "eth0"}]})",
         "timeline[0]: unknown key \"device\""},
        {R"({"devices": [{"name": "eth0"}], "timeline": [{"at": 5, "notify": "ipv4_event", "device": "eth0"}]})",
         "timeline[0]: missing key \"event_id\""},
        {R"({"timeline": [{"at": 5, "notify": "ipv6_address", "device": "eth9"}]})",
         "timeline[0].device: unknown device \"eth9\""},
        {R"({"timeline": [{"at": 5, "notify": "carrier"}]})",
         "timeline[0].notify: unknown notification \"carrier\""},
        {R"({"timeline": [{"at": 5, "notify": "active_devices", "repeat": 0}]})",
         "timeline[0].repeat: 0 is out of range 1..1000000"},
        {R"({"devices": [{"name": "a\nb\u0001"}, {"name": "a\nb\u0001"}]})",
         "devices[1]: device \"a\\nb\\x01\" exists already"},
        {R"({"timeline": [{"at": 5, "add": {"name": "eth1"}, "repeat": 2}]})",
         "timeline[0].repeat: \"add\" can run only once, not 2 times"},
        {R"({"devices": [{"name": "eth0"}], "timeline": [{"at": 5, "remove": "eth0", "repeat": 3}]})",
         "timeline[0].repeat: \"remove\" can run only once, not 3 times"},
        {R"({"timeline": [{"at": 5, "fail": {"call": "net_device_get_type", "device": "eth9"}}]})",
         "timeline[0].fail.device: unknown device \"eth9\""},
    };
    for (const BadScenario &c : cases) {
        SCOPED_TRACE(c.json);
        // Gives each scenario a simulator with no devices, journal or call numbers from the one
        // before.
        netd_sim::reset();
        std::string path = write_temp(c.json);
        // The final argument 1 allows overwriting, which is needed from the second case on because
        // the variable still holds the previous path.
        setenv("NETD_SIM_SCENARIO", path.c_str(), 1);
        testing::internal::CaptureStderr();
        int code = net_init();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, -22);
        // Compares the entire output, so a second message or a missing newline fails the case too.
        EXPECT_EQ(err, "netd-sim: scenario " + path + ": " + c.message + "\n");
        EXPECT_EQ(netd_sim::journal(), std::vector<std::string>{"net_init()"});
        remove(path.c_str());
    }
}

TEST_F(SimTest, UnreadableOrUnparsableScenarioNamesTheFile)
{
    std::string missing = "/nonexistent/netd-sim-scenario.json";
    // The comma before the closing brace makes this invalid JSON, so the file can be read but not
    // parsed. The other path covers a file that cannot be opened.
    std::string broken = write_temp("{\"devices\": [\n  {\"name\": \"eth0\",}\n]}");
    for (const std::string &path : {missing, broken}) {
        SCOPED_TRACE(path);
        // There is no reset between the two files. The second net_init still reads its own path,
        // so a scenario that failed to load does not block a later one.
        setenv("NETD_SIM_SCENARIO", path.c_str(), 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(net_init(), -22);
        std::string err = testing::internal::GetCapturedStderr();
        // Checks just the start of the message, up to the colon after the path, and leaves the
        // wording of the reason open.
        EXPECT_EQ(err.rfind("netd-sim: scenario " + path + ":", 0), 0u) << err;
        // Exactly one newline means one line of output, even for the broken file, which itself
        // spans several lines.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    remove(broken.c_str());
}

// Runs the default main context until done() or the deadline.
bool run_until(const std::function<bool()> &done, int timeout_ms)
{
    // The monotonic clock counts microseconds: 3000 ms become 3,000,000. The LL suffix keeps the
    // product from overflowing an int for long timeouts.
    gint64 deadline = g_get_monotonic_time() + timeout_ms * 1000LL;
    while (!done() && g_get_monotonic_time() < deadline) {
        // Does not block, so the deadline is looked at again even when no event arrives. When
        // nothing was ready, a pause of 1 ms keeps the loop from taking a full processor.
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    }
    // Asks once more, so a condition fulfilled by the very last round still counts as success.
    return done();
}

TEST_F(SimTest, ExampleScenarioDeliversTheLeaseAtItsTime)
{
    // NETD_SIM_EXAMPLES has to be a string literal, since it is joined to the file name at compile
    // time.
    setenv("NETD_SIM_SCENARIO", NETD_SIM_EXAMPLES "/online-after-dhcp.json", 1);
    // Taken before net_init, so the measured time includes loading and cannot come out shorter
    // than the delay of the step itself.
    gint64 start = g_get_monotonic_time();
    ASSERT_EQ(net_init(), 0);
    ASSERT_NE(netd_sim::find("eth0"), nullptr);
    EXPECT_EQ(netd_sim::find("eth0")->ipv4_config_mode, NETD_IPV4_CONFIG_DHCP);
    EXPECT_EQ(netd_sim::find("eth0")->ipv6_config_mode, NETD_IPV6_CONFIG_LINK_LOCAL);

    Recorder r;
    r.subscribe_device(handle("eth0"));
    // The timeline runs from the main context, so nothing arrives before this loop and a
    // subscription made after net_init misses nothing. The 3000 ms are an upper limit; the loop
    // ends at the first notification.
    ASSERT_TRUE(run_until([&] { return !r.seen.empty(); }, 3000));
    gint64 elapsed_ms = (g_get_monotonic_time() - start) / 1000;
    // Guards against a lease that arrives too early. There is no matching upper bound apart from
    // the timeout, so a slow machine does not fail the test.
    EXPECT_GE(elapsed_ms, 500);
    EXPECT_EQ(r.seen, std::vector<std::string>{"ipv4_address 0"});
    net_ipv4_address_t **v4 = nullptr;
    // Read through the handle that was taken before the lease: the new address is visible once its
    // notification has been seen.
    ASSERT_EQ(net_device_ipv4_get_addresses(r.device, &v4), 0);
    ASSERT_NE(v4[0], nullptr);
    EXPECT_EQ(v4[0]->origin, NETD_ORIGIN_DHCP);
    net_device_ipv4_address_array_free(v4);
}

// The scenario is loaded by the first net_init alone: a retry goes on
// counting its failures, and a second net_init is reported while the
// handles, the accounting and the timeline stay as they were.
TEST_F(SimTest, ScenarioIsLoadedOnceForEveryLaterNetInit)
{
    std::string path = write_temp(R"({
        "devices": [{"name": "eth0"}],
        "failures": [{"call": "net_init", "code": -5, "nth": 1}],
        "timeline": [{"at": 0, "notify": "active_devices"}]})");
    setenv("NETD_SIM_SCENARIO", path.c_str(), 1);
    // The injected failure is set for the first call only. The next net_init is the second by the
    // same count and succeeds. Had it loaded the scenario again, the count would have restarted
    // and it would have failed too.
    EXPECT_EQ(net_init(), -5);
    ASSERT_EQ(net_init(), 0);

    Recorder r;
    r.subscribe_switching();
    net_device_t eth0 = handle("eth0");
    // The step is due at 0 ms but is delivered from the main loop, so the subscription made after
    // net_init still receives it.
    ASSERT_TRUE(run_until([&] { return !r.seen.empty(); }, 1000));
    EXPECT_EQ(net_init(), 0);
    // The condition is false throughout, so this simply runs the loop for 50 ms. If the extra
    // net_init had restarted the timeline, a second "active_devices 0" would turn up in that time.
    run_until([] { return false; }, 50);
    EXPECT_EQ(r.seen, std::vector<std::string>{"active_devices 0"});

    net_device_free(eth0);
    net_device_switching_event_unsubscribe(r.subs[0]);
    // The two earlier net_init calls are 1 and 2, the subscription is 3 and handle() takes 4 and
    // 5, which makes the extra one call 6. The first, failed one is not counted as a start.
    EXPECT_EQ(netd_sim::problems(),
              std::vector<std::string>{"second net_init: net_init() (call 6) without net_deinit"});
    // The problem just checked is due to be reported by net_deinit, so the output is captured and
    // dropped to keep it out of the test log.
    testing::internal::CaptureStderr();
    net_deinit();
    testing::internal::GetCapturedStderr();
    remove(path.c_str());
}

TEST_F(SimTest, TimelineRepeatsAndRaisesInOneCallback)
{
    // The steps are written out of order on purpose: the deactivation at 10 stands last, and two
    // steps share the time 20. The 3000 repeats have to arrive in full, with none merged or
    // dropped.
    std::string path = write_temp(R"({
        "devices": [{"name": "eth0"}],
        "timeline": [
            {"at": 20, "notify": "ipv4_event", "device": "eth0", "event_id": 2, "repeat": 3000},
            {"at": 20, "raise": ["SIGUSR1", "SIGUSR2"]},
            {"at": 10, "deactivate": "eth0"}
        ]})");
    setenv("NETD_SIM_SCENARIO", path.c_str(), 1);
    ASSERT_EQ(net_init(), 0);

    Counter events;
    // Fetched before the loop runs, because the step at 10 takes eth0 out of the active list. The
    // handle and its subscription go on working for the inactive device.
    events.device = handle("eth0");
    Recorder order;
    order.subscribe_switching();
    net_subscription_t sub = nullptr;
    ASSERT_EQ(net_device_ipv4_event_subscribe(events.device, NETD_IPV4_EVENT_CONFIG_MODE, on_counted, &events,
                                              &sub),
              0);
    int usr1 = 0;
    int usr2 = 0;
    // Both handlers must be in place before the loop starts, since the default action of SIGUSR1
    // and SIGUSR2 is to end the process.
    g_unix_signal_add(
        SIGUSR1,
        [](gpointer n) {
            ++*static_cast<int *>(n);
            // Removes the source after its first signal, so it does not keep a pointer to the
            // local counter after the test returns.
            return G_SOURCE_REMOVE;
        },
        &usr1);
    g_unix_signal_add(
        SIGUSR2,
        [](gpointer n) {
            ++*static_cast<int *>(n);
            return G_SOURCE_REMOVE;
        },
        &usr2);

    // Waits for the exact count of 3000 and for both signals. On failure the three counts are
    // printed, which shows what did not arrive.
    ASSERT_TRUE(run_until([&] { return events.calls == 3000 && usr1 == 1 && usr2 == 1; }, 3000))
        << events.calls << " " << usr1 << " " << usr2;
    // The earlier step ran first, although it comes later in the file.
    EXPECT_EQ(order.seen, std::vector<std::string>{"active_devices 0"});
    remove(path.c_str());
}

} // namespace
