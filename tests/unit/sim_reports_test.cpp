// SPDX-License-Identifier: MIT
// The simulator's report of its problems on standard error, at net_deinit
// and at exit.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "netd/netd.h"
#include "netd/netd_values.h"
#include "netd_sim.h"
#include "sim_test_support.h"

namespace {

using namespace sim_unit;

// Commits known misuse and compares the text that the simulator writes to standard error, first at
// net_deinit and then at process exit. Calls are numbered as they are made, and the numbers tie a
// problem to the calls that caused it.
TEST_F(SimTest, NetDeinitReportsEachProblemOnceAndNothingWhenClean)
{
    netd_sim::add_device({.name = "eth0"});
    ASSERT_EQ(net_init(), 0);
    net_device_t eth0 = handle("eth0");
    net_device_free(eth0);
    testing::internal::CaptureStderr();
    net_deinit();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    ASSERT_EQ(net_init(), 0);
    eth0 = handle("eth0");
    net_device_free(eth0);
    // The numbering runs on across net_deinit: the first round takes calls 1 to 5, as handle()
    // makes two, and net_init is call 6. This handle then dates from call 7, and its releases are
    // calls 9 and 10.
    net_device_free(eth0);
    net_device_t leaked = handle("eth0");
    (void)leaked;
    testing::internal::CaptureStderr();
    net_deinit();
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
    // The statement runs in a child process, so its exit and its leak do not touch this one.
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
    // The pattern matches only empty output.
    EXPECT_EXIT(
        {
            net_init();
            exit(0);
        },
        testing::ExitedWithCode(0), "^$");
}

} // namespace
