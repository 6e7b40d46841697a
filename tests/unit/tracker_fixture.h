// SPDX-License-Identifier: MIT
// What the tracker's test files share: a fixture that starts the tracker
// over the simulator and stops it after each test, the devices they start
// it with, and the journal lines of a record's subscriptions and releases.
#pragma once

#include <string>
#include <vector>

#include "log/log.h"
#include "netd/netd_values.h"
#include "system_fixture.h"
#include "tracker/device_record.h"
#include "tracker/tracker.h"

using Lines = std::vector<std::string>;

// The done callback the fixture starts the tracker with, and its calls.
inline int done_calls = 0;
inline void count_done()
{
    done_calls++;
}

// Ready on both families: IPv4 static with nothing configured, IPv6 with
// its link-local address.
inline netd_sim::Device ready(const char *name)
{
    netd_sim::Device device{.name = name};
    device.ipv6_addresses = {{.address = "fe80::1", .origin = NETD_ORIGIN_LINK_LOCAL}};
    return device;
}

// Waiting for a DHCP lease, IPv6 ready.
inline netd_sim::Device waiting_for_lease(const char *name)
{
    netd_sim::Device device = ready(name);
    device.ipv4_config_mode = NETD_IPV4_CONFIG_DHCP;
    return device;
}

// Ready, but a member of br0: never taken into tracking.
inline netd_sim::Device bridge_member(const char *name)
{
    netd_sim::Device device = ready(name);
    device.bridge = "br0";
    return device;
}

// The device without its IPv6 link-local address, so not ready on IPv6.
inline netd_sim::Device no_ipv6_link_local(netd_sim::Device device)
{
    device.ipv6_addresses.clear();
    return device;
}

// The journal line of a call with an event argument, on a device
// ("ipv4_event_subscribe(eth0, 1)") or on none ("switching_event_unsubscribe(0)").
inline std::string journal_call(const std::string &call, const std::string &device, int event)
{
    return call + "(" + device + ", " + std::to_string(event) + ")";
}

inline std::string journal_call(const std::string &call, int event)
{
    return call + "(" + std::to_string(event) + ")";
}

// The subscriptions of a new record of eth0, in the order of its chain.
inline const Lines CHAIN_SUBSCRIPTIONS = {
    journal_call("event_subscribe", "eth0", NETD_EVENT_NONE),
    journal_call("ipv4_event_address_subscribe", "eth0", NETD_EVENT_NONE),
    journal_call("ipv4_event_subscribe", "eth0", NETD_IPV4_EVENT_ENABLED),
    journal_call("ipv4_event_subscribe", "eth0", NETD_IPV4_EVENT_LINK_LOCAL_MODE),
    journal_call("ipv4_event_subscribe", "eth0", NETD_IPV4_EVENT_CONFIG_MODE),
    journal_call("ipv4_event_subscribe", "eth0", NETD_IPV4_EVENT_STATIC_CONFIGS),
    journal_call("ipv6_event_address_subscribe", "eth0", NETD_EVENT_NONE),
    journal_call("ipv6_event_subscribe", "eth0", NETD_IPV6_EVENT_ENABLED),
    journal_call("ipv6_event_subscribe", "eth0", NETD_IPV6_EVENT_CONFIG_MODE),
    journal_call("ipv6_event_subscribe", "eth0", NETD_IPV6_EVENT_STATIC_CONFIGS),
    journal_call("ipv6_event_subscribe", "eth0", NETD_IPV6_EVENT_RA_MODE),
};

// What a complete record of eth0 cancels and releases, in order.
inline const Lines COMPLETE_RELEASE = {
    journal_call("ipv4_event_address_unsubscribe", "eth0", NETD_EVENT_NONE),
    journal_call("ipv6_event_address_unsubscribe", "eth0", NETD_EVENT_NONE),
    journal_call("event_unsubscribe", "eth0", NETD_EVENT_NONE),
    journal_call("ipv4_event_unsubscribe", "eth0", NETD_IPV4_EVENT_ENABLED),
    journal_call("ipv4_event_unsubscribe", "eth0", NETD_IPV4_EVENT_LINK_LOCAL_MODE),
    journal_call("ipv4_event_unsubscribe", "eth0", NETD_IPV4_EVENT_CONFIG_MODE),
    journal_call("ipv4_event_unsubscribe", "eth0", NETD_IPV4_EVENT_STATIC_CONFIGS),
    journal_call("ipv6_event_unsubscribe", "eth0", NETD_IPV6_EVENT_ENABLED),
    journal_call("ipv6_event_unsubscribe", "eth0", NETD_IPV6_EVENT_CONFIG_MODE),
    journal_call("ipv6_event_unsubscribe", "eth0", NETD_IPV6_EVENT_STATIC_CONFIGS),
    journal_call("ipv6_event_unsubscribe", "eth0", NETD_IPV6_EVENT_RA_MODE),
    "free(eth0)",
};

// Debug output on; the tracker stopped after each test.
class TrackerTest : public SystemTest {
  protected:
    void SetUp() override
    {
        SystemTest::SetUp();
        log_enable_debug();
        done_calls = 0;
    }
    void TearDown() override
    {
        online_tracker_stop();
        SystemTest::TearDown();
    }

    void start(const std::vector<netd_sim::Device> &devices)
    {
        for (const netd_sim::Device &device : devices)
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
