// SPDX-License-Identifier: MIT
// The contract of netd.h, run against one implementation through its driver:
// lifecycle, the active array, every query on a live and a deleted device,
// the arrays and texts and who frees them, and delivery of notifications.
// Written against netd.h alone; each case runs in a process of its own.
#include <glib.h>
#include <gtest/gtest.h>
#include <netd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "driver.h"
#include "netd/netd_values.h"
#include "named_rows.h"

namespace {

using named_rows::PrintTo;
using named_rows::RowName;

using contract::Driver;
using contract::Ipv4Config;
using contract::Ipv6Config;

// Set while the case is inside a call into the service: a handler that runs
// then breaks the contract.
bool in_service_call = false;

struct Counter {
    int calls = 0;
    int inside_call = 0;
    int bad_status = 0;
    std::vector<int32_t> ifindexes{}; // of the device an address handler was handed
    std::vector<int> event_ids{};
};

void count(Counter &c, int status)
{
    c.calls++;
    c.inside_call += in_service_call ? 1 : 0;
    c.bad_status += status != 0 ? 1 : 0;
}

void on_status(int status, void *data)
{
    count(*static_cast<Counter *>(data), status);
}

void on_address(net_device_t device, int status, void *data)
{
    auto &c = *static_cast<Counter *>(data);
    count(c, status);
    int32_t ifindex = 0;
    c.ifindexes.push_back(net_device_get_ifindex(device, &ifindex) == 0 ? ifindex : -1);
}

void on_config(int event_id, void *data)
{
    auto &c = *static_cast<Counter *>(data);
    count(c, 0);
    c.event_ids.push_back(event_id);
}

struct Entry {
    std::string address;
    uint32_t prefix;
    int32_t origin;
    bool operator<(const Entry &o) const
    {
        return std::tie(address, prefix, origin) < std::tie(o.address, o.prefix, o.origin);
    }
    bool operator==(const Entry &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Entry &e)
{
    return out << e.address << "/" << e.prefix << " origin " << e.origin;
}

class Contract : public ::testing::Test {
  protected:
    void SetUp() override
    {
        driver_ = contract::make_driver();
        std::string reason = driver_->unavailable();
        if (!reason.empty())
            GTEST_SKIP() << "netd contract against this implementation skipped: " << reason;
    }

    void TearDown() override
    {
        for (net_subscription_t s : subscriptions_)
            cancel_any(s);
        for (net_device_t d : held_)
            net_device_free(d);
        if (started_)
            net_deinit();
        if (driver_ != nullptr) {
            EXPECT_EQ(driver_->problems(), std::vector<std::string>{});
        }
        driver_.reset();
    }

    void start()
    {
        driver_->prepare();
        ASSERT_EQ(net_init(), 0);
        started_ = true;
    }

    // Handles of every active device, read once; the storage released.
    static std::vector<net_device_t> read_active()
    {
        net_device_t *array = nullptr;
        EXPECT_EQ(net_device_switching_get_active_devices(&array), 0);
        std::vector<net_device_t> out;
        for (net_device_t *d = array; d != nullptr && *d != nullptr; d++)
            out.push_back(*d);
        g_free(array);
        return out;
    }

    static std::string name_of(net_device_t device)
    {
        const char *name = nullptr;
        EXPECT_EQ(net_device_get_name(device, &name), 0);
        return name != nullptr ? name : "(null)";
    }

    // Names of the active devices; every handle released.
    static std::set<std::string> active_names()
    {
        std::set<std::string> names;
        for (net_device_t d : read_active()) {
            names.insert(name_of(d));
            net_device_free(d);
        }
        return names;
    }

    // What a deleted device's handle answers, where it answers, says the
    // device is gone: zombified 1, and an interface index that no live
    // device has.
    static void expect_gone(net_device_t device)
    {
        int32_t value = -1;
        if (net_device_is_zombified(device, &value) == 0) {
            EXPECT_EQ(value, NETD_ZOMBIFIED);
        }
        value = -1;
        if (net_device_get_ifindex(device, &value) != 0)
            return;
        for (net_device_t live : read_active()) {
            int32_t index = -1;
            EXPECT_EQ(net_device_get_ifindex(live, &index), 0);
            EXPECT_NE(index, value) << "the deleted device's index is " << name_of(live) << "'s";
            net_device_free(live);
        }
    }

    // A handle of the named active device, kept until the end of the case.
    net_device_t handle(const std::string &name)
    {
        net_device_t found = nullptr;
        for (net_device_t d : read_active()) {
            if (found == nullptr && name_of(d) == name)
                found = d;
            else
                net_device_free(d);
        }
        EXPECT_NE(found, nullptr) << "no active device " << name;
        if (found != nullptr)
            held_.push_back(found);
        return found;
    }

    // The kinds of subscription, by the call that makes them.
    enum class Kind { switching, device, ipv4_address, ipv6_address, ipv4_config, ipv6_config };

    struct SubscriptionCalls {
        Kind kind;
        int (*subscribe)(net_device_t device, int event_id, Counter &counter, net_subscription_t *out);
        void (*cancel)(net_subscription_t subscription);
    };

