// SPDX-License-Identifier: MIT
// Reconciliation with the active-device set: a new record's subscription
// chain and what a failed step releases, the devices skipped, stale records
// released, and the reads that fail.
#include <algorithm>

#include "tracker/reconciliation.h"
#include "tracker_fixture.h"
#include "named_rows.h"

namespace {

using named_rows::PrintTo;
using named_rows::RowName;

using netd_sim::Device;
using netd_sim::Failure;

struct ChainCase {
    const char *name;
    Failure failure;
    // The failing subscription, one of CHAIN_SUBSCRIPTIONS, and the lines it
    // logs before the one naming the device's position.
    std::string step;
    Lines messages;
};

// What a record whose chain failed at step releases: the subscription of
// every step before it, in the order of a complete record's release, then
// its device handle. A cancel repeats its subscription's arguments.
Lines releases_before(const std::string &step)
{
    Lines cancels;
    for (const std::string &made : CHAIN_SUBSCRIPTIONS) {
        if (made == step)
            break;
        std::string cancel = made;
        cancel.insert(cancel.find("subscribe("), "un");
        cancels.push_back(cancel);
    }
    Lines releases;
    for (const std::string &release : COMPLETE_RELEASE) {
        if (release == "free(eth0)" || std::find(cancels.begin(), cancels.end(), release) != cancels.end())
            releases.push_back(release);
    }
    return releases;
}

class ChainTest : public TrackerTest, public ::testing::WithParamInterface<ChainCase> {};

// wlan0 is skipped as a bridge member, so eth0 sits at position 1.
TEST_P(ChainTest, FailureReleasesWhatWasMade)
{
    const std::string &step = GetParam().step;
    ASSERT_NE(std::find(CHAIN_SUBSCRIPTIONS.begin(), CHAIN_SUBSCRIPTIONS.end(), step),
              CHAIN_SUBSCRIPTIONS.end())
        << step;
    // From the failing call to the release of the handle.
    Lines expected = {step};
    expected.insert(expected.end(), GetParam().messages.begin(), GetParam().messages.end());
    expected.push_back("E [eth0] Could not subscribe to device: 1");
    Lines releases = releases_before(step);
    expected.insert(expected.end(), releases.begin(), releases.end());

    Failure failure = GetParam().failure;
    failure.device = "eth0";
    netd_sim::fail(failure);
    start({bridge_member("wlan0"), ready("eth0")});

    Lines all = events();
    auto from = std::find(all.begin(), all.end(), step);
    ASSERT_NE(from, all.end()) << ::testing::PrintToString(all);
    auto to = std::find(from, all.end(), "free(eth0)");
    ASSERT_NE(to, all.end()) << ::testing::PrintToString(all);
    EXPECT_EQ(Lines(from, to + 1), expected);
    EXPECT_EQ(Lines(to + 1, all.end()), Lines{});
    EXPECT_EQ(tracked(), Lines{});
    EXPECT_EQ(lines_with({"brigde"}), Lines{"I [wlan0] Device is a part of a brigde, skip it"});

    netd_sim::flush();
    EXPECT_EQ(verdicts(), Lines{"I Network is not yet online"});
    EXPECT_EQ(done_calls, 0);
}

// The numbers in the lines of subscribe_ipv4_event and subscribe_ipv6_event.
std::string text(int number)
{
    return std::to_string(number);
}

const ChainCase chain_cases[] = {
    {"step_1_device_event",
     {.call = "net_device_event_subscribe", .code = -3},
     journal_call("event_subscribe", "eth0", NETD_EVENT_NONE),
     {"E [eth0] Could not subscribe to device lower state event"}},
    {"step_2_ipv4_address_event",
     {.call = "net_device_ipv4_event_address_subscribe", .code = -3},
     journal_call("ipv4_event_address_subscribe", "eth0", NETD_EVENT_NONE),
     {"E [eth0] Could not subscribe to IPv4 addr event"}},
    {"step_3_ipv4_enabled_event",
     {.call = "net_device_ipv4_event_subscribe", .code = -3, .nth = 1},
     journal_call("ipv4_event_subscribe", "eth0", NETD_IPV4_EVENT_ENABLED),
     {"E [eth0] Could not subscribe to IPv4 event " + text(NETD_IPV4_EVENT_ENABLED) + " (-3)",
      "E [eth0] Could not subscribe to IPv4 enabled event"}},
    {"step_4_ipv4_link_local_event",
     {.call = "net_device_ipv4_event_subscribe", .code = -3, .nth = 2},
     journal_call("ipv4_event_subscribe", "eth0", NETD_IPV4_EVENT_LINK_LOCAL_MODE),
     {"E [eth0] Could not subscribe to IPv4 event " + text(NETD_IPV4_EVENT_LINK_LOCAL_MODE) + " (-3)",
      "E [eth0] Could not subscribe to IPv4 link-local mode event"}},
    {"step_5_ipv4_config_mode_event",
     {.call = "net_device_ipv4_event_subscribe", .code = -3, .nth = 3},
     journal_call("ipv4_event_subscribe", "eth0", NETD_IPV4_EVENT_CONFIG_MODE),
     {"E [eth0] Could not subscribe to IPv4 event " + text(NETD_IPV4_EVENT_CONFIG_MODE) + " (-3)",
      "E [eth0] Could not subscribe to IPv4 address config mode event"}},
    {"step_6_ipv4_static_event",
     {.call = "net_device_ipv4_event_subscribe", .code = -3, .nth = 4},
     journal_call("ipv4_event_subscribe", "eth0", NETD_IPV4_EVENT_STATIC_CONFIGS),
     {"E [eth0] Could not subscribe to IPv4 event " + text(NETD_IPV4_EVENT_STATIC_CONFIGS) + " (-3)",
      "E [eth0] Could not subscribe to IPv4 static addr configs event"}},
    {"step_7_ipv6_address_event",
     {.call = "net_device_ipv6_event_address_subscribe", .code = -3},
     journal_call("ipv6_event_address_subscribe", "eth0", NETD_EVENT_NONE),
     {"E [eth0] Could not subscribe to IPv6 addr event"}},
    {"step_8_ipv6_enabled_event",
     {.call = "net_device_ipv6_event_subscribe", .code = -2, .nth = 1},
     journal_call("ipv6_event_subscribe", "eth0", NETD_IPV6_EVENT_ENABLED),
     {"E [eth0] Could not subscribe to IPv6 event " + text(NETD_IPV6_EVENT_ENABLED) + " (-2)",
      "E [eth0] Could not subscribe to IPv6 enabled event"}},
    {"step_9_ipv6_config_mode_event",
     {.call = "net_device_ipv6_event_subscribe", .code = -2, .nth = 2},
     journal_call("ipv6_event_subscribe", "eth0", NETD_IPV6_EVENT_CONFIG_MODE),
     {"E [eth0] Could not subscribe to IPv6 event " + text(NETD_IPV6_EVENT_CONFIG_MODE) + " (-2)",
      "E [eth0] Could not subscribe to IPv6 address config mode event"}},
    {"step_10_ipv6_static_event",
     {.call = "net_device_ipv6_event_subscribe", .code = -2, .nth = 3},
     journal_call("ipv6_event_subscribe", "eth0", NETD_IPV6_EVENT_STATIC_CONFIGS),
     {"E [eth0] Could not subscribe to IPv6 event " + text(NETD_IPV6_EVENT_STATIC_CONFIGS) + " (-2)",
      "E [eth0] Could not subscribe to IPv6 static addr configs event"}},
    {"step_11_ipv6_ra_event",
     {.call = "net_device_ipv6_event_subscribe", .code = -2, .nth = 4},
     journal_call("ipv6_event_subscribe", "eth0", NETD_IPV6_EVENT_RA_MODE),
     {"E [eth0] Could not subscribe to IPv6 event " + text(NETD_IPV6_EVENT_RA_MODE) + " (-2)",
      "E [eth0] Could not subscribe to IPv6 RA config mode event"}},
};

INSTANTIATE_TEST_SUITE_P(Steps, ChainTest, ::testing::ValuesIn(chain_cases), RowName());
TEST_F(TrackerTest, ChainFailureAtFirstPositionCountsZero)
{
    netd_sim::fail({.call = "net_device_event_subscribe", .code = -3, .device = "eth0"});
    start({ready("eth0"), ready("eth1")});
    EXPECT_EQ(lines_with({"Could not subscribe"}),
              (Lines{"E [eth0] Could not subscribe to device lower state event",
                     "E [eth0] Could not subscribe to device: 0"}));
    EXPECT_EQ(tracked(), Lines{"eth1"});
}

TEST_F(TrackerTest, NotificationWithNonZeroStatusReconcilesNothing)
{
    start({ready("eth0")});
    netd_sim::flush();
    clear_events();
    on_active_devices_changed(3, nullptr);
    netd_sim::flush();
    EXPECT_EQ(events(), Lines{});
}

TEST_F(TrackerTest, EmptyArrayReleasesEveryRecord)
{
    start({ready("eth0"), ready("eth1")});
    netd_sim::flush();
    clear_events();
    netd_sim::change("eth0", [](Device &d) { d.active = false; });
    netd_sim::change("eth1", [](Device &d) { d.active = false; });
    netd_sim::flush();
    EXPECT_EQ(tracked(), Lines{});
    // One reconciliation per change; each schedules its evaluation.
    EXPECT_EQ(verdicts(), (Lines{"I Network is not yet online", "I Network is not yet online"}));
}

TEST_F(TrackerTest, NullArrayCountsAsEmpty)
{
    start({ready("eth0")});
    netd_sim::flush();
    netd_sim::fail({.call = "net_device_switching_get_active_devices", .code = 0});
    clear_events();
    netd_sim::add_device(ready("eth1"));
    netd_sim::flush();
    EXPECT_EQ(tracked(), Lines{});
    EXPECT_EQ(verdicts(), Lines{"I Network is not yet online"});
}

TEST_F(TrackerTest, RemovedDeviceReleasedAndAddedBack)
{
    start({ready("eth0"), waiting_for_lease("eth1")});
    netd_sim::flush();
    clear_events();
    netd_sim::change("eth1", [](Device &d) { d.active = false; });
    netd_sim::flush();
    EXPECT_EQ(tracked(), Lines{"eth0"});
    EXPECT_EQ(done_calls, 1); // eth0 alone is ready
    netd_sim::change("eth1", [](Device &d) { d.active = true; });
    netd_sim::flush();
    EXPECT_EQ(tracked(), (Lines{"eth0", "eth1"}));
    EXPECT_EQ(verdicts(), (Lines{"I Network is online", "I Network is not yet online"}));
}

// A faulty service's array that holds two handles of one device.
TEST_F(TrackerTest, TwoHandlesOfOneDevice)
{
    Device twice = ready("eth0");
    twice.listed_twice = true;
    start({twice});
    EXPECT_EQ(tracked(), Lines{"eth0"});
    // The second handle is released without a message, after the record's
    // device is read first and the new handle second.
    Lines all = events();
    auto chain_end = std::find(all.begin(), all.end(), CHAIN_SUBSCRIPTIONS.back());
    ASSERT_NE(chain_end, all.end());
    auto second = std::find(chain_end, all.end(), "get_part_of_bridge(eth0)");
    ASSERT_NE(second, all.end());
    EXPECT_EQ(Lines(second, all.end()), (Lines{"get_part_of_bridge(eth0)", "get_type(eth0)",
                                               "get_ifindex(eth0)", "get_ifindex(eth0)", "free(eth0)"}));
    EXPECT_EQ(std::count(all.begin(), all.end(), "free(eth0)"), 1);
    EXPECT_EQ(log_lines(), (Lines{"I [eth0] IPv4 online", "I [eth0] IPv6 online"}));
}

// Every record is compared with the array before any is released; each
// walk stops at the first match; releases follow list order.
TEST_F(TrackerTest, StaleRemovalComparesAllThenReleasesInOrder)
{
    start({ready("eth0"), ready("eth1"), ready("eth2")});
    netd_sim::flush();
    clear_events();
    netd_sim::change("eth0", [](Device &d) { d.active = false; });
    netd_sim::change("eth2", [](Device &d) { d.active = false; });
    // The first of the two notifications, which finds both gone.
    g_main_context_iteration(nullptr, FALSE);
    Lines release_eth2 = COMPLETE_RELEASE;
    for (std::string &call : release_eth2)
        call.replace(call.find("eth0"), 4, "eth2");
    Lines expected = {"switching_get_active_devices()",
                      "get_ifindex(eth0)",
                      "get_ifindex(eth1)",
                      "get_ifindex(eth1)",
                      "get_ifindex(eth1)",
                      "get_ifindex(eth2)",
                      "get_ifindex(eth1)"};
    expected.insert(expected.end(), COMPLETE_RELEASE.begin(), COMPLETE_RELEASE.end());
    expected.insert(expected.end(), release_eth2.begin(), release_eth2.end());
    expected.insert(expected.end(), {"get_part_of_bridge(eth1)", "get_type(eth1)", "get_ifindex(eth1)",
                                     "get_ifindex(eth1)", "free(eth1)"});
    EXPECT_EQ(events(), expected);
    EXPECT_EQ(tracked(), Lines{"eth1"});
}

TEST_F(TrackerTest, ComparisonWalkStopsAtFirstMatch)
{
    start({ready("eth0"), ready("eth1"), bridge_member("wlan0")});
    netd_sim::flush();
    clear_events();
    netd_sim::remove_device("wlan0");
    netd_sim::flush();
    Lines all = events();
    auto stale_end = std::find(all.begin(), all.end(), "get_part_of_bridge(eth0)");
    // eth0 matches the first element; eth1 is compared with both.
    EXPECT_EQ(Lines(all.begin(), stale_end),
              (Lines{"switching_get_active_devices()", "get_ifindex(eth0)", "get_ifindex(eth0)",
                     "get_ifindex(eth1)", "get_ifindex(eth0)", "get_ifindex(eth1)", "get_ifindex(eth1)"}));
}

// A failed read leaves every record as it was, releases what the read left
// behind and schedules nothing.
TEST_F(TrackerTest, FailedReadKeepsRecords)
{
    start({ready("eth0")});
    netd_sim::flush();
    DeviceRecord *kept = record(0);
    netd_sim::fail({.call = "net_device_switching_get_active_devices", .code = -2, .leave_output = true});
    clear_events();
    netd_sim::add_device(ready("eth1"));
    netd_sim::flush();
    EXPECT_EQ(events(), (Lines{"switching_get_active_devices()", "E Could not read active_devices (-2)"}));
    EXPECT_EQ(record(0), kept);
}

TEST_F(TrackerTest, TrackedDeviceKeepsRecordAndReleasesFreshHandle)
{
    start({ready("eth0"), bridge_member("wlan0")});
    netd_sim::flush();
    DeviceRecord *kept = record(0);
    clear_events();
    netd_sim::remove_device("wlan0");
    netd_sim::flush();
    EXPECT_EQ(record(0), kept);
    EXPECT_EQ(events(),
              (Lines{"switching_get_active_devices()", "get_ifindex(eth0)", "get_ifindex(eth0)",
                     "get_part_of_bridge(eth0)", "get_type(eth0)", "get_ifindex(eth0)", "get_ifindex(eth0)",
                     "free(eth0)", "get_lowerstate(eth0)", "is_zombified(eth0)", "I Network is online"}));
}

struct SkipCase {
    const char *name;
    void (*edit)(Device &);
    std::vector<Failure> failures;
    std::string line;
};

class SkipTest : public TrackerTest, public ::testing::WithParamInterface<SkipCase> {};

// A device that is already tracked stays tracked when it becomes a bridge
// member or switch port; a new one is never taken. The service notifies
// both: the new device, and the tracked one's new bridge or type.
TEST_P(SkipTest, SkippedAfterItsMessage)
{
    start({ready("eth0")});
    netd_sim::flush();
    DeviceRecord *kept = record(0);
    Device fresh = ready("eth1");
    GetParam().edit(fresh);
    clear_events();
    netd_sim::add_device(fresh);
    netd_sim::change("eth0", GetParam().edit);
    for (Failure failure : GetParam().failures)
        netd_sim::fail(failure);
    netd_sim::flush();
    EXPECT_EQ(tracked(), Lines{"eth0"});
    EXPECT_EQ(record(0), kept);
    Lines all = events();
    for (const char *device : {"eth0", "eth1"}) {
        std::string line = GetParam().line;
        line.insert(line.find(' ') + 1, std::string("[") + device + "] ");
        auto message = std::find(all.begin(), all.end(), line);
        ASSERT_NE(message, all.end()) << line << " in " << ::testing::PrintToString(all);
        EXPECT_EQ(
            *std::find_if(message, all.end(), [](const std::string &e) { return e.rfind("free(", 0) == 0; }),
            std::string("free(") + device + ")");
    }
}

const SkipCase skip_cases[] = {
    {"bridge_member", [](Device &d) { d.bridge = "br0"; }, {}, "I Device is a part of a brigde, skip it"},
    {"switch_port",
     [](Device &d) { d.type = NETD_DEVICE_TYPE_SWITCH_PORT; },
     {},
     "I Device is a switchport, skip it"},
    {"bridge_unreadable",
     [](Device &) {},
     {{.call = "net_device_get_part_of_bridge", .code = -4}},
     "W Could not get bridge info for device, skipping"},
    {"bridge_unreadable_text_left",
     [](Device &d) { d.bridge = "br0"; },
     {{.call = "net_device_get_part_of_bridge", .code = -4, .leave_output = true}},
     "W Could not get bridge info for device, skipping"},
    {"type_unreadable",
     [](Device &) {},
     {{.call = "net_device_get_type", .code = -4}},
     "W Could get type for device, skipping"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SkipTest, ::testing::ValuesIn(skip_cases), RowName());

TEST_F(TrackerTest, NullBridgeTextCountsAsEmpty)
{
    netd_sim::fail({.call = "net_device_get_part_of_bridge", .code = 0});
    start({ready("eth0")});
    EXPECT_EQ(tracked(), Lines{"eth0"});
}

// A record whose index cannot be read counts as absent: it is released, and
// the message naming it comes once for every element it is compared with.
TEST_F(TrackerTest, UnreadableIfindexInStaleRemoval)
{
    start({ready("eth0")});
    netd_sim::flush();
    netd_sim::add_device(ready("eth1"));
    netd_sim::add_device(ready("eth2"));
    netd_sim::add_device(ready("eth3"));
    netd_sim::change("eth0", [](Device &d) { d.active = false; });
    netd_sim::fail({.call = "net_device_get_ifindex", .code = -8, .device = "eth0"});
    // Every queued reconciliation reads the array of eth1 to eth3; the first
    // compares the eth0 record with each of them and releases it.
    clear_events();
    netd_sim::flush();
    EXPECT_EQ(lines_with({"Failed to get device ifindex"}),
              Lines(3, "E [eth0] Failed to get device ifindex (-8)!"));
    EXPECT_EQ(tracked(), (Lines{"eth1", "eth2", "eth3"}));
}

} // namespace
