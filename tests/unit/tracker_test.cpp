// SPDX-License-Identifier: MIT
// The online tracker against the simulated service: record release order,
// the subscription chain, the evaluation, the notification handlers and the
// reconciliation with the active-device set.
#include <algorithm>

#include "log/log.h"
#include "netd/netd_values.h"
#include "sim_fixture.h"
#include "tracker/device_record.h"
#include "tracker/evaluation.h"
#include "tracker/reconciliation.h"
#include "tracker/tracker.h"

namespace {

using netd_sim::Device;
using netd_sim::Failure;
using Lines = std::vector<std::string>;

int done_calls = 0;
void count_done()
{
    done_calls++;
}

// Ready on both families: IPv4 static with nothing configured, IPv6 with
// its link-local address.
Device ready(const char *name)
{
    Device device{.name = name};
    device.ipv6_addresses = {{.address = "fe80::1", .origin = NETD_ORIGIN_LINK_LOCAL}};
    return device;
}

// Waiting for a DHCP lease, IPv6 ready.
Device waiting_for_lease(const char *name)
{
    Device device = ready(name);
    device.ipv4_config_mode = NETD_IPV4_CONFIG_DHCP;
    return device;
}

class TrackerTest : public SimTest {
  protected:
    void SetUp() override
    {
        SimTest::SetUp();
        log_enable_debug();
        done_calls = 0;
    }
    void TearDown() override
    {
        online_tracker_stop();
        SimTest::TearDown();
    }

    void start(const std::vector<Device> &devices)
    {
        for (const Device &device : devices)
            netd_sim::add_device(device);
        start_service();
        ASSERT_EQ(online_tracker_start(count_done), 1);
    }

    // The tracked devices by name, in list order.
    static Lines tracked()
    {
        Lines names;
        for (GList *l = tracked_devices; l != nullptr; l = l->next) {
            const char *name = nullptr;
            net_device_get_name(static_cast<DeviceRecord *>(l->data)->device, &name);
            names.push_back(name != nullptr ? name : "(null)");
        }
        return names;
    }

    static DeviceRecord *record(size_t index)
    {
        return static_cast<DeviceRecord *>(g_list_nth_data(tracked_devices, static_cast<guint>(index)));
    }

    // Log lines that start with one of the prefixes, in order.
    Lines lines_with(const Lines &needles)
    {
        Lines found;
        for (const std::string &line : log_lines()) {
            for (const std::string &needle : needles) {
                if (line.find(needle) != std::string::npos) {
                    found.push_back(line);
                    break;
                }
            }
        }
        return found;
    }