    static const SubscriptionCalls &calls_of(Kind kind)
    {
        static const SubscriptionCalls CALLS[] = {
            {Kind::switching,
             [](net_device_t, int, Counter &c, net_subscription_t *out) {
                 return net_device_switching_subscribe_to_event(NETD_EVENT_NONE, on_status, &c, out);
             },
             net_device_switching_event_unsubscribe},
            {Kind::device,
             [](net_device_t d, int, Counter &c, net_subscription_t *out) {
                 return net_device_event_subscribe(d, NETD_EVENT_NONE, on_status, &c, out);
             },
             net_device_event_unsubscribe},
            {Kind::ipv4_address,
             [](net_device_t d, int, Counter &c, net_subscription_t *out) {
                 return net_device_ipv4_event_address_subscribe(d, NETD_EVENT_NONE, on_address, &c, out);
             },
             net_device_ipv4_event_address_unsubscribe},
            {Kind::ipv6_address,
             [](net_device_t d, int, Counter &c, net_subscription_t *out) {
                 return net_device_ipv6_event_address_subscribe(d, NETD_EVENT_NONE, on_address, &c, out);
             },
             net_device_ipv6_event_address_unsubscribe},
            {Kind::ipv4_config,
             [](net_device_t d, int event_id, Counter &c, net_subscription_t *out) {
                 return net_device_ipv4_event_subscribe(d, event_id, on_config, &c, out);
             },
             net_device_ipv4_event_unsubscribe},
            {Kind::ipv6_config,
             [](net_device_t d, int event_id, Counter &c, net_subscription_t *out) {
                 return net_device_ipv6_event_subscribe(d, event_id, on_config, &c, out);
             },
             net_device_ipv6_event_unsubscribe},
        };
        for (const SubscriptionCalls &calls : CALLS) {
            if (calls.kind == kind)
                return calls;
        }
        std::abort();
    }

    net_subscription_t subscribe(Kind kind, net_device_t device, Counter &counter,
                                 int event_id = NETD_EVENT_NONE)
    {
        const SubscriptionCalls &calls = calls_of(kind);
        net_subscription_t s = nullptr;
        EXPECT_EQ(calls.subscribe(device, event_id, counter, &s), 0);
        EXPECT_NE(s, nullptr);
        keep(s, calls.cancel);
        return s;
    }

    // A subscription the case made itself, cancelled at its end.
    void keep(net_subscription_t s, void (*cancel_call)(net_subscription_t))
    {
        cancels_.push_back({s, cancel_call});
        subscriptions_.push_back(s);
    }

    void cancel(net_subscription_t s)
    {
        std::erase(subscriptions_, s);
        cancel_any(s);
    }

    void cancel_any(net_subscription_t s)
    {
        for (const auto &[sub, cancel_call] : cancels_) {
            if (sub == s)
                return cancel_call(s);
        }
    }

    // Runs the default main context until done() or ms have passed; whether done() holds.
    static bool run_loop(const std::function<bool()> &done, int ms)
    {
        gint64 deadline = g_get_monotonic_time() + ms * G_TIME_SPAN_MILLISECOND;
        while (!done() && g_get_monotonic_time() < deadline) {
            if (!g_main_context_iteration(nullptr, FALSE))
                g_usleep(2000);
        }
        return done();
    }

    // Runs the default main context until done() or the driver's timeout.
    bool run_until(const std::function<bool()> &done)
    {
        return run_loop(done, driver_->delivery_timeout_ms());
    }

    // Runs the default main context a while, for whatever else may come.
    static void run_for(int ms)
    {
        run_loop([] { return false; }, ms);
    }

