// SPDX-License-Identifier: MIT
// What the simulator's own tests share.
#include "sim_test_support.h"

#include <glib.h>

#include <unistd.h>

#include <cstdlib>

#include "netd/netd_values.h"

namespace sim_unit {

void SimTest::SetUp()
{
    netd_sim::reset();
}

void SimTest::TearDown()
{
    // The environment belongs to the whole process, so a scenario set by one test would otherwise
    // still be there for the next.
    unsetenv("NETD_SIM_SCENARIO");
    netd_sim::reset();
}

std::vector<net_device_t> SimTest::active_devices()
{
    // Starts as null because EXPECT_EQ does not stop the function: if the call leaves it unset,
    // the loop is skipped and the result is empty.
    net_device_t *array = nullptr;
    EXPECT_EQ(net_device_switching_get_active_devices(&array), 0);
    std::vector<net_device_t> handles;
    for (net_device_t *d = array; d != nullptr && *d != nullptr; d++)
        handles.push_back(*d);
    // Frees only the array; the handles in it pass to the caller, who releases each with
    // net_device_free.
    g_free(array);
    return handles;
}

net_device_t SimTest::handle(const std::string &name)
{
    net_device_t found = nullptr;
    for (net_device_t d : active_devices()) {
        const char *text = nullptr;
        // Once a match is kept, the null test sends every later handle to the else branch, so
        // exactly one handle, or none, leaves this function unreleased.
        if (found == nullptr && net_device_get_name(d, &text) == 0 && name == text)
            found = d;
        else
            net_device_free(d);
    }
    EXPECT_NE(found, nullptr) << name;
    return found;
}

std::string ipv4_event(int event_id)
{
    return "ipv4_event " + std::to_string(event_id);
}

std::string ipv6_event(int event_id)
{
    return "ipv6_event " + std::to_string(event_id);
}

void Recorder::subscribe_switching()
{
    subs.emplace_back();
    // The recorder's own address goes to the service, so it must stay in place while subscribed.
    // The pointer to the last id holds only until the next emplace_back, which may move the
    // vector's elements.
    ASSERT_EQ(net_device_switching_subscribe_to_event(
                  NETD_EVENT_NONE,
                  [](int s, void *r) { of(r).seen.push_back("active_devices " + std::to_string(s)); }, this,
                  &subs.back()),
              0);
}

void Recorder::subscribe_device(net_device_t d)
{
    device = d;
    subs.emplace_back();
    ASSERT_EQ(net_device_event_subscribe(
                  d, NETD_EVENT_NONE,
                  [](int s, void *r) { of(r).seen.push_back("device " + std::to_string(s)); }, this,
                  &subs.back()),
              0);
    subs.emplace_back();
    // Address handlers also keep the device they are given, so address_devices grows by one per
    // address notification, IPv4 and IPv6 mixed in order of arrival.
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
    // Configuration events are subscribed one id at a time. With the three above and four per
    // family, a full run adds 11 entries to subs.
    for (int id : {NETD_IPV4_EVENT_ENABLED, NETD_IPV4_EVENT_CONFIG_MODE, NETD_IPV4_EVENT_STATIC_CONFIGS,
                   NETD_IPV4_EVENT_LINK_LOCAL_MODE}) {
        subs.emplace_back();
        ASSERT_EQ(net_device_ipv4_event_subscribe(
                      d, id, [](int e, void *r) { of(r).seen.push_back(ipv4_event(e)); }, this, &subs.back()),
                  0);
    }
    for (int id : {NETD_IPV6_EVENT_ENABLED, NETD_IPV6_EVENT_CONFIG_MODE, NETD_IPV6_EVENT_STATIC_CONFIGS,
                   NETD_IPV6_EVENT_RA_MODE}) {
        subs.emplace_back();
        ASSERT_EQ(net_device_ipv6_event_subscribe(
                      d, id, [](int e, void *r) { of(r).seen.push_back(ipv6_event(e)); }, this, &subs.back()),
                  0);
    }
}

namespace {
// How many counted handlers are running: above 0 on entry, a handler was
// called from inside a service call of another (or of itself).
int counted_depth = 0;
} // namespace

void on_counted(int, void *data)
{
    auto &c = *static_cast<Counter *>(data);
    // Read before the increment, so a lone call sees 0 and a handler started during the calls
    // below sees 1. Once set, the flag stays set.
    c.nested = c.nested || counted_depth > 0;
    counted_depth++;
    c.calls++;
    // Calls into the service from a handler never deliver anything.
    int32_t value = 0;
    net_device_get_lowerstate(c.device, &value);
    net_device_ipv4_is_enabled(c.device, &value);
    counted_depth--;
}

std::string write_temp(const std::string &contents)
{
    gchar *path = nullptr;
    GError *error = nullptr;
    int fd = g_file_open_tmp("netd-sim-XXXXXX.json", &path, &error);
    EXPECT_GE(fd, 0) << (error != nullptr ? error->message : "");
    close(fd);
    EXPECT_TRUE(g_file_set_contents(path, contents.c_str(), -1, nullptr));
    // Copied before g_free releases the path that GLib allocated.
    std::string result = path;
    g_free(path);
    return result;
}

bool run_until(const std::function<bool()> &done, int timeout_ms)
{
    // The monotonic clock counts microseconds: 250 ms becomes 250000. The LL suffix keeps the
    // product out of int range limits.
    gint64 deadline = g_get_monotonic_time() + timeout_ms * 1000LL;
    while (!done() && g_get_monotonic_time() < deadline) {
        // Does not block, so done() and the deadline keep being checked; it sleeps 1 ms only when
        // nothing was dispatched.
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    }
    // Asked again so that a condition met by the last iteration counts even past the deadline;
    // done() must therefore bear repeated calls.
    return done();
}

} // namespace sim_unit