    // Evaluations that reached a verdict, from their lines.
    Lines verdicts() { return lines_with({"I Network is online", "I Network is not yet online"}); }
};

// What a complete record cancels and releases, in order.
const Lines COMPLETE_RELEASE = {
    "ipv4_event_address_unsubscribe(eth0, 0)",
    "ipv6_event_address_unsubscribe(eth0, 0)",
    "event_unsubscribe(eth0, 0)",
    "ipv4_event_unsubscribe(eth0, 1)",
    "ipv4_event_unsubscribe(eth0, 4)",
    "ipv4_event_unsubscribe(eth0, 2)",
    "ipv4_event_unsubscribe(eth0, 3)",
    "ipv6_event_unsubscribe(eth0, 0)",
    "ipv6_event_unsubscribe(eth0, 1)",
    "ipv6_event_unsubscribe(eth0, 2)",
    "ipv6_event_unsubscribe(eth0, 3)",
    "free(eth0)",
};

TEST_F(TrackerTest, StopReleasesCompleteRecordInOrder)
{
    start({ready("eth0")});
    ASSERT_EQ(tracked(), Lines{"eth0"});
    clear_events();
    online_tracker_stop();
    Lines expected = COMPLETE_RELEASE;
    expected.push_back("switching_event_unsubscribe(0)");
    EXPECT_EQ(events(), expected);
    EXPECT_EQ(tracked_devices, nullptr);

    // A second stop, like a stop without a start, does nothing.
    clear_events();
    online_tracker_stop();
    EXPECT_EQ(events(), Lines{});
}

TEST_F(TrackerTest, StopWithoutStartDoesNothing)
{
    start_service();
    online_tracker_stop();
    EXPECT_EQ(events(), Lines{});
}

TEST_F(TrackerTest, StartCreatesRecordWithEverySubscription)
{
    start({ready("eth0")});
    EXPECT_EQ(events(), (Lines{
                            "switching_subscribe_to_event(0)",
                            "switching_get_active_devices()",
                            "get_part_of_bridge(eth0)",
                            "get_type(eth0)",
                            "event_subscribe(eth0, 0)",
                            "ipv4_event_address_subscribe(eth0, 0)",
                            "ipv4_event_subscribe(eth0, 1)",
                            "ipv4_event_subscribe(eth0, 4)",
                            "ipv4_event_subscribe(eth0, 2)",
                            "ipv4_event_subscribe(eth0, 3)",
                            "ipv6_event_address_subscribe(eth0, 0)",
                            "ipv6_event_subscribe(eth0, 0)",
                            "ipv6_event_subscribe(eth0, 1)",
                            "ipv6_event_subscribe(eth0, 2)",
                            "ipv6_event_subscribe(eth0, 3)",
                            "ipv4_is_enabled(eth0)",
                            "ipv4_get_addresses(eth0)",
                            "ipv4_get_link_local_mode(eth0)",
                            "ipv4_get_address_configuration_mode(eth0)",
                            "ipv4_get_static_address_configs(eth0)",
                            "ipv4_config_array_free(eth0)",
                            "I [eth0] IPv4 online",
                            "ipv4_address_array_free(eth0)",
                            "ipv6_is_enabled(eth0)",
                            "ipv6_get_addresses(eth0)",
                            "ipv6_get_address_configuration_mode(eth0)",
                            "I [eth0] IPv6 online",
                            "ipv6_address_array_free(eth0)",
                        }));
    ASSERT_EQ(tracked(), Lines{"eth0"});
    EXPECT_EQ(record(0)->ipv4_online, 1);
    EXPECT_EQ(record(0)->ipv6_online, 1);
    EXPECT_EQ(done_calls, 0); // the evaluation runs from the loop
    netd_sim::flush();
    EXPECT_EQ(done_calls, 1);
}

struct ChainCase {
    const char *name;
    Failure failure;
    // From the failing call to the release of the handle.
    Lines events;
};

void PrintTo(const ChainCase &row, std::ostream *os)
{
    *os << row.name;
}

class ChainTest : public TrackerTest, public ::testing::WithParamInterface<ChainCase> {};

// wlan0 is skipped as a bridge member, so eth0 sits at position 1.
TEST_P(ChainTest, FailureReleasesWhatWasMade)
{
    Device member = ready("wlan0");
    member.bridge = "br0";
    Failure failure = GetParam().failure;
    failure.device = "eth0";
    netd_sim::fail(failure);
    start({member, ready("eth0")});

    Lines all = events();
    auto from = std::find(all.begin(), all.end(), GetParam().events.front());
    ASSERT_NE(from, all.end()) << ::testing::PrintToString(all);
    auto to = std::find(from, all.end(), "free(eth0)");
    ASSERT_NE(to, all.end()) << ::testing::PrintToString(all);
    EXPECT_EQ(Lines(from, to + 1), GetParam().events);
    EXPECT_EQ(Lines(to + 1, all.end()), Lines{});
    EXPECT_EQ(tracked(), Lines{});
    EXPECT_EQ(lines_with({"brigde"}), Lines{"I [wlan0] Device is a part of a brigde, skip it"});

    netd_sim::flush();
    EXPECT_EQ(verdicts(), Lines{"I Network is not yet online"});
    EXPECT_EQ(done_calls, 0);
}

const ChainCase chain_cases[] = {
    {"step_1_device_event",
     {.call = "net_device_event_subscribe", .code = -3},
     {"event_subscribe(eth0, 0)", "E [eth0] Could not subscribe to device lower state event",
      "E [eth0] Could not subscribe to device: 1", "free(eth0)"}},
    {"step_2_ipv4_address_event",
     {.call = "net_device_ipv4_event_address_subscribe", .code = -3},
     {"ipv4_event_address_subscribe(eth0, 0)", "E [eth0] Could not subscribe to IPv4 addr event",
      "E [eth0] Could not subscribe to device: 1", "event_unsubscribe(eth0, 0)", "free(eth0)"}},
    {"step_3_ipv4_enabled_event",
     {.call = "net_device_ipv4_event_subscribe", .code = -3, .nth = 1},
     {"ipv4_event_subscribe(eth0, 1)", "E [eth0] Could not subscribe to IPv4 event 1 (-3)",
      "E [eth0] Could not subscribe to IPv4 enabled event", "E [eth0] Could not subscribe to device: 1",
      "ipv4_event_address_unsubscribe(eth0, 0)", "event_unsubscribe(eth0, 0)", "free(eth0)"}},
    {"step_6_ipv4_static_event",
     {.call = "net_device_ipv4_event_subscribe", .code = -3, .nth = 4},
     {"ipv4_event_subscribe(eth0, 3)", "E [eth0] Could not subscribe to IPv4 event 3 (-3)",
      "E [eth0] Could not subscribe to IPv4 static addr configs event",
      "E [eth0] Could not subscribe to device: 1", "ipv4_event_address_unsubscribe(eth0, 0)",
      "event_unsubscribe(eth0, 0)", "ipv4_event_unsubscribe(eth0, 1)", "ipv4_event_unsubscribe(eth0, 4)",
      "ipv4_event_unsubscribe(eth0, 2)", "free(eth0)"}},
    {"step_4_ipv4_link_local_event",
     {.call = "net_device_ipv4_event_subscribe", .code = -3, .nth = 2},
     {"ipv4_event_subscribe(eth0, 4)", "E [eth0] Could not subscribe to IPv4 event 4 (-3)",
      "E [eth0] Could not subscribe to IPv4 link-local mode event",
      "E [eth0] Could not subscribe to device: 1", "ipv4_event_address_unsubscribe(eth0, 0)",
      "event_unsubscribe(eth0, 0)", "ipv4_event_unsubscribe(eth0, 1)", "free(eth0)"}},
    {"step_5_ipv4_config_mode_event",
     {.call = "net_device_ipv4_event_subscribe", .code = -3, .nth = 3},
     {"ipv4_event_subscribe(eth0, 2)", "E [eth0] Could not subscribe to IPv4 event 2 (-3)",
      "E [eth0] Could not subscribe to IPv4 address config mode event",
      "E [eth0] Could not subscribe to device: 1", "ipv4_event_address_unsubscribe(eth0, 0)",
      "event_unsubscribe(eth0, 0)", "ipv4_event_unsubscribe(eth0, 1)", "ipv4_event_unsubscribe(eth0, 4)",
      "free(eth0)"}},
    {"step_7_ipv6_address_event",
     {.call = "net_device_ipv6_event_address_subscribe", .code = -3},
     {"ipv6_event_address_subscribe(eth0, 0)", "E [eth0] Could not subscribe to IPv6 addr event",
      "E [eth0] Could not subscribe to device: 1", "ipv4_event_address_unsubscribe(eth0, 0)",
      "event_unsubscribe(eth0, 0)", "ipv4_event_unsubscribe(eth0, 1)", "ipv4_event_unsubscribe(eth0, 4)",
      "ipv4_event_unsubscribe(eth0, 2)", "ipv4_event_unsubscribe(eth0, 3)", "free(eth0)"}},
    {"step_8_ipv6_enabled_event",
     {.call = "net_device_ipv6_event_subscribe", .code = -2, .nth = 1},
     {"ipv6_event_subscribe(eth0, 0)", "E [eth0] Could not subscribe to IPv6 event 0 (-2)",
      "E [eth0] Could not subscribe to IPv6 enabled event", "E [eth0] Could not subscribe to device: 1",
      "ipv4_event_address_unsubscribe(eth0, 0)", "ipv6_event_address_unsubscribe(eth0, 0)",
      "event_unsubscribe(eth0, 0)", "ipv4_event_unsubscribe(eth0, 1)", "ipv4_event_unsubscribe(eth0, 4)",
      "ipv4_event_unsubscribe(eth0, 2)", "ipv4_event_unsubscribe(eth0, 3)", "free(eth0)"}},
    {"step_9_ipv6_config_mode_event",
     {.call = "net_device_ipv6_event_subscribe", .code = -2, .nth = 2},
     {"ipv6_event_subscribe(eth0, 1)", "E [eth0] Could not subscribe to IPv6 event 1 (-2)",
      "E [eth0] Could not subscribe to IPv6 address config mode event",
      "E [eth0] Could not subscribe to device: 1", "ipv4_event_address_unsubscribe(eth0, 0)",
      "ipv6_event_address_unsubscribe(eth0, 0)", "event_unsubscribe(eth0, 0)",
      "ipv4_event_unsubscribe(eth0, 1)", "ipv4_event_unsubscribe(eth0, 4)", "ipv4_event_unsubscribe(eth0, 2)",
      "ipv4_event_unsubscribe(eth0, 3)", "ipv6_event_unsubscribe(eth0, 0)", "free(eth0)"}},
    {"step_10_ipv6_static_event",
     {.call = "net_device_ipv6_event_subscribe", .code = -2, .nth = 3},
     {"ipv6_event_subscribe(eth0, 2)", "E [eth0] Could not subscribe to IPv6 event 2 (-2)",
      "E [eth0] Could not subscribe to IPv6 static addr configs event",
      "E [eth0] Could not subscribe to device: 1", "ipv4_event_address_unsubscribe(eth0, 0)",
      "ipv6_event_address_unsubscribe(eth0, 0)", "event_unsubscribe(eth0, 0)",
      "ipv4_event_unsubscribe(eth0, 1)", "ipv4_event_unsubscribe(eth0, 4)", "ipv4_event_unsubscribe(eth0, 2)",
      "ipv4_event_unsubscribe(eth0, 3)", "ipv6_event_unsubscribe(eth0, 0)", "ipv6_event_unsubscribe(eth0, 1)",
      "free(eth0)"}},
    {"step_11_ipv6_ra_event",
     {.call = "net_device_ipv6_event_subscribe", .code = -2, .nth = 4},
     {"ipv6_event_subscribe(eth0, 3)", "E [eth0] Could not subscribe to IPv6 event 3 (-2)",
      "E [eth0] Could not subscribe to IPv6 RA config mode event",
      "E [eth0] Could not subscribe to device: 1", "ipv4_event_address_unsubscribe(eth0, 0)",
      "ipv6_event_address_unsubscribe(eth0, 0)", "event_unsubscribe(eth0, 0)",
      "ipv4_event_unsubscribe(eth0, 1)", "ipv4_event_unsubscribe(eth0, 4)", "ipv4_event_unsubscribe(eth0, 2)",
      "ipv4_event_unsubscribe(eth0, 3)", "ipv6_event_unsubscribe(eth0, 0)", "ipv6_event_unsubscribe(eth0, 1)",
      "ipv6_event_unsubscribe(eth0, 2)", "free(eth0)"}},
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

struct EvaluationCase {
    const char *name;
    std::vector<Device> devices;
    std::vector<Failure> failures; // injected after the tracker started
    Lines events;
    int done_calls;
};

void PrintTo(const EvaluationCase &row, std::ostream *os)
{
    *os << row.name;
}

class EvaluationTest : public TrackerTest, public ::testing::WithParamInterface<EvaluationCase> {};

TEST_P(EvaluationTest, Verdict)
{
    start(GetParam().devices);
    ASSERT_EQ(tracked().size(), GetParam().devices.size());
    for (const Failure &failure : GetParam().failures)
        netd_sim::fail(failure);
    clear_events();
    EXPECT_EQ(evaluate_online(nullptr), G_SOURCE_REMOVE);
    EXPECT_EQ(events(), GetParam().events);
    EXPECT_EQ(done_calls, GetParam().done_calls);
}

Device with(Device device, void (*edit)(Device &))
{
    edit(device);
    return device;
}

Device no_ipv6_ready(Device device)
{
    device.ipv6_addresses.clear();
    return device;
}

void down(Device &d)
{
    d.lowerstate = NETD_LOWER_STATE_DOWN;
}
void zombie(Device &d)
{
    d.zombified = NETD_ZOMBIFIED;
}

const EvaluationCase evaluation_cases[] = {
    {"no_devices", {}, {}, {"I Network is not yet online"}, 0},
    {"one_ready",
     {ready("eth0")},
     {},
     {"get_lowerstate(eth0)", "is_zombified(eth0)", "I Network is online"},
     1},
    {"first_down_second_ready",
     {with(ready("eth0"), down), ready("eth1")},
     {},
     {"get_lowerstate(eth0)", "I [eth0] Device lower state down, ignoring", "get_lowerstate(eth1)",
      "is_zombified(eth1)", "I Network is online"},
     1},
    {"all_down_or_zombified",
     {with(ready("eth0"), down), with(ready("eth1"), zombie)},
     {},
     {"get_lowerstate(eth0)", "I [eth0] Device lower state down, ignoring", "get_lowerstate(eth1)",
      "is_zombified(eth1)", "I [eth1] Device zombified, ignoring"},
     0},
    // A device that is down is not asked whether it is zombified.
    {"down_and_zombified",
     {with(with(ready("eth0"), down), zombie)},
     {},
     {"get_lowerstate(eth0)", "I [eth0] Device lower state down, ignoring"},
     0},
    // The first device not ready ends the pass; later ones are not queried.
    {"first_not_ready_stops",
     {waiting_for_lease("eth0"), ready("eth1")},
     {},
     {"get_lowerstate(eth0)", "is_zombified(eth0)", "I Network is not yet online"},
     0},
    {"first_ipv6_not_ready_stops",
     {no_ipv6_ready(ready("eth0")), ready("eth1")},
     {},
     {"get_lowerstate(eth0)", "is_zombified(eth0)", "I Network is not yet online"},
     0},
    {"ready_then_not_ready",
     {ready("eth0"), waiting_for_lease("eth1")},
     {},
     {"get_lowerstate(eth0)", "is_zombified(eth0)", "get_lowerstate(eth1)", "is_zombified(eth1)",
      "I Network is not yet online"},
     0},
    {"down_device_not_ready_is_ignored",
     {with(waiting_for_lease("eth0"), down), ready("eth1")},
     {},
     {"get_lowerstate(eth0)", "I [eth0] Device lower state down, ignoring", "get_lowerstate(eth1)",
      "is_zombified(eth1)", "I Network is online"},
     1},
    {"lower_state_unreadable",
     {ready("eth0"), ready("eth1")},
     {{.call = "net_device_get_lowerstate", .code = -9, .device = "eth1"}},
     {"get_lowerstate(eth0)", "is_zombified(eth0)", "get_lowerstate(eth1)",
      "E [eth1] Failed to get device lower state (-9)!"},
     0},
    {"zombified_unreadable",
     {ready("eth0")},
     {{.call = "net_device_is_zombified", .code = -9}},
     {"get_lowerstate(eth0)", "is_zombified(eth0)", "E [eth0] Failed to get zombified state (-9)!"},
     0},
};

INSTANTIATE_TEST_SUITE_P(Cases, EvaluationTest, ::testing::ValuesIn(evaluation_cases), RowName());

TEST_F(TrackerTest, EvaluationWithoutDoneCallbackStillLogs)
{
    start({ready("eth0")});
    done_callback = nullptr;
    clear_events();
    evaluate_online(nullptr);
    EXPECT_EQ(log_lines(), Lines{"I Network is online"});
    EXPECT_EQ(done_calls, 0);
}

// Every pass that finds the network online calls done again.
TEST_F(TrackerTest, EveryOnlinePassCallsDone)
{
    start({ready("eth0")});
    netd_sim::flush();
    evaluate_online(nullptr);
    EXPECT_EQ(done_calls, 2);
}

struct HandlerCase {
    const char *name;
    Device device;
    void (*act)();
    Lines lines; // the handler's own lines and the verdicts after them
    uint8_t ipv4_online;
    uint8_t ipv6_online;
};

void PrintTo(const HandlerCase &row, std::ostream *os)
{
    *os << row.name;
}

class HandlerTest : public TrackerTest, public ::testing::WithParamInterface<HandlerCase> {};

TEST_P(HandlerTest, VerdictsAndScheduling)
{
    start({GetParam().device});
    netd_sim::flush(); // the start's own evaluation
    clear_events();
    GetParam().act();
    netd_sim::flush();
    EXPECT_EQ(lines_with({"is now online", "I Network is", "ignoring"}), GetParam().lines);
    ASSERT_EQ(tracked().size(), 1u);
    EXPECT_EQ(record(0)->ipv4_online, GetParam().ipv4_online);
    EXPECT_EQ(record(0)->ipv6_online, GetParam().ipv6_online);
}

Device no_ipv6_link_local(Device device)
{
    device.ipv6_addresses.clear();
    return device;
}

void give_lease()
{
    netd_sim::change("eth0", [](Device &d) {
        d.ipv4_addresses = {{.address = "198.51.100.7", .origin = NETD_ORIGIN_DHCP}};
    });
}

const HandlerCase handler_cases[] = {
    {"ipv4_rises_ipv6_ready",
     waiting_for_lease("eth0"),
     give_lease,
     {"I [eth0] is now online (IPv4 went online)", "I Network is online"},
     1,
     1},
    // Rising while the other family is not ready schedules nothing.
    {"ipv4_rises_ipv6_not_ready", no_ipv6_link_local(waiting_for_lease("eth0")), give_lease, {}, 1, 0},
    {"ipv6_rises_ipv4_ready",
     no_ipv6_link_local(ready("eth0")),
     [] {
         netd_sim::change("eth0", [](Device &d) {
             d.ipv6_addresses = {{.address = "fe80::1", .origin = NETD_ORIGIN_LINK_LOCAL}};
         });
     },
     {"I [eth0] is now online (IPv6 went online)", "I Network is online"},
     1,
     1},
    {"ipv6_rises_ipv4_not_ready",
     no_ipv6_link_local(waiting_for_lease("eth0")),
     [] {
         netd_sim::change("eth0", [](Device &d) {
             d.ipv6_addresses = {{.address = "fe80::1", .origin = NETD_ORIGIN_LINK_LOCAL}};
         });
     },
     {},
     0,
     1},
    // The second notification finds the verdict already 1.
    {"repeat_after_rise",
     waiting_for_lease("eth0"),
     [] {
         give_lease();
         netd_sim::flush();
         netd_sim::notify_ipv4_address("eth0", 0);
     },
     {"I [eth0] is now online (IPv4 went online)", "I Network is online"},
     1,
     1},
    {"ipv4_falls",
     ready("eth0"),
     [] {
         netd_sim::change("eth0", [](Device &d) { d.ipv4_config_mode = NETD_IPV4_CONFIG_DHCP; });
         netd_sim::flush();
         evaluate_online(nullptr);
     },
     {"I Network is not yet online"},
     0,
     1},
    {"ipv6_falls",
     ready("eth0"),
     [] { netd_sim::change("eth0", [](Device &d) { d.ipv6_addresses.clear(); }); },
     {},
     1,
     0},
    // A non-zero status leaves the stored verdict as it was.
    {"ipv4_status_not_zero",
     waiting_for_lease("eth0"),
     [] {
         netd_sim::find("eth0")->ipv4_addresses = {{.address = "198.51.100.7", .origin = NETD_ORIGIN_DHCP}};
         netd_sim::notify_ipv4_address("eth0", 1);
     },
     {},
     0,
     1},
    {"ipv6_status_not_zero",
     no_ipv6_link_local(ready("eth0")),
     [] {
         netd_sim::find("eth0")->ipv6_addresses = {{.address = "fe80::1", .origin = NETD_ORIGIN_LINK_LOCAL}};
         netd_sim::notify_ipv6_address("eth0", -1);
     },
     {},
     1,
     0},
    // A configuration event on a device whose IPv4 became disabled.
    {"ipv4_disabled_by_config_event",
     waiting_for_lease("eth0"),
     [] { netd_sim::change("eth0", [](Device &d) { d.ipv4_enabled = NETD_DISABLED; }); },
     {"I [eth0] is now online (IPv4 went online)", "I Network is online"},
     1,
     1},
    {"ipv6_config_event",
     no_ipv6_link_local(ready("eth0")),
     [] {
         netd_sim::find("eth0")->ipv6_enabled = 0;
         netd_sim::notify_ipv6_event("eth0", NETD_IPV6_EVENT_STATIC_CONFIGS);
     },
     {"I [eth0] is now online (IPv6 went online)", "I Network is online"},
     1,
     1},
    {"device_event_schedules_evaluation",
     ready("eth0"),
     [] { netd_sim::notify_device_event("eth0", 0); },
     {"I Network is online"},
     1,
     1},
    {"device_event_status_not_zero",
     ready("eth0"),
     [] { netd_sim::notify_device_event("eth0", 2); },
     {},
     1,
     1},
    // The device event's evaluation leaves the device out; no verdict.
    {"lower_state_down",
     ready("eth0"),
     [] { netd_sim::change("eth0", [](Device &d) { d.lowerstate = NETD_LOWER_STATE_DOWN; }); },
     {"I [eth0] Device lower state down, ignoring"},
     1,
     1},
};

INSTANTIATE_TEST_SUITE_P(Cases, HandlerTest, ::testing::ValuesIn(handler_cases), RowName());

TEST_F(TrackerTest, StatusNotZeroRunsNoCheck)
{
    start({waiting_for_lease("eth0")});
    netd_sim::flush();
    clear_events();
    netd_sim::notify_ipv4_address("eth0", 1);
    netd_sim::notify_ipv6_address("eth0", 1);
    netd_sim::notify_active_devices(1);
    netd_sim::flush();
    EXPECT_EQ(events(), Lines{});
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

TEST_F(TrackerTest, FailedFirstReadStillStartsAndLaterReconciles)
{
    netd_sim::fail({.call = "net_device_switching_get_active_devices", .code = -2, .nth = 1});
    start({ready("eth0")});
    EXPECT_EQ(log_lines(), Lines{"E Could not read active_devices (-2)"});
    EXPECT_EQ(tracked(), Lines{});
    netd_sim::flush();
    EXPECT_EQ(verdicts(), Lines{}); // nothing scheduled
    netd_sim::notify_active_devices(0);
    netd_sim::flush();
    EXPECT_EQ(tracked(), Lines{"eth0"});
    EXPECT_EQ(verdicts(), Lines{"I Network is online"});
    EXPECT_EQ(done_calls, 1);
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
    netd_sim::notify_active_devices(0);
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

TEST_F(TrackerTest, TwoHandlesOfOneDevice)
{
    Device alias = ready("eth0-alias");
    start({ready("eth0")});
    alias.ifindex = netd_sim::find("eth0")->ifindex;
    online_tracker_stop();
    netd_sim::add_device(alias);
    clear_events();
    ASSERT_EQ(online_tracker_start(count_done), 1);
    EXPECT_EQ(tracked(), Lines{"eth0"});
    // The second handle is released without a message.
    Lines all = events();
    EXPECT_EQ(std::count(all.begin(), all.end(), "free(eth0-alias)"), 1);
    EXPECT_EQ(lines_with({"eth0-alias"}), Lines{});
    // The record's device is read first, the new handle second.
    auto from = std::find(all.begin(), all.end(), "get_part_of_bridge(eth0-alias)");
    ASSERT_NE(from, all.end());
    EXPECT_EQ(Lines(from, from + 5),
              (Lines{"get_part_of_bridge(eth0-alias)", "get_type(eth0-alias)", "get_ifindex(eth0)",
                     "get_ifindex(eth0-alias)", "free(eth0-alias)"}));
}

// Every record is compared with the array before any is released; each
// walk stops at the first match; releases follow list order.
TEST_F(TrackerTest, StaleRemovalComparesAllThenReleasesInOrder)
{
    start({ready("eth0"), ready("eth1"), ready("eth2")});
    netd_sim::flush();
    netd_sim::find("eth0")->active = false;
    netd_sim::find("eth2")->active = false;
    clear_events();
    on_active_devices_changed(0, nullptr);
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
    start({ready("eth0"), ready("eth1")});
    netd_sim::flush();
    clear_events();
    on_active_devices_changed(0, nullptr);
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
    netd_sim::notify_active_devices(0);
    netd_sim::flush();
    EXPECT_EQ(events(), (Lines{"switching_get_active_devices()", "E Could not read active_devices (-2)"}));
    EXPECT_EQ(record(0), kept);
}

TEST_F(TrackerTest, TrackedDeviceKeepsRecordAndReleasesFreshHandle)
{
    start({ready("eth0")});
    netd_sim::flush();
    DeviceRecord *kept = record(0);
    clear_events();
    netd_sim::notify_active_devices(0);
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

void PrintTo(const SkipCase &row, std::ostream *os)
{
    *os << row.name;
}

class SkipTest : public TrackerTest, public ::testing::WithParamInterface<SkipCase> {};

// A device that is already tracked stays tracked when it becomes a bridge
// member or switch port; a new one is never taken.
TEST_P(SkipTest, SkippedAfterItsMessage)
{
    start({ready("eth0")});
    netd_sim::flush();
    DeviceRecord *kept = record(0);
    Device fresh = ready("eth1");
    GetParam().edit(fresh);
    netd_sim::add_device(fresh);
    netd_sim::change("eth0", GetParam().edit);
    for (Failure failure : GetParam().failures)
        netd_sim::fail(failure);
    clear_events();
    netd_sim::notify_active_devices(0);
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

TEST_F(TrackerTest, StartWithoutCallback)
{
    start_service();
    done_callback = count_done;
    EXPECT_EQ(online_tracker_start(nullptr), 0);
    EXPECT_EQ(events(), Lines{"E Need to pass done callback!"});
    EXPECT_EQ(done_callback, count_done); // left as it was
}

TEST_F(TrackerTest, ActiveDeviceSubscriptionFails)
{
    netd_sim::add_device(ready("eth0"));
    netd_sim::fail({.call = "net_device_switching_subscribe_to_event", .code = -4});
    start_service();
    EXPECT_EQ(online_tracker_start(count_done), 0);
    EXPECT_EQ(events(), (Lines{"switching_subscribe_to_event(0)",
                               "E Could not subscribe to active device event (-4)"}));
    EXPECT_EQ(done_callback, count_done);
    EXPECT_EQ(tracked(), Lines{});
}

// One device going down while another becomes ready: the down one is left
// out and the network goes online on the ready one.
TEST_F(TrackerTest, DownDeviceLeftOutWhileOtherBecomesReady)
{
    start({ready("eth0"), waiting_for_lease("eth1")});
    netd_sim::flush();
    EXPECT_EQ(done_calls, 0);
    netd_sim::change("eth0", [](Device &d) { d.lowerstate = NETD_LOWER_STATE_DOWN; });
    netd_sim::change("eth1", [](Device &d) {
        d.ipv4_addresses = {{.address = "198.51.100.7", .origin = NETD_ORIGIN_DHCP}};
    });
    netd_sim::flush();
    EXPECT_GE(done_calls, 1);
    EXPECT_EQ(lines_with({"is now online"}), Lines{"I [eth1] is now online (IPv4 went online)"});
}

} // namespace