    std::unique_ptr<Driver> driver_;
    bool started_ = false;
    std::vector<net_device_t> held_;
    std::vector<net_subscription_t> subscriptions_;
    std::vector<std::pair<net_subscription_t, void (*)(net_subscription_t)>> cancels_;
};

constexpr int QUIET_MS = 200;

// The entries of an address array, read with read and released with release.
template <typename Address>
std::vector<Entry> read_entries(net_device_t device, int (*read)(net_device_t, Address ***),
                                void (*release)(Address **))
{
    Address **array = nullptr;
    EXPECT_EQ(read(device, &array), 0);
    std::vector<Entry> out;
    for (Address **a = array; a != nullptr && *a != nullptr; a++)
        out.push_back({(*a)->address, (*a)->prefix_length, (*a)->origin});
    release(array);
    return out;
}

std::vector<Entry> ipv4_addresses(net_device_t device)
{
    return read_entries(device, net_device_ipv4_get_addresses, net_device_ipv4_address_array_free);
}

std::vector<Entry> ipv6_addresses(net_device_t device)
{
    return read_entries(device, net_device_ipv6_get_addresses, net_device_ipv6_address_array_free);
}

// The address texts of a static configuration array, which must be readable.
template <typename Config>
std::vector<std::string> static_texts(net_device_t device, int (*read)(net_device_t, Config ***),
                                      void (*release)(Config **))
{
    Config **array = nullptr;
    EXPECT_EQ(read(device, &array), 0);
    std::vector<std::string> texts;
    for (Config **c = array; c != nullptr && *c != nullptr; c++)
        texts.push_back((*c)->address);
    release(array);
    return texts;
}

// Reads an array whatever the outcome, and releases whatever was handed out.
template <typename Element>
void read_then_release(net_device_t device, int (*read)(net_device_t, Element ***),
                       void (*release)(Element **))
{
    Element **array = nullptr;
    read(device, &array);
    release(array);
}

std::set<Entry> sorted(const std::vector<Entry> &entries)
{
    return {entries.begin(), entries.end()};
}

int32_t read_int(int (*call)(net_device_t, int32_t *), net_device_t device)
{
    int32_t value = -1;
    EXPECT_EQ(call(device, &value), 0);
    return value;
}

// --- Lifecycle ---

// Before net_init an implementation may refuse the device-less calls or
// answer them; after net_deinit it refuses them with -ENOTCONN, and a later
// net_init starts it again.
TEST_F(Contract, CallsBeforeInitAndAfterDeinit)
{
    driver_->add_device("ct0");
    driver_->prepare();

    net_device_t *array = nullptr;
    int code = net_device_switching_get_active_devices(&array);
    if (code == 0) {
        for (net_device_t *d = array; d != nullptr && *d != nullptr; d++)
            net_device_free(*d);
        g_free(array);
    } else {
        EXPECT_LT(code, 0);
        EXPECT_EQ(array, nullptr);
    }
    Counter before;
    net_subscription_t s = nullptr;
    code = net_device_switching_subscribe_to_event(NETD_EVENT_NONE, on_status, &before, &s);
    if (code == 0) {
        net_device_switching_event_unsubscribe(s);
    } else {
        EXPECT_EQ(s, nullptr);
    }

    ASSERT_EQ(net_init(), 0);
    EXPECT_EQ(active_names(), std::set<std::string>{"ct0"});
    net_deinit();

    array = nullptr;
    EXPECT_EQ(net_device_switching_get_active_devices(&array), -ENOTCONN);
    EXPECT_EQ(array, nullptr);
    s = nullptr;
    EXPECT_EQ(net_device_switching_subscribe_to_event(NETD_EVENT_NONE, on_status, &before, &s), -ENOTCONN);
    EXPECT_EQ(s, nullptr);
    run_for(QUIET_MS);
    EXPECT_EQ(before.calls, 0);

    ASSERT_EQ(net_init(), 0);
    started_ = true;
    EXPECT_EQ(active_names(), std::set<std::string>{"ct0"});
}

// --- The active array ---

TEST_F(Contract, ActiveArrayHoldsFreshHandlesOfActiveDevicesOnly)
{
    driver_->add_device("ct0");
    driver_->add_device("ct1");
    driver_->add_device("ct2");
    driver_->set_active("ct2", false);
    start();

    std::vector<net_device_t> first = read_active();
    std::vector<net_device_t> second = read_active();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    std::set<std::string> names;
    for (size_t i = 0; i < first.size(); i++) {
        names.insert(name_of(first[i]));
        for (net_device_t d : second)
            EXPECT_NE(first[i], d) << "a handle handed out twice";
    }
    EXPECT_EQ(names, (std::set<std::string>{"ct0", "ct1"}));
    // Each handle answers on its own after the others are released.
    for (net_device_t d : first)
        net_device_free(d);
    std::set<std::string> again;
    for (net_device_t d : second) {
        again.insert(name_of(d));
        net_device_free(d);
    }
    EXPECT_EQ(again, names);
}

// --- Queries on a live device ---

struct ConfigRow {
    const char *name;
    Ipv4Config ipv4;
    Ipv6Config ipv6;
};

const ConfigRow CONFIG_ROWS[] = {
    {"static_link_local",
     {.enabled = NETD_ENABLED,
      .link_local_mode = NETD_IPV4_LINK_LOCAL_NOT_NEEDED,
      .config_mode = NETD_IPV4_CONFIG_STATIC,
      .statics = {"198.51.100.10"}},
     {.enabled = NETD_ENABLED,
      .config_mode = NETD_IPV6_CONFIG_LINK_LOCAL,
      .ra_mode = NETD_IPV6_RA_NO_ADDRESS}},
    {"dhcp_stateless",
     {.enabled = NETD_ENABLED,
      .link_local_mode = NETD_IPV4_LINK_LOCAL_NEEDED,
      .config_mode = NETD_IPV4_CONFIG_DHCP},
     {.enabled = NETD_ENABLED, .config_mode = NETD_IPV6_CONFIG_STATELESS, .ra_mode = NETD_IPV6_RA_STATELESS}},
    {"static_both",
     {.enabled = NETD_ENABLED,
      .config_mode = NETD_IPV4_CONFIG_STATIC,
      .statics = {"198.51.100.10", "203.0.113.10"}},
     {.enabled = NETD_ENABLED,
      .config_mode = NETD_IPV6_CONFIG_STATIC,
      .statics = {"2001:db8::10", "2001:db8:1::10"}}},
    {"stateful",
     {.enabled = NETD_ENABLED, .config_mode = NETD_IPV4_CONFIG_DHCP},
     {.enabled = NETD_ENABLED, .config_mode = NETD_IPV6_CONFIG_STATEFUL, .ra_mode = NETD_IPV6_RA_NO_ADDRESS}},
    {"disabled", {.enabled = NETD_DISABLED}, {.enabled = NETD_DISABLED}},
};

class ContractConfig : public Contract, public ::testing::WithParamInterface<ConfigRow> {};

TEST_P(ContractConfig, EveryQueryOnALiveDeviceAnswersItsValue)
{
    const ConfigRow &row = GetParam();
    driver_->configure("ct0", row.ipv4, row.ipv6);
    driver_->add_device("ct0");
    start();
    net_device_t d = handle("ct0");
    ASSERT_NE(d, nullptr);

    EXPECT_GT(read_int(net_device_get_ifindex, d), 0);
    EXPECT_EQ(read_int(net_device_get_lowerstate, d), NETD_LOWER_STATE_UP);
    EXPECT_EQ(read_int(net_device_is_zombified, d), NETD_NOT_ZOMBIFIED);
    EXPECT_EQ(read_int(net_device_get_type, d), NETD_DEVICE_TYPE_ETHERNET);
    // The name stays valid, and the same, until the handle is released.
    const char *name = nullptr;
    ASSERT_EQ(net_device_get_name(d, &name), 0);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "ct0");
    EXPECT_EQ(read_int(net_device_ipv4_is_enabled, d), row.ipv4.enabled);
    EXPECT_EQ(read_int(net_device_ipv6_is_enabled, d), row.ipv6.enabled);
    EXPECT_STREQ(name, "ct0");
    if (row.ipv4.enabled) {
        EXPECT_EQ(read_int(net_device_ipv4_get_link_local_mode, d), row.ipv4.link_local_mode);
        EXPECT_EQ(read_int(net_device_ipv4_get_address_configuration_mode, d), row.ipv4.config_mode);
    }
    if (row.ipv6.enabled) {
        EXPECT_EQ(read_int(net_device_ipv6_get_address_configuration_mode, d), row.ipv6.config_mode);
        EXPECT_EQ(read_int(net_device_ipv6_get_ra_auto_configuration_mode, d), row.ipv6.ra_mode);
    }

