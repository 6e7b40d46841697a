// SPDX-License-Identifier: MIT
// The simulator's scenario files: the faults that refuse one, and the
// playing of one's model, failures and timeline.
#include <glib-unix.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "netd/netd.h"
#include "netd/netd_values.h"
#include "netd_sim.h"
#include "sim_test_support.h"

namespace {

using namespace sim_unit;

// Feeds the simulator JSON scenarios through the NETD_SIM_SCENARIO variable, which has to be set
// before net_init, since that call reads the file. A faulty scenario makes net_init return -22
// with one line on standard error. An accepted one fills the model, arms the failures and starts a
// timeline whose steps run from the main loop, so the tests subscribe first and then turn the loop
// with run_until.
struct BadScenario {
    // Written to a temporary file as it stands, and shown as the trace when the row fails.
    const char *json;
    const char *message; // after "netd-sim: scenario PATH: "
};

// Faults in the timeline are found at loading, by following the steps in the order of their times.
// In the row with a set at 20 and a remove at 10, eth0 is already gone when the set is checked;
// the message still says timeline[0], the position in the file.
TEST_F(SimTest, BadScenarioFailsNetInitWithOneMessage)
{
    // Devices without an ifindex get one by themselves, and clashes with those count too. With
    // eth0 at 3, eth1 is given 4, so an eth2 that asks for 4 is refused. In the timeline row,
    // removing eth0 frees 2, but 3 still belongs to eth1.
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
        {R"({"devices": [{"name": "eth0"}, {"name": "eth1", "ifindex": 2}]})",
         "devices[1]: ifindex 2 is \"eth0\"'s"},
        {R"({"devices": [{"name": "eth0", "ifindex": 3}, {"name": "eth1"}, {"name": "eth2", "ifindex": 4}]})",
         "devices[2]: ifindex 4 is \"eth1\"'s"},
        {R"({"devices": [{"name": "eth0"}, {"name": "eth1"}], "timeline": [
              {"at": 5, "remove": "eth0"}, {"at": 5, "add": {"name": "eth2", "ifindex": 3}}]})",
         "timeline[1].add: ifindex 3 is \"eth1\"'s"},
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
        // Also empties the journal, which is expected to hold just this row's net_init below.
        netd_sim::reset();
        std::string path = write_temp(c.json);
        setenv("NETD_SIM_SCENARIO", path.c_str(), 1);
        // Captures around net_init alone, so that the text can be compared whole.
        testing::internal::CaptureStderr();
        int code = net_init();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, -22);
        // Equality, not a search: a second message for the same file would fail the test.
        EXPECT_EQ(err, "netd-sim: scenario " + path + ": " + c.message + "\n");
        // A refused net_init is journaled like any other call.
        EXPECT_EQ(netd_sim::journal(), std::vector<std::string>{"net_init()"});
        // This is the C library's remove, which deletes the temporary file.
        remove(path.c_str());
    }
}

