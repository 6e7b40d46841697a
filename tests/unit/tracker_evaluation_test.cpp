// SPDX-License-Identifier: MIT
// The online evaluation over the tracked devices: which devices it asks,
// what it leaves out, its verdict and the calls of the done callback.
#include "tracker/evaluation.h"
#include "tracker_fixture.h"
#include "named_rows.h"

namespace {

using named_rows::PrintTo;
using named_rows::RowName;

using netd_sim::Device;
using netd_sim::Failure;

struct EvaluationCase {
    const char *name;
    std::vector<Device> devices;
    std::vector<Failure> failures; // injected after the tracker started
    Lines events;
    int done_calls;
};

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
     {no_ipv6_link_local(ready("eth0")), ready("eth1")},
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
