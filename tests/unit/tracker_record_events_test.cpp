// SPDX-License-Identifier: MIT
// A record's event handlers: the stored verdicts they keep current, and the
// evaluation they schedule when a device has just become ready on both families.
#include "tracker/evaluation.h"
#include "tracker_fixture.h"
#include "named_rows.h"

namespace {

using named_rows::PrintTo;
using named_rows::RowName;

using netd_sim::Device;

// One row of the table: a single device to start from, an action on it, and what must be left in
// the log and in its record. The actions and expected lines name eth0 literally, so every row's
// device has to be eth0.
struct HandlerCase {
    const char *name;
    Device device;
    // A plain function pointer, so a row's lambda cannot capture and has to reach the device
    // through the simulator by name.
    void (*act)();
    Lines lines; // the handler's own lines and the verdicts after them
    uint8_t ipv4_online;
    uint8_t ipv6_online;
};

class HandlerTest : public TrackerTest, public ::testing::WithParamInterface<HandlerCase> {};

TEST_P(HandlerTest, VerdictsAndScheduling)
{
    start({GetParam().device});
    netd_sim::flush(); // the start's own evaluation
    // Drops the lines of the start's evaluation, which would otherwise match the "I Network is"
    // filter below.
    clear_events();
    GetParam().act();
    // Delivers the notifications left by the action and also runs any evaluation their handlers
    // schedule, so a verdict line here shows that one was scheduled.
    netd_sim::flush();
    EXPECT_EQ(lines_with({"is now online", "I Network is", "ignoring"}), GetParam().lines);
    // Stops the test before record(0) is dereferenced, as g_list_nth_data returns null for an
    // empty list.
    ASSERT_EQ(tracked().size(), 1u);
    // These are verdicts on the addresses only: in the lower_state_down row both stay 1 although
    // the evaluation ignores the device.
    EXPECT_EQ(record(0)->ipv4_online, GetParam().ipv4_online);
    EXPECT_EQ(record(0)->ipv6_online, GetParam().ipv6_online);
}

void give_lease()
{
    netd_sim::change("eth0", [](Device &d) {
        d.ipv4_addresses = {{.address = "198.51.100.7", .origin = NETD_ORIGIN_DHCP}};
    });
}

// IPv6 static, its one configured address missing.
netd_sim::Device waiting_for_static_ipv6(netd_sim::Device device)
{
    device.ipv6_config_mode = NETD_IPV6_CONFIG_STATIC;
    // The device still holds only fe80::1, so 2001:db8::9 is missing and IPv6 starts at 0.
    // Switching the mode to link-local later makes fe80::1 enough.
    device.ipv6_static = {"2001:db8::9"};
    return device;
}

// Starts the device with its lower state down, so that setting it up later is a real change; both
// address verdicts are already 1 by then.
netd_sim::Device carrier_down(netd_sim::Device device)
{
    device.lowerstate = NETD_LOWER_STATE_DOWN;
    return device;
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
    // The second address's notification finds the verdict already 1.
    {"repeat_after_rise",
     waiting_for_lease("eth0"),
     [] {
         // The lease raises IPv4 from 0 to 1 and the flush lets that evaluation finish before the
         // second address arrives. The row expects one pair of lines, so the second notification
         // must add neither.
         give_lease();
         netd_sim::flush();
         netd_sim::change("eth0", [](Device &d) { d.ipv4_addresses.push_back({.address = "198.51.100.8"}); });
     },
     {"I [eth0] is now online (IPv4 went online)", "I Network is online"},
     1,
     1},
    {"ipv4_falls",
     ready("eth0"),
     [] {
         // The device has no IPv4 address, so moving it from static to DHCP takes its verdict from
         // 1 to 0.
         netd_sim::change("eth0", [](Device &d) { d.ipv4_config_mode = NETD_IPV4_CONFIG_DHCP; });
         netd_sim::flush();
         // A fall schedules nothing, so the evaluation is run by hand. Had the fall scheduled one
         // as well, the flush before would have added a second verdict line.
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
         // Written straight into the simulated device, which sends no notification, so the handler
         // hears only of the one with status 1. Had it run its check, the lease would have raised
         // the verdict to 1.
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
         // A negative status is refused just like the positive one in the IPv4 row, and the stored
         // 0 stays despite the new address.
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
    {"ipv6_disabled_by_config_event",
     no_ipv6_link_local(ready("eth0")),
     [] { netd_sim::change("eth0", [](Device &d) { d.ipv6_enabled = NETD_DISABLED; }); },
     {"I [eth0] is now online (IPv6 went online)", "I Network is online"},
     1,
     1},
    // Whatever the event id, the check runs again.
    {"ipv6_mode_changed_by_config_event",
     waiting_for_static_ipv6(ready("eth0")),
     [] { netd_sim::change("eth0", [](Device &d) { d.ipv6_config_mode = NETD_IPV6_CONFIG_LINK_LOCAL; }); },
     {"I [eth0] is now online (IPv6 went online)", "I Network is online"},
     1,
     1},
    {"device_event_schedules_evaluation",
     carrier_down(ready("eth0")),
     [] { netd_sim::change("eth0", [](Device &d) { d.lowerstate = NETD_LOWER_STATE_UP; }); },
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

// Stricter than the table's rows, which compare filtered log lines: the whole journal must stay
// empty, so a handler given a non-zero status may not even query the device.
TEST_F(TrackerTest, StatusNotZeroRunsNoCheck)
{
    start({waiting_for_lease("eth0")});
    netd_sim::flush();
    clear_events();
    netd_sim::notify_ipv4_address("eth0", 1);
    netd_sim::notify_ipv6_address("eth0", 1);
    // The active-device notification is held to the same rule: with status 1 the device array is
    // not read.
    netd_sim::notify_active_devices(1);
    netd_sim::flush();
    EXPECT_EQ(events(), Lines{});
}

} // namespace
