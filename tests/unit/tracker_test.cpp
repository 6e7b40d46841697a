// SPDX-License-Identifier: MIT
// The tracker's start and stop against the simulated service: what a start
// subscribes to and creates, what a stop releases and in which order, and
// the ways a start fails.
#include "tracker/evaluation.h"
#include "tracker_fixture.h"

namespace {

// Events are compared as one whole list, so an extra, missing or reordered call fails the test.
// The device's own releases come first and the unsubscribe from the active-device event comes
// last.
TEST_F(TrackerTest, StopReleasesCompleteRecordInOrder)
{
    start({ready("eth0")});
    ASSERT_EQ(tracked(), Lines{"eth0"});
    // Drops the calls made by the start, so that the comparison below sees only those of the stop.
    clear_events();
    online_tracker_stop();
    Lines expected = COMPLETE_RELEASE;
    expected.push_back(journal_call("switching_event_unsubscribe", NETD_EVENT_NONE));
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
    Lines expected = {
        journal_call("switching_subscribe_to_event", NETD_EVENT_NONE),
        "switching_get_active_devices()",
        "get_part_of_bridge(eth0)",
        "get_type(eth0)",
    };
    expected.insert(expected.end(), CHAIN_SUBSCRIPTIONS.begin(), CHAIN_SUBSCRIPTIONS.end());
    // The order matters here too: the static configs are freed before the online line, the
    // addresses only after it. The subscriptions precede these reads; the other way round, a
    // change between a read and its subscription would raise no event.
    expected.insert(expected.end(), {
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
                                    });
    EXPECT_EQ(events(), expected);
    ASSERT_EQ(tracked(), Lines{"eth0"});
    EXPECT_EQ(record(0)->ipv4_online, 1);
    EXPECT_EQ(record(0)->ipv6_online, 1);
    EXPECT_EQ(done_calls, 0); // the evaluation runs from the loop
    netd_sim::flush();
    EXPECT_EQ(done_calls, 1);
}

TEST_F(TrackerTest, FailedFirstReadStillStartsAndLaterReconciles)
{
    // Only the first read fails; the subscription made before it stays, which is what lets a later
    // event repair the list.
    netd_sim::fail({.call = "net_device_switching_get_active_devices", .code = -2, .nth = 1});
    start({ready("eth0")});
    EXPECT_EQ(log_lines(), Lines{"E Could not read active_devices (-2)"});
    EXPECT_EQ(tracked(), Lines{});
    netd_sim::flush();
    EXPECT_EQ(verdicts(), Lines{}); // nothing scheduled
    // Only eth1 is new, yet eth0 must appear as well: the event makes the tracker read the whole
    // list again, and this second read succeeds.
    netd_sim::add_device(ready("eth1"));
    netd_sim::flush();
    EXPECT_EQ(tracked(), (Lines{"eth0", "eth1"}));
    EXPECT_EQ(verdicts(), Lines{"I Network is online"});
    EXPECT_EQ(done_calls, 1);
}

TEST_F(TrackerTest, StartWithoutCallback)
{
    start_service();
    // Set beforehand so that the last check can tell a callback left alone from one overwritten
    // with null.
    done_callback = count_done;
    EXPECT_EQ(online_tracker_start(nullptr), 0);
    EXPECT_EQ(events(), Lines{"E Need to pass done callback!"});
    EXPECT_EQ(done_callback, count_done); // left as it was
}

TEST_F(TrackerTest, ActiveDeviceSubscriptionFails)
{
    // With a device ready to be found, the empty list at the end shows that the start gave up
    // before reading any.
    netd_sim::add_device(ready("eth0"));
    netd_sim::fail({.call = "net_device_switching_subscribe_to_event", .code = -4});
    start_service();
    EXPECT_EQ(online_tracker_start(count_done), 0);
    EXPECT_EQ(events(), (Lines{journal_call("switching_subscribe_to_event", NETD_EVENT_NONE),
                               "E Could not subscribe to active device event (-4)"}));
    // Unlike a null callback, which is turned away first, this one is already stored when the
    // subscription fails.
    EXPECT_EQ(done_callback, count_done);
    EXPECT_EQ(tracked(), Lines{});
}

} // namespace