TEST_F(SimTest, UnreadableOrUnparsableScenarioNamesTheFile)
{
    std::string missing = "/nonexistent/netd-sim-scenario.json";
    // The comma after "eth0" makes this invalid JSON.
    std::string broken = write_temp("{\"devices\": [\n  {\"name\": \"eth0\",}\n]}");
    // There is no reset between the two paths: after a failed load the next net_init reads the
    // file that the variable names by then.
    for (const std::string &path : {missing, broken}) {
        SCOPED_TRACE(path);
        setenv("NETD_SIM_SCENARIO", path.c_str(), 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(net_init(), -22);
        std::string err = testing::internal::GetCapturedStderr();
        // rfind with position 0 tests for a prefix. Only the part up to the path is fixed; the
        // reason after it is not compared.
        EXPECT_EQ(err.rfind("netd-sim: scenario " + path + ":", 0), 0u) << err;
        // Exactly one newline means exactly one line of message.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    // Only this file was created; the other path is not meant to exist.
    remove(broken.c_str());
}

TEST_F(SimTest, ExampleScenarioDeliversTheLeaseAtItsTime)
{
    // The macro is a string literal, which the compiler joins with the file name after it.
    setenv("NETD_SIM_SCENARIO", NETD_SIM_EXAMPLES "/online-after-dhcp.json", 1);
    // Taken before net_init, so the measured time includes the whole wait and cannot come out
    // shorter than the timeline's delay.
    gint64 start = g_get_monotonic_time();
    ASSERT_EQ(net_init(), 0);
    ASSERT_NE(netd_sim::find("eth0"), nullptr);
    EXPECT_EQ(netd_sim::find("eth0")->ipv4_config_mode, NETD_IPV4_CONFIG_DHCP);
    EXPECT_EQ(netd_sim::find("eth0")->ipv6_config_mode, NETD_IPV6_CONFIG_LINK_LOCAL);

    Recorder r;
    r.subscribe_device(handle("eth0"));
    ASSERT_TRUE(run_until([&] { return !r.seen.empty(); }, 3000));
    // Microseconds to milliseconds, rounded down: 499999 gives 499 and would fail the check below.
    gint64 elapsed_ms = (g_get_monotonic_time() - start) / 1000;
    // Only the lower bound is checked here; the upper one is the 3000 ms limit of run_until, which
    // leaves room for a slow machine.
    EXPECT_GE(elapsed_ms, 500);
    EXPECT_EQ(r.seen, std::vector<std::string>{"ipv4_address 0"});
    net_ipv4_address_t **v4 = nullptr;
    // By the time the notification has arrived, the model already holds the address it announces.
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
    // The failure applies to the first net_init only, so the retry succeeds.
    std::string path = write_temp(R"({
        "devices": [{"name": "eth0"}],
        "failures": [{"call": "net_init", "code": -5, "nth": 1}],
        "timeline": [{"at": 0, "notify": "active_devices"}]})");
    setenv("NETD_SIM_SCENARIO", path.c_str(), 1);
    // The code is the one from the failures entry, not the -22 of a refused scenario: the file was
    // loaded and then made this call fail.
    EXPECT_EQ(net_init(), -5);
    ASSERT_EQ(net_init(), 0);

    Recorder r;
    r.subscribe_switching();
    net_device_t eth0 = handle("eth0");
    // The step is due at 0 but needs the main loop, so a subscription made after net_init still
    // receives it.
    ASSERT_TRUE(run_until([&] { return !r.seen.empty(); }, 1000));
    EXPECT_EQ(net_init(), 0);
    // The condition never holds, so this just turns the loop for 50 ms: time for a wrongly
    // restarted timeline to notify a second time.
    run_until([] { return false; }, 50);
    EXPECT_EQ(r.seen, std::vector<std::string>{"active_devices 0"});

    net_device_free(eth0);
    net_device_switching_event_unsubscribe(r.subs[0]);
    // Call 6 follows from two net_init calls, one subscription and the two calls made by handle().
    EXPECT_EQ(netd_sim::problems(),
              std::vector<std::string>{"second net_init: net_init() (call 6) without net_deinit"});
    // net_deinit prints the problem recorded above; capturing it keeps the expected message out of
    // the test output.
    testing::internal::CaptureStderr();
    net_deinit();
    testing::internal::GetCapturedStderr();
    remove(path.c_str());
}

TEST_F(SimTest, TimelineRepeatsAndRaisesInOneCallback)
{
    // The steps are sorted by time, so the deactivation written last runs first. The repeated
    // event then goes to a device that has left the active set, and its subscriber must still get
    // all 3000.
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
    // Works although the timeline deactivates eth0, because no step runs before the loop is
    // turned.
    events.device = handle("eth0");
    Recorder order;
    order.subscribe_switching();
    net_subscription_t sub = nullptr;
    ASSERT_EQ(net_device_ipv4_event_subscribe(events.device, NETD_IPV4_EVENT_CONFIG_MODE, on_counted, &events,
                                              &sub),
              0);
    int usr1 = 0;
    int usr2 = 0;
    // Must be installed before the loop runs: without a handler, SIGUSR1 would end the process.
    g_unix_signal_add(
        SIGUSR1,
        [](gpointer n) {
            // GLib calls this from the main loop and not in signal context, so a plain int is
            // enough.
            ++*static_cast<int *>(n);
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

    // The counts are compared exactly; if one falls short or overshoots, the wait times out and
    // the three numbers are printed.
    ASSERT_TRUE(run_until([&] { return events.calls == 3000 && usr1 == 1 && usr2 == 1; }, 3000))
        << events.calls << " " << usr1 << " " << usr2;
    EXPECT_FALSE(events.nested);
    // The earlier step ran first, although it comes later in the file.
    EXPECT_EQ(order.seen, std::vector<std::string>{"active_devices 0"});
    remove(path.c_str());
}

} // namespace