    // Static configurations: the texts the system compares with addresses.
    std::vector<std::string> v4 =
        static_texts(d, net_device_ipv4_get_static_address_configs, net_device_ipv4_config_array_free);
    if (row.ipv4.enabled && row.ipv4.config_mode == NETD_IPV4_CONFIG_STATIC) {
        EXPECT_EQ(v4, row.ipv4.statics);
    }
    std::vector<std::string> v6 =
        static_texts(d, net_device_ipv6_get_static_address_configs, net_device_ipv6_address_array_free);
    if (row.ipv6.enabled && row.ipv6.config_mode == NETD_IPV6_CONFIG_STATIC) {
        EXPECT_EQ(v6, row.ipv6.statics);
    }
}

INSTANTIATE_TEST_SUITE_P(Configs, ContractConfig, ::testing::ValuesIn(CONFIG_ROWS), RowName());

TEST_F(Contract, AddressArraysHoldEveryAddressWithItsOrigin)
{
    driver_->add_device("ct0");
    driver_->add_ipv4("ct0", "198.51.100.2", 24, NETD_ORIGIN_STATIC);
    driver_->add_ipv4("ct0", "203.0.113.5", 24, NETD_ORIGIN_DHCP);
    driver_->add_ipv4("ct0", "169.254.7.7", 16, NETD_ORIGIN_LINK_LOCAL);
    driver_->add_ipv6("ct0", "2001:db8::2", 64, NETD_ORIGIN_STATIC);
    // A DHCPv6 lease is a single address (/128).
    driver_->add_ipv6("ct0", "2001:db8:1::3", 128, NETD_ORIGIN_DHCP);
    driver_->add_ipv6("ct0", "2001:db8:2::4", 64, NETD_ORIGIN_SLAAC);
    driver_->add_ipv6("ct0", "fe80::7", 64, NETD_ORIGIN_LINK_LOCAL);
    start();
    net_device_t d = handle("ct0");
    ASSERT_NE(d, nullptr);

    EXPECT_EQ(sorted(ipv4_addresses(d)), (std::set<Entry>{{"198.51.100.2", 24, NETD_ORIGIN_STATIC},
                                                          {"203.0.113.5", 24, NETD_ORIGIN_DHCP},
                                                          {"169.254.7.7", 16, NETD_ORIGIN_LINK_LOCAL}}));
    EXPECT_EQ(sorted(ipv6_addresses(d)), (std::set<Entry>{{"2001:db8::2", 64, NETD_ORIGIN_STATIC},
                                                          {"2001:db8:1::3", 128, NETD_ORIGIN_DHCP},
                                                          {"2001:db8:2::4", 64, NETD_ORIGIN_SLAAC},
                                                          {"fe80::7", 64, NETD_ORIGIN_LINK_LOCAL}}));

    // A lease has a finite lifetime; a static address lives for ever.
    net_ipv4_address_t **v4 = nullptr;
    ASSERT_EQ(net_device_ipv4_get_addresses(d, &v4), 0);
    ASSERT_NE(v4, nullptr);
    for (net_ipv4_address_t **a = v4; *a != nullptr; a++) {
        if ((*a)->origin == NETD_ORIGIN_DHCP) {
            EXPECT_LE((*a)->valid_lifetime, 300u);
        } else {
            EXPECT_EQ((*a)->valid_lifetime, UINT32_MAX);
        }
    }
    net_device_ipv4_address_array_free(v4);

    // No address: an array holding the terminator alone, or NULL.
    Counter added;
    subscribe(Kind::switching, nullptr, added);
    driver_->add_device("ct1");
    ASSERT_TRUE(run_until([&] { return added.calls > 0; }));
    net_device_t empty = handle("ct1");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(ipv4_addresses(empty), std::vector<Entry>{});
    EXPECT_EQ(ipv6_addresses(empty), std::vector<Entry>{});
    // And NULL, which a read may hand out for none, is released as such.
    net_device_ipv4_address_array_free(nullptr);
    net_device_ipv4_config_array_free(nullptr);
    net_device_ipv6_address_array_free(nullptr);
}

TEST_F(Contract, BridgeTextNamesTheBridgeAndIsFreedWithFree)
{
    driver_->add_device("ct0", "ctbr0");
    driver_->add_device("ct1");
    start();
    for (const auto &[name, bridge] : {std::pair{"ct0", "ctbr0"}, std::pair{"ct1", ""}}) {
        net_device_t d = handle(name);
        ASSERT_NE(d, nullptr);
        char *text = nullptr;
        ASSERT_EQ(net_device_get_part_of_bridge(d, &text), 0);
        EXPECT_STREQ(text != nullptr ? text : "", bridge) << name;
        free(text);
    }
}

// --- A deleted device ---

// A handle outlives its device. Every read either fails or answers; what
// answers says the device is gone: zombified 1, and an interface index that
// no live device has.
TEST_F(Contract, EveryQueryOnADeletedDeviceIsSafe)
{
    driver_->add_device("ct0");
    driver_->add_device("ct1");
    driver_->add_ipv4("ct0", "198.51.100.2", 24, NETD_ORIGIN_STATIC);
    driver_->add_ipv6("ct0", "2001:db8::2", 64, NETD_ORIGIN_STATIC);
    start();
    net_device_t d = handle("ct0");
    ASSERT_NE(d, nullptr);
    Counter event;
    subscribe(Kind::device, d, event);

    driver_->delete_device("ct0");
    ASSERT_TRUE(run_until([&] { return event.calls > 0; }));
    EXPECT_EQ(active_names(), std::set<std::string>{"ct1"});

    expect_gone(d);
    int32_t value = -1;
    for (auto call : {net_device_get_lowerstate, net_device_get_type, net_device_ipv4_is_enabled,
                      net_device_ipv4_get_link_local_mode, net_device_ipv4_get_address_configuration_mode,
                      net_device_ipv6_is_enabled, net_device_ipv6_get_address_configuration_mode,
                      net_device_ipv6_get_ra_auto_configuration_mode})
        call(d, &value);
    const char *name = nullptr;
    if (net_device_get_name(d, &name) == 0 && name != nullptr) {
        EXPECT_STREQ(name, "ct0");
    }
    char *bridge = nullptr;
    net_device_get_part_of_bridge(d, &bridge);
    free(bridge);
    read_then_release(d, net_device_ipv4_get_addresses, net_device_ipv4_address_array_free);
    read_then_release(d, net_device_ipv4_get_static_address_configs, net_device_ipv4_config_array_free);
    read_then_release(d, net_device_ipv6_get_addresses, net_device_ipv6_address_array_free);
    read_then_release(d, net_device_ipv6_get_static_address_configs, net_device_ipv6_address_array_free);
}

// A device deleted and another made at its index at once: the old handle
// answers an index that is no live device's, the new one's included, so
// that the two never compare as one device.
TEST_F(Contract, DeletedDevicesIndexIsNotTheNewDeviceAtIt)
{
    driver_->add_device("ct0");
    driver_->add_device("ct1");
    start();
    net_device_t old = handle("ct0");
    ASSERT_NE(old, nullptr);
    int32_t index = read_int(net_device_get_ifindex, old);

    driver_->delete_device("ct0");
    driver_->add_device_at("ct2", index);
    ASSERT_TRUE(run_until([&] { return active_names() == std::set<std::string>{"ct1", "ct2"}; }));
    net_device_t fresh = handle("ct2");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(read_int(net_device_get_ifindex, fresh), index);
    EXPECT_EQ(read_int(net_device_is_zombified, fresh), NETD_NOT_ZOMBIFIED);
    expect_gone(old);
}

// A handle reports its device's current name; the text handed out before
// the rename keeps the old one and stays valid (ASan watches it).
TEST_F(Contract, RenamedDeviceReportsItsNewName)
{
    driver_->add_device("ct0");
    driver_->add_device("ct1");
    start();
    net_device_t d = handle("ct0");
    ASSERT_NE(d, nullptr);
    int32_t index = read_int(net_device_get_ifindex, d);
    const char *before = nullptr;
    ASSERT_EQ(net_device_get_name(d, &before), 0);
    ASSERT_NE(before, nullptr);

    driver_->rename("ct0", "ct5");
    EXPECT_TRUE(run_until([&] { return name_of(d) == "ct5"; })) << "still named " << name_of(d);
    EXPECT_STREQ(before, "ct0");
    EXPECT_EQ(read_int(net_device_get_ifindex, d), index);
    EXPECT_EQ(read_int(net_device_is_zombified, d), NETD_NOT_ZOMBIFIED);
    EXPECT_EQ(active_names(), (std::set<std::string>{"ct1", "ct5"}));
}

// --- Addresses as they become usable ---

// What an IPv6 address handler found: whether its read held the address.
struct Found {
    std::string address;
    int calls = 0;
    bool found = false;
};

void read_ipv6_on_notify(net_device_t device, int, void *data)
{
    auto &f = *static_cast<Found *>(data);
    f.calls++;
    for (const Entry &e : ipv6_addresses(device))
        f.found = f.found || e.address == f.address;
}

// A tentative IPv6 address is left out until its duplicate detection ends;
// then it is notified as an addition, and the handler's read finds it.
TEST_F(Contract, TentativeIpv6AddressIsReportedOnceUsable)
{
    driver_->add_device("ct0");
    start();
    net_device_t d = handle("ct0");
    ASSERT_NE(d, nullptr);
    Found found{.address = "2001:db8::7"};
    net_subscription_t s = nullptr;
    ASSERT_EQ(net_device_ipv6_event_address_subscribe(d, NETD_EVENT_NONE, read_ipv6_on_notify, &found, &s),
              0);
    keep(s, net_device_ipv6_event_address_unsubscribe);

    driver_->add_tentative_ipv6("ct0", "2001:db8::7", 64);
    driver_->take_in();
    EXPECT_EQ(ipv6_addresses(d), std::vector<Entry>{}) << "reported while tentative";
    EXPECT_TRUE(run_until([&] { return found.found; }))
        << "not notified once usable (" << found.calls << " notifications)";
    EXPECT_EQ(ipv6_addresses(d), (std::vector<Entry>{{"2001:db8::7", 64, NETD_ORIGIN_STATIC}}));
}

// --- Delivery ---

// Only from the default main context, between dispatches: never inside a
// call into the service, never from another context, not even the thread's
// default one.
TEST_F(Contract, DeliveredOnlyFromTheDefaultMainContextBetweenCalls)
{
    driver_->add_device("ct0");
    start();
    net_device_t d = handle("ct0");
    ASSERT_NE(d, nullptr);
    Counter device;
    Counter v4;
    subscribe(Kind::device, d, device);
    subscribe(Kind::ipv4_address, d, v4);

    driver_->set_carrier("ct0", false);
    driver_->add_ipv4("ct0", "198.51.100.2", 24, NETD_ORIGIN_STATIC);
    // Let the change reach the service's socket, then call into it.
    g_usleep(100 * 1000);
    in_service_call = true;
    int32_t value = 0;
    net_device_get_lowerstate(d, &value);
    net_ipv4_address_t **array = nullptr;
    net_device_ipv4_get_addresses(d, &array);
    net_device_ipv4_address_array_free(array);
    for (net_device_t other : read_active())
        net_device_free(other);
    in_service_call = false;
    EXPECT_EQ(device.calls + v4.calls, 0);

    GMainContext *other = g_main_context_new();
    g_main_context_push_thread_default(other);
    for (int i = 0; i < 50; i++)
        g_main_context_iteration(other, FALSE);
    g_main_context_pop_thread_default(other);
    g_main_context_unref(other);
    EXPECT_EQ(device.calls + v4.calls, 0);

    EXPECT_TRUE(run_until([&] { return device.calls > 0 && v4.calls > 0; }));
    EXPECT_EQ(device.inside_call + v4.inside_call, 0);
    EXPECT_EQ(device.bad_status + v4.bad_status, 0);
}

TEST_F(Contract, CancelledBeforeDeliveryGetsNothing)
{
    driver_->add_device("ct0");
    start();
    net_device_t d = handle("ct0");
    ASSERT_NE(d, nullptr);
    Counter cancelled;
    Counter witness;
    net_subscription_t s = subscribe(Kind::ipv6_address, d, cancelled);
    subscribe(Kind::ipv6_address, d, witness);

    driver_->add_ipv6("ct0", "2001:db8::2", 64, NETD_ORIGIN_STATIC);
    // The service has the change and its notifications are queued: the
    // cancel must withdraw one.
    driver_->take_in();
    ASSERT_EQ(witness.calls + cancelled.calls, 0) << "delivered while taken in: nothing left to cancel";
    EXPECT_EQ(ipv6_addresses(d), (std::vector<Entry>{{"2001:db8::2", 64, NETD_ORIGIN_STATIC}}))
        << "the change was not taken in";
    cancel(s);
    ASSERT_TRUE(run_until([&] { return witness.calls > 0; }));
    run_for(QUIET_MS);
    EXPECT_EQ(cancelled.calls, 0);
}

// Two subscriptions to one change, each of whose handlers cancels both: the
// first delivered ends the other, even when its notification is queued.
struct Pair {
    net_subscription_t first = nullptr;
    net_subscription_t second = nullptr;
    int calls = 0;
};

void cancel_both(int, void *data)
{
    auto &p = *static_cast<Pair *>(data);
    p.calls++;
    if (p.first != nullptr)
        net_device_event_unsubscribe(p.first);
    if (p.second != nullptr)
        net_device_event_unsubscribe(p.second);
    p.first = p.second = nullptr;
}

TEST_F(Contract, CancelledFromAnotherHandlerGetsNothing)
{
    driver_->add_device("ct0");
    start();
    net_device_t d = handle("ct0");
    ASSERT_NE(d, nullptr);
    Pair pair;
    ASSERT_EQ(net_device_event_subscribe(d, NETD_EVENT_NONE, cancel_both, &pair, &pair.first), 0);
    ASSERT_EQ(net_device_event_subscribe(d, NETD_EVENT_NONE, cancel_both, &pair, &pair.second), 0);

    driver_->set_carrier("ct0", false);
    ASSERT_TRUE(run_until([&] { return pair.calls > 0; }));
    driver_->set_carrier("ct0", true);
    run_for(QUIET_MS);
    EXPECT_EQ(pair.calls, 1);
}

// The device an address handler is handed is usable for the whole call,
// also after the handler cancels its own subscription.
struct Borrowed {
    net_subscription_t own = nullptr;
    int calls = 0;
    std::string name{};
    int32_t ifindex = 0;
};

void cancel_then_read(net_device_t device, int, void *data)
{
    auto &b = *static_cast<Borrowed *>(data);
    b.calls++;
    net_device_ipv4_event_address_unsubscribe(b.own);
    const char *name = nullptr;
    if (net_device_get_name(device, &name) == 0 && name != nullptr)
        b.name = name;
    EXPECT_EQ(net_device_get_ifindex(device, &b.ifindex), 0);
}

TEST_F(Contract, DeviceHandedToAHandlerIsValidForTheCall)
{
    driver_->add_device("ct0");
    start();
    net_device_t d = handle("ct0");
    ASSERT_NE(d, nullptr);
    Borrowed borrowed;
    ASSERT_EQ(net_device_ipv4_event_address_subscribe(d, NETD_EVENT_NONE, cancel_then_read, &borrowed,
                                                      &borrowed.own),
              0);

    driver_->add_ipv4("ct0", "198.51.100.2", 24, NETD_ORIGIN_STATIC);
    ASSERT_TRUE(run_until([&] { return borrowed.calls > 0; }));
    driver_->add_ipv4("ct0", "198.51.100.3", 24, NETD_ORIGIN_STATIC);
    run_for(QUIET_MS);
    EXPECT_EQ(borrowed.calls, 1);
    EXPECT_EQ(borrowed.name, "ct0");
    EXPECT_EQ(borrowed.ifindex, read_int(net_device_get_ifindex, d));
}

// --- What each change notifies ---

// For each kind of change of ct0: the notifications the tracker relies on
// arrive (at least one: queued ones may be coalesced), each with status 0,
// and none reaches the subscriptions of another kind or of ct1.
enum Sub { ACTIVE = 1, DEVICE = 2, V4 = 4, V6 = 8 };

struct ChangeRow {
    const char *name;
    std::function<void(Driver &)> before; // before net_init
    std::function<void(Driver &)> change;
    int expected; // Sub bits that must be notified
    int silent;   // Sub bits of ct0 that must not be
    // A second change of the same kind, once the first was delivered: it
    // must notify the expected subscriptions again.
    std::function<void(Driver &)> again = nullptr;
    bool switch_port = false; // the world must make switch ports
};

const ChangeRow CHANGE_ROWS[] = {
    {"carrier_lost", nullptr, [](Driver &d) { d.set_carrier("ct0", false); }, DEVICE, V4 | V6,
     [](Driver &d) { d.set_carrier("ct0", true); }},
    {"carrier_back", [](Driver &d) { d.set_carrier("ct0", false); },
     [](Driver &d) { d.set_carrier("ct0", true); }, DEVICE, V4 | V6,
     [](Driver &d) { d.set_carrier("ct0", false); }},
    {"ipv4_added", nullptr, [](Driver &d) { d.add_ipv4("ct0", "198.51.100.2", 24, NETD_ORIGIN_DHCP); }, V4,
     DEVICE | V6, [](Driver &d) { d.add_ipv4("ct0", "198.51.100.3", 24, NETD_ORIGIN_STATIC); }},
    {"ipv4_removed", [](Driver &d) { d.add_ipv4("ct0", "198.51.100.2", 24, NETD_ORIGIN_STATIC); },
     [](Driver &d) { d.remove_ipv4("ct0", "198.51.100.2", 24); }, V4, DEVICE | V6,
     [](Driver &d) { d.add_ipv4("ct0", "198.51.100.2", 24, NETD_ORIGIN_STATIC); }},
    {"ipv6_added", nullptr, [](Driver &d) { d.add_ipv6("ct0", "2001:db8::2", 64, NETD_ORIGIN_STATIC); }, V6,
     DEVICE | V4, [](Driver &d) { d.add_ipv6("ct0", "2001:db8::3", 64, NETD_ORIGIN_STATIC); }},
    {"ipv6_removed", [](Driver &d) { d.add_ipv6("ct0", "2001:db8::2", 64, NETD_ORIGIN_DHCP); },
     [](Driver &d) { d.remove_ipv6("ct0", "2001:db8::2", 64); }, V6, DEVICE | V4,
     [](Driver &d) { d.add_ipv6("ct0", "2001:db8::2", 64, NETD_ORIGIN_STATIC); }},
    {"deactivated", nullptr, [](Driver &d) { d.set_active("ct0", false); }, ACTIVE, V4 | V6,
     [](Driver &d) { d.set_active("ct0", true); }},
    {"reactivated",
     [](Driver &d) {
         d.add_device("ct2");
         d.set_active("ct2", false);
     },
     [](Driver &d) { d.set_active("ct2", true); }, ACTIVE, DEVICE | V4 | V6,
     [](Driver &d) { d.set_active("ct2", false); }},
    {"device_added", nullptr, [](Driver &d) { d.add_device("ct2"); }, ACTIVE, DEVICE | V4 | V6,
     [](Driver &d) { d.add_device("ct3"); }},
    {"deleted", nullptr, [](Driver &d) { d.delete_device("ct0"); }, ACTIVE | DEVICE, 0},
    // What the tracker filters the active set by: a port taken out of its
    // bridge must be looked at again.
    {"bridge_left", [](Driver &d) { d.set_bridge("ct0", "ctbr0"); },
     [](Driver &d) { d.set_bridge("ct0", ""); }, ACTIVE | DEVICE, V4 | V6,
     [](Driver &d) { d.set_bridge("ct0", "ctbr0"); }},
    {"bridge_joined", nullptr, [](Driver &d) { d.set_bridge("ct0", "ctbr0"); }, ACTIVE | DEVICE, V4 | V6,
     [](Driver &d) { d.set_bridge("ct0", ""); }},
    {"switch_port", nullptr, [](Driver &d) { d.set_switch_port("ct0", true); }, ACTIVE | DEVICE, V4 | V6,
     [](Driver &d) { d.set_switch_port("ct0", false); }, true},
};

class ContractChange : public Contract, public ::testing::WithParamInterface<ChangeRow> {};

TEST_P(ContractChange, NotifiesWhatTheTrackerRelieson)
{
    const ChangeRow &row = GetParam();
    if (row.switch_port && !driver_->makes_switch_ports())
        GTEST_SKIP() << "this implementation's world has no switch port to make";
    driver_->add_device("ct0");
    driver_->add_device("ct1");
    if (row.before)
        row.before(*driver_);
    start();
    net_device_t ct0 = handle("ct0");
    net_device_t ct1 = handle("ct1");
    ASSERT_NE(ct0, nullptr);
    ASSERT_NE(ct1, nullptr);
    int32_t ct0_index = read_int(net_device_get_ifindex, ct0);
    int32_t ct1_index = read_int(net_device_get_ifindex, ct1);

    Counter active;
    Counter device;
    Counter v4;
    Counter v6;
    Counter others[3];
    subscribe(Kind::switching, nullptr, active);
    subscribe(Kind::device, ct0, device);
    subscribe(Kind::ipv4_address, ct0, v4);
    subscribe(Kind::ipv6_address, ct0, v6);
    subscribe(Kind::device, ct1, others[0]);
    subscribe(Kind::ipv4_address, ct1, others[1]);
    subscribe(Kind::ipv6_address, ct1, others[2]);
    const std::pair<Sub, Counter *> mine[] = {{ACTIVE, &active}, {DEVICE, &device}, {V4, &v4}, {V6, &v6}};

    // Whether every expected subscription has had more than calls[bit].
    std::map<int, int> seen;
    auto all_notified = [&] {
        for (const auto &[bit, counter] : mine) {
            if ((row.expected & bit) && counter->calls <= seen[bit])
                return false;
        }
        return true;
    };
    row.change(*driver_);
    EXPECT_TRUE(run_until(all_notified)) << "expected notifications did not all arrive";
    run_for(QUIET_MS);
    if (row.again) {
        for (const auto &[bit, counter] : mine)
            seen[bit] = counter->calls;
        row.again(*driver_);
        EXPECT_TRUE(run_until(all_notified)) << "a second change was not notified again";
        run_for(QUIET_MS);
    }

    for (const auto &[bit, counter] : mine) {
        if (row.silent & bit) {
            EXPECT_EQ(counter->calls, 0) << "notified: subscription " << bit;
        }
        EXPECT_EQ(counter->bad_status, 0);
        EXPECT_EQ(counter->inside_call, 0);
    }
    for (int32_t index : v4.ifindexes)
        EXPECT_EQ(index, ct0_index);
    for (int32_t index : v6.ifindexes)
        EXPECT_EQ(index, ct0_index);
    for (const Counter &other : others)
        EXPECT_EQ(other.calls, 0) << "ct1 (index " << ct1_index << ") notified of a change of ct0";
}

INSTANTIATE_TEST_SUITE_P(Changes, ContractChange, ::testing::ValuesIn(CHANGE_ROWS), RowName());

// A configuration change notifies the subscription of its event id, with
// that id, and no other. A service that reads its configuration only at
// net_init has no such change to make.
struct ConfigEventRow {
    const char *name;
    bool ipv6;
    int event_id;
    Ipv4Config ipv4;
    Ipv6Config ipv6_config;
};

const int IPV4_EVENT_IDS[] = {NETD_IPV4_EVENT_ENABLED, NETD_IPV4_EVENT_LINK_LOCAL_MODE,
                              NETD_IPV4_EVENT_CONFIG_MODE, NETD_IPV4_EVENT_STATIC_CONFIGS};
const int IPV6_EVENT_IDS[] = {NETD_IPV6_EVENT_ENABLED, NETD_IPV6_EVENT_CONFIG_MODE,
                              NETD_IPV6_EVENT_STATIC_CONFIGS, NETD_IPV6_EVENT_RA_MODE};

const ConfigEventRow CONFIG_EVENT_ROWS[] = {
    {"ipv4_enabled", false, NETD_IPV4_EVENT_ENABLED, {.enabled = NETD_DISABLED}, {}},
    {"ipv4_mode", false, NETD_IPV4_EVENT_CONFIG_MODE, {.config_mode = NETD_IPV4_CONFIG_DHCP}, {}},
    {"ipv4_statics", false, NETD_IPV4_EVENT_STATIC_CONFIGS, {.statics = {"198.51.100.10"}}, {}},
    {"ipv4_link_local",
     false,
     NETD_IPV4_EVENT_LINK_LOCAL_MODE,
     {.link_local_mode = NETD_IPV4_LINK_LOCAL_NEEDED},
     {}},
    {"ipv6_enabled", true, NETD_IPV6_EVENT_ENABLED, {}, {.enabled = NETD_DISABLED}},
    {"ipv6_mode", true, NETD_IPV6_EVENT_CONFIG_MODE, {}, {.config_mode = NETD_IPV6_CONFIG_STATELESS}},
    {"ipv6_statics", true, NETD_IPV6_EVENT_STATIC_CONFIGS, {}, {.statics = {"2001:db8::10"}}},
    {"ipv6_ra", true, NETD_IPV6_EVENT_RA_MODE, {}, {.ra_mode = NETD_IPV6_RA_STATELESS}},
};

class ContractConfigEvent : public Contract, public ::testing::WithParamInterface<ConfigEventRow> {};

TEST_P(ContractConfigEvent, NotifiesItsEventIdAlone)
{
    const ConfigEventRow &row = GetParam();
    driver_->add_device("ct0");
    // netd-linux learns that the kernel switched IPv6 off from the deletion
    // of the link's IPv6 addresses.
    driver_->add_ipv6("ct0", "2001:db8::2", 64, NETD_ORIGIN_STATIC);
    start();
    net_device_t d = handle("ct0");
    ASSERT_NE(d, nullptr);
    std::map<int, Counter> v4;
    std::map<int, Counter> v6;
    for (int id : IPV4_EVENT_IDS)
        subscribe(Kind::ipv4_config, d, v4[id], id);
    for (int id : IPV6_EVENT_IDS)
        subscribe(Kind::ipv6_config, d, v6[id], id);

    bool changed = row.ipv6 ? driver_->reconfigure_ipv6("ct0", row.ipv6_config)
                            : driver_->reconfigure_ipv4("ct0", row.ipv4);
    if (!changed)
        GTEST_SKIP() << "this implementation has no such change while it runs";
    Counter &wanted = row.ipv6 ? v6[row.event_id] : v4[row.event_id];
    EXPECT_TRUE(run_until([&] { return wanted.calls > 0; }));
    run_for(QUIET_MS);
    for (const auto &[id, counter] : v4) {
        EXPECT_EQ(counter.calls > 0, !row.ipv6 && id == row.event_id) << "IPv4 event " << id;
        for (int got : counter.event_ids)
            EXPECT_EQ(got, id);
    }
    for (const auto &[id, counter] : v6) {
        EXPECT_EQ(counter.calls > 0, row.ipv6 && id == row.event_id) << "IPv6 event " << id;
        for (int got : counter.event_ids)
            EXPECT_EQ(got, id);
    }
}

INSTANTIATE_TEST_SUITE_P(ConfigEvents, ContractConfigEvent, ::testing::ValuesIn(CONFIG_EVENT_ROWS),
                         RowName());

} // namespace
