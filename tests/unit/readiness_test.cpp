// SPDX-License-Identifier: MIT
// The IPv4 and IPv6 readiness checks against the simulated service: for each
// device configuration and set of service answers, the verdict and the exact
// sequence of service calls, releases and log lines.
#include "log/log.h"
#include "netd/netd_values.h"
#include "readiness/readiness.h"
#include "system_fixture.h"
#include "named_rows.h"

namespace {

using named_rows::PrintTo;
using named_rows::RowName;

// Values outside the named ones: what the checks make of a value they do not know.
constexpr int32_t OTHER_IPV4_LINK_LOCAL_MODE = 2;
// Neither static nor DHCP: the check answers it with an error line and verdict 0.
constexpr int32_t OTHER_IPV4_CONFIG_MODE = 2;
// Lies outside the link-local, stateless, stateful and static modes used in the rows below, and
// ends in the same kind of error.
constexpr int32_t OTHER_IPV6_CONFIG_MODE = 4;
// Unlike an unknown configuration mode this is no error: a router advertisement mode other than
// NETD_IPV6_RA_STATELESS just demands no SLAAC address.
constexpr int32_t OTHER_IPV6_RA_MODE = 1;
// Shared by both families; the expected lines end in -1, so the mode has to be printed as a signed
// number.
constexpr int32_t NEGATIVE_MODE = -1;

using netd_sim::Device;
using netd_sim::Failure;

// One row of either family's table. The events are compared as a whole list, so an added, dropped
// or reordered service call, release or log line fails the row even when the verdict is right.
struct Case {
    const char *name;
    // A plain function pointer, so the lambdas in the tables cannot capture; named functions such
    // as link_local fit as well.
    void (*setup)(Device &device);
    // Rows leave the device unset, as prepare() fills it in. A code of 0 makes the read succeed
    // without handing out an array, and leave_output makes a failing read hand one out all the
    // same, which the check then has to release.
    std::vector<Failure> failures;
    int verdict;
    std::vector<std::string> events;
};

// Shared by both families: the derived classes differ in the table they are instantiated with and
// in the check they call.
class ReadinessTest : public SystemTest, public ::testing::WithParamInterface<Case> {
  protected:
    // Device and failures are in place before the service starts, and the handle is taken last,
    // since it belongs to the running service.
    net_device_t prepare()
    {
        // The rows run with debug output on, in contrast to quiet_test.cpp, whose executable keeps
        // it off.
        log_enable_debug();
        Device device{.name = "eth0"};
        GetParam().setup(device);
        netd_sim::add_device(device);
        // Taken by value because the parameter is const and the device name still has to be
        // written into each failure.
        for (Failure failure : GetParam().failures) {
            failure.device = "eth0";
            netd_sim::fail(failure);
        }
        start_service();
        return handle("eth0");
    }
};

// Sets just the text and the origin, the two properties the rows vary; other fields keep their
// defaults.
netd_sim::Ipv4Address v4(const char *address, int32_t origin)
{
    return {.address = address, .origin = origin};
}

netd_sim::Ipv6Address v6(const char *address, int32_t origin)
{
    return {.address = address, .origin = origin};
}

// These strings are written as events() returns them, without the net_device_ prefix that the
// failures' call names carry. A change to the form of events() has to be followed here.
const std::string V4_ENABLED = "ipv4_is_enabled(eth0)";
const std::string V4_ADDRESSES = "ipv4_get_addresses(eth0)";
const std::string V4_LL_MODE = "ipv4_get_link_local_mode(eth0)";
const std::string V4_MODE = "ipv4_get_address_configuration_mode(eth0)";
const std::string V4_CONFIGS = "ipv4_get_static_address_configs(eth0)";
const std::string V4_FREE_CONFIGS = "ipv4_config_array_free(eth0)";
// Expected last in each row where an address array was handed out, after the verdict's log line:
// the check holds the addresses until it has decided. With no array, as in
// "addresses_null_static_configured", no release is expected.
const std::string V4_FREE_ADDRESSES = "ipv4_address_array_free(eth0)";

// Static mode, every read succeeding: the calls up to the configuration read.
const std::vector<std::string> V4_STATIC_READS = {V4_ENABLED, V4_ADDRESSES, V4_LL_MODE, V4_MODE, V4_CONFIGS};

// Lets a row append its own ending to a shared list of reads. The left side is a copy, so the
// shared constant stays as it is. The right side has to be spelled out as
// std::vector<std::string>{...} in the rows, because a bare braced list cannot be an operand of +.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A suite of its own, so that the IPv4 table is not run through the IPv6 check.
class Ipv4Test : public ReadinessTest {};

TEST_P(Ipv4Test, VerdictCallsAndLines)
{
    // The rows begin with the is_enabled read, so what prepare() causes must not show up in
    // events().
    net_device_t device = prepare();
    EXPECT_EQ(ipv4_is_online(device), GetParam().verdict);
    EXPECT_EQ(events(), GetParam().events);
}

// The rows follow the order of the check: enabled, addresses, link-local mode, configuration mode
// and, in static mode, the static configurations. A failed read ends it at once with 0, except
// that of the static configurations, which logs its error and then goes on to the "no static"
// verdict. An array handed out is released on each of these paths. Disabled IPv4 counts as online,
// so it does not hold up readiness.
const Case ipv4_cases[] = {
    {"disabled",
     [](Device &d) { d.ipv4_enabled = NETD_DISABLED; },
     {},
     1,
     {V4_ENABLED, "I [eth0] IPv4 disabled"}},
    {"enabled_unreadable",
     [](Device &) {},
     {{.call = "net_device_ipv4_is_enabled", .code = -3}},
     0,
     {V4_ENABLED, "E Could not read IPv4 is enabled config. Error code (-3)"}},
    {"addresses_unreadable_none_left",
     [](Device &) {},
     {{.call = "net_device_ipv4_get_addresses", .code = -4}},
     0,
     {V4_ENABLED, V4_ADDRESSES, "E Could not read IPv4 addresses.  Error code (-4)"}},
    {"addresses_unreadable_array_left",
     [](Device &d) { d.ipv4_addresses = {v4("198.51.100.7", NETD_ORIGIN_STATIC)}; },
     {{.call = "net_device_ipv4_get_addresses", .code = -4, .leave_output = true}},
     0,
     {V4_ENABLED, V4_ADDRESSES, "E Could not read IPv4 addresses.  Error code (-4)", V4_FREE_ADDRESSES}},
    {"link_mode_unreadable",
     [](Device &) {},
     {{.call = "net_device_ipv4_get_link_local_mode", .code = -5}},
     0,
     {V4_ENABLED, V4_ADDRESSES, V4_LL_MODE, "E Could not read IPv4 link mode.  Error code (-5)",
      V4_FREE_ADDRESSES}},
    {"link_local_required_none",
     [](Device &d) { d.ipv4_link_local_mode = NETD_IPV4_LINK_LOCAL_NEEDED; },
     {},
     0,
     {V4_ENABLED, V4_ADDRESSES, V4_LL_MODE, "I [eth0] IPv4 no LL", V4_FREE_ADDRESSES}},
    {"link_local_required_dhcp_only",
     [](Device &d) {
         // A DHCP address does not stand in for a link-local one. The DHCP mode would be
         // satisfied, but it is not even read: the events stop after the link-local mode.
         d.ipv4_link_local_mode = NETD_IPV4_LINK_LOCAL_NEEDED;
         d.ipv4_config_mode = NETD_IPV4_CONFIG_DHCP;
         d.ipv4_addresses = {v4("198.51.100.7", NETD_ORIGIN_DHCP)};
     },
     {},
     0,
     {V4_ENABLED, V4_ADDRESSES, V4_LL_MODE, "I [eth0] IPv4 no LL", V4_FREE_ADDRESSES}},
    {"link_local_required_present_static_empty",
     [](Device &d) {
         // The configuration mode keeps its default, which is static, as the read of the static
         // configurations shows. With none configured there is nothing to miss, so the link-local
         // address is enough for 1.
         d.ipv4_link_local_mode = NETD_IPV4_LINK_LOCAL_NEEDED;
         d.ipv4_addresses = {v4("169.254.3.4", NETD_ORIGIN_LINK_LOCAL)};
     },
     {},
     1,
     V4_STATIC_READS + std::vector<std::string>{V4_FREE_CONFIGS, "I [eth0] IPv4 online", V4_FREE_ADDRESSES}},
    // A link-local mode other than NETD_IPV4_LINK_LOCAL_NEEDED asks nothing of the addresses.
    {"link_mode_2_not_required",
     [](Device &d) { d.ipv4_link_local_mode = OTHER_IPV4_LINK_LOCAL_MODE; },
     {},
     1,
     V4_STATIC_READS + std::vector<std::string>{V4_FREE_CONFIGS, "I [eth0] IPv4 online", V4_FREE_ADDRESSES}},
    {"config_mode_unreadable",
     [](Device &) {},
     {{.call = "net_device_ipv4_get_address_configuration_mode", .code = -6}},
     0,
     {V4_ENABLED, V4_ADDRESSES, V4_LL_MODE, V4_MODE, "E Could not read IPv4 config mode.  Error code (-6)",
      V4_FREE_ADDRESSES}},
    {"dhcp_lease",
     [](Device &d) {
         // DHCP mode looks at the origin of the addresses and does not read the static
         // configurations, so V4_CONFIGS is absent from the events.
         d.ipv4_config_mode = NETD_IPV4_CONFIG_DHCP;
         d.ipv4_addresses = {v4("198.51.100.7", NETD_ORIGIN_DHCP)};
     },
     {},
     1,
     {V4_ENABLED, V4_ADDRESSES, V4_LL_MODE, V4_MODE, "I [eth0] IPv4 online", V4_FREE_ADDRESSES}},
    {"dhcp_only_link_local",
     [](Device &d) {
         // Having some address is not enough: its origin is link-local, and DHCP mode wants one of
         // origin DHCP.
         d.ipv4_config_mode = NETD_IPV4_CONFIG_DHCP;
         d.ipv4_addresses = {v4("169.254.3.4", NETD_ORIGIN_LINK_LOCAL)};
     },
     {},
     0,
     {V4_ENABLED, V4_ADDRESSES, V4_LL_MODE, V4_MODE, "I [eth0] IPv4 no DHCP", V4_FREE_ADDRESSES}},
    {"dhcp_no_address",
     [](Device &d) { d.ipv4_config_mode = NETD_IPV4_CONFIG_DHCP; },
     {},
     0,
     {V4_ENABLED, V4_ADDRESSES, V4_LL_MODE, V4_MODE, "I [eth0] IPv4 no DHCP", V4_FREE_ADDRESSES}},
    {"link_local_and_dhcp",
     [](Device &d) {
         // Two requirements met by two different addresses: the first serves the link-local mode,
         // the second the DHCP mode. With either one missing the verdict would be 0, as the rows
         // above show.
         d.ipv4_link_local_mode = NETD_IPV4_LINK_LOCAL_NEEDED;
         d.ipv4_config_mode = NETD_IPV4_CONFIG_DHCP;
         d.ipv4_addresses = {v4("169.254.3.4", NETD_ORIGIN_LINK_LOCAL), v4("198.51.100.7", NETD_ORIGIN_DHCP)};
     },
     {},
     1,
     {V4_ENABLED, V4_ADDRESSES, V4_LL_MODE, V4_MODE, "I [eth0] IPv4 online", V4_FREE_ADDRESSES}},
    {"unknown_mode_2",
     [](Device &d) { d.ipv4_config_mode = OTHER_IPV4_CONFIG_MODE; },
     {},
     0,
     {V4_ENABLED, V4_ADDRESSES, V4_LL_MODE, V4_MODE, "E IPv4 unknown config mode 2", V4_FREE_ADDRESSES}},
    {"unknown_mode_minus_1",
     [](Device &d) { d.ipv4_config_mode = NEGATIVE_MODE; },
     {},
     0,
     {V4_ENABLED, V4_ADDRESSES, V4_LL_MODE, V4_MODE, "E IPv4 unknown config mode -1", V4_FREE_ADDRESSES}},
    // The link-local requirement is tested before the mode.
    {"unknown_mode_after_missing_link_local",
     [](Device &d) {
         // Both the mode and the missing link-local address would give 0, so the log line tells
         // which was tested first: "no LL", with no read of the mode.
         d.ipv4_config_mode = OTHER_IPV4_CONFIG_MODE;
         d.ipv4_link_local_mode = NETD_IPV4_LINK_LOCAL_NEEDED;
     },
     {},
     0,
     {V4_ENABLED, V4_ADDRESSES, V4_LL_MODE, "I [eth0] IPv4 no LL", V4_FREE_ADDRESSES}},
    {"static_nothing_configured_no_address",
     [](Device &) {},
     {},
     1,
     V4_STATIC_READS + std::vector<std::string>{V4_FREE_CONFIGS, "I [eth0] IPv4 online", V4_FREE_ADDRESSES}},
    {"static_configured_no_address",
     [](Device &d) { d.ipv4_static = {"198.51.100.7"}; },
     {},
     0,
     V4_STATIC_READS +
         std::vector<std::string>{V4_FREE_CONFIGS, "I [eth0] IPv4 no static", V4_FREE_ADDRESSES}},
    {"static_exact_match_of_a_lease",
     [](Device &d) {
         d.ipv4_static = {"198.51.100.7"};
         d.ipv4_addresses = {v4("198.51.100.9", NETD_ORIGIN_STATIC), v4("198.51.100.7", NETD_ORIGIN_DHCP)};
     },
     {},
     1,
     V4_STATIC_READS + std::vector<std::string>{V4_FREE_CONFIGS, "I [eth0] IPv4 online", V4_FREE_ADDRESSES}},
    {"static_duplicate_served_by_one",
     [](Device &d) {
         // Each configured entry is looked up by itself and does not use up the address it finds.
         // Comparing the counts, two configured against one present, would wrongly give 0.
         d.ipv4_static = {"198.51.100.7", "198.51.100.7"};
         d.ipv4_addresses = {v4("198.51.100.7", NETD_ORIGIN_STATIC)};
     },
     {},
     1,
     V4_STATIC_READS + std::vector<std::string>{V4_FREE_CONFIGS, "I [eth0] IPv4 online", V4_FREE_ADDRESSES}},
    {"static_two_one_missing",
     [](Device &d) {
         d.ipv4_static = {"198.51.100.7", "203.0.113.7"};
         d.ipv4_addresses = {v4("198.51.100.7", NETD_ORIGIN_STATIC)};
     },
     {},
     0,
     V4_STATIC_READS +
         std::vector<std::string>{V4_FREE_CONFIGS, "I [eth0] IPv4 no static", V4_FREE_ADDRESSES}},
    {"static_prefix_of_address_text",
     [](Device &d) {
         // The configured text is the first 12 of the 13 characters of 198.51.100.70. A comparison
         // limited to the length of the configured text would take them for equal.
         d.ipv4_static = {"198.51.100.7"};
         d.ipv4_addresses = {v4("198.51.100.70", NETD_ORIGIN_STATIC)};
     },
     {},
     0,
     V4_STATIC_READS +
         std::vector<std::string>{V4_FREE_CONFIGS, "I [eth0] IPv4 no static", V4_FREE_ADDRESSES}},
    {"static_suffix_in_configuration",
     [](Device &d) {
         // The reverse of the row above: here the address is the beginning of the configured text.
         // The /24 is not cut off before comparing, so nothing matches.
         d.ipv4_static = {"198.51.100.7/24"};
         d.ipv4_addresses = {v4("198.51.100.7", NETD_ORIGIN_STATIC)};
     },
     {},
     0,
     V4_STATIC_READS +
         std::vector<std::string>{V4_FREE_CONFIGS, "I [eth0] IPv4 no static", V4_FREE_ADDRESSES}},
    {"static_trailing_space",
     [](Device &d) {
         // Spaces are not trimmed either; the one extra character makes the texts differ.
         d.ipv4_static = {"198.51.100.7 "};
         d.ipv4_addresses = {v4("198.51.100.7", NETD_ORIGIN_STATIC)};
     },
     {},
     0,
     V4_STATIC_READS +
         std::vector<std::string>{V4_FREE_CONFIGS, "I [eth0] IPv4 no static", V4_FREE_ADDRESSES}},
    {"static_equal_to_link_local",
     [](Device &d) {
         // The origin is ignored for link-local addresses too: equal text is enough, although the
         // address was not assigned as a static one.
         d.ipv4_static = {"169.254.3.4"};
         d.ipv4_addresses = {v4("169.254.3.4", NETD_ORIGIN_LINK_LOCAL)};
     },
     {},
     1,
     V4_STATIC_READS + std::vector<std::string>{V4_FREE_CONFIGS, "I [eth0] IPv4 online", V4_FREE_ADDRESSES}},
    {"static_configs_unreadable_none_left",
     [](Device &d) { d.ipv4_static = {"198.51.100.7"}; },
     {{.call = "net_device_ipv4_get_static_address_configs", .code = -7}},
     0,
     V4_STATIC_READS +
         std::vector<std::string>{"E [eth0] Could not read IPv4 static adress config. Error code (-7)",
                                  "I [eth0] IPv4 no static", V4_FREE_ADDRESSES}},
    {"static_configs_unreadable_array_left",
     [](Device &d) { d.ipv4_static = {"198.51.100.7"}; },
     {{.call = "net_device_ipv4_get_static_address_configs", .code = -7, .leave_output = true}},
     0,
     V4_STATIC_READS +
         std::vector<std::string>{"E [eth0] Could not read IPv4 static adress config. Error code (-7)",
                                  V4_FREE_CONFIGS, "I [eth0] IPv4 no static", V4_FREE_ADDRESSES}},
    // A successful read without an array counts as an empty array.
    {"addresses_null_static_configured",
     [](Device &d) { d.ipv4_static = {"198.51.100.7"}; },
     {{.call = "net_device_ipv4_get_addresses", .code = 0}},
     0,
     V4_STATIC_READS + std::vector<std::string>{V4_FREE_CONFIGS, "I [eth0] IPv4 no static"}},
    {"configs_null",
     [](Device &d) { d.ipv4_addresses = {v4("198.51.100.7", NETD_ORIGIN_STATIC)}; },
     {{.call = "net_device_ipv4_get_static_address_configs", .code = 0}},
     1,
     V4_STATIC_READS + std::vector<std::string>{"I [eth0] IPv4 online", V4_FREE_ADDRESSES}},
};

// The test names are built from the rows, and gtest accepts only unique names made of letters,
// digits and underscores, so a new row's name has to keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, Ipv4Test, ::testing::ValuesIn(ipv4_cases), RowName());

const std::string V6_ENABLED = "ipv6_is_enabled(eth0)";
const std::string V6_ADDRESSES = "ipv6_get_addresses(eth0)";
const std::string V6_MODE = "ipv6_get_address_configuration_mode(eth0)";
const std::string V6_RA_MODE = "ipv6_get_ra_auto_configuration_mode(eth0)";
const std::string V6_CONFIGS = "ipv6_get_static_address_configs(eth0)";
const std::string V6_FREE = "ipv6_address_array_free(eth0)";
// Configurations and addresses are released by the same call in IPv6, so the suffix is what tells
// the two releases apart and lets a row check their order.
const std::string V6_FREE_CONFIGS = "ipv6_address_array_free(eth0, configs)";

// Unlike IPv4 there is no read of a link-local mode between the addresses and the configuration
// mode: IPv6 that is enabled needs a link-local address in every mode.
const std::vector<std::string> V6_MODE_READS = {V6_ENABLED, V6_ADDRESSES, V6_MODE};
// Built from the constant above. Within one file such constants are initialised in the order they
// are defined, so the shared lists have to stay ahead of the lists and tables that use them.
const std::vector<std::string> V6_STATIC_READS = V6_MODE_READS + std::vector<std::string>{V6_CONFIGS};
const std::vector<std::string> V6_RA_READS = V6_MODE_READS + std::vector<std::string>{V6_RA_MODE};

// The least that gets a check past the link-local requirement; used both as a whole setup and as
// the first step of others. It assigns the list, so called after other addresses were set it would
// drop them.
void link_local(Device &d)
{
    d.ipv6_addresses = {v6("fe80::1", NETD_ORIGIN_LINK_LOCAL)};
}

// Separate from Ipv4Test for the same reason, and so both instantiations can be called Cases.
class Ipv6Test : public ReadinessTest {};

TEST_P(Ipv6Test, VerdictCallsAndLines)
{
    net_device_t device = prepare();
    EXPECT_EQ(ipv6_is_online(device), GetParam().verdict);
    EXPECT_EQ(events(), GetParam().events);
}

// Same layout as the IPv4 table, with the link-local requirement tested before the mode. The
// device's default mode is link-local only, so "link_local_only_mode" is online right after the
// mode read, with no read of the router advertisement mode or the static configurations.
const Case ipv6_cases[] = {
    {"disabled", [](Device &d) { d.ipv6_enabled = NETD_DISABLED; }, {}, 1, {V6_ENABLED, "I [eth0] IPv6 disabled"}},
    {"enabled_unreadable", link_local, {{.call = "net_device_ipv6_is_enabled", .code = -3}}, 0,
     {V6_ENABLED, "E Could not read IPv6 is enabled config. Error code (-3)"}},
    {"addresses_unreadable_none_left", link_local, {{.call = "net_device_ipv6_get_addresses", .code = -4}}, 0,
     {V6_ENABLED, V6_ADDRESSES, "E Could not get IPv6 addresses. Error code (-4)"}},
    {"addresses_unreadable_array_left", link_local,
     {{.call = "net_device_ipv6_get_addresses", .code = -4, .leave_output = true}}, 0,
     {V6_ENABLED, V6_ADDRESSES, "E Could not get IPv6 addresses. Error code (-4)", V6_FREE}},
    {"no_link_local", [](Device &d) { d.ipv6_addresses = {v6("2001:db8::1", NETD_ORIGIN_SLAAC)}; }, {}, 0,
     {V6_ENABLED, V6_ADDRESSES, "I [eth0] IPv6 no LL", V6_FREE}},
    // Link-local is required before the mode is read, even an unknown mode.
    {"no_link_local_unknown_mode", [](Device &d) { d.ipv6_config_mode = OTHER_IPV6_CONFIG_MODE; }, {}, 0,
     {V6_ENABLED, V6_ADDRESSES, "I [eth0] IPv6 no LL", V6_FREE}},
    {"mode_unreadable", link_local, {{.call = "net_device_ipv6_get_address_configuration_mode", .code = -5}}, 0,
     V6_MODE_READS + std::vector<std::string>{"E Could not read IPv6 address config mode. Error code (-5)", V6_FREE}},
    {"link_local_only_mode", link_local, {}, 1, V6_MODE_READS + std::vector<std::string>{"I [eth0] IPv6 online", V6_FREE}},
    {"stateless_ra_mode_0",
     [](Device &d) {
         // The router advertisement mode stays at its default, which demands no SLAAC address, so
         // the link-local one is enough.
         link_local(d);
         d.ipv6_config_mode = NETD_IPV6_CONFIG_STATELESS;
     },
     {}, 1, V6_RA_READS + std::vector<std::string>{"I [eth0] IPv6 online", V6_FREE}},
    {"stateless_ra_mode_1",
     [](Device &d) {
         // Any demand for a SLAAC address has to come from NETD_IPV6_RA_STATELESS itself; testing
         // for "not zero" would turn this row into 0.
         link_local(d);
         d.ipv6_config_mode = NETD_IPV6_CONFIG_STATELESS;
         d.ipv6_ra_mode = OTHER_IPV6_RA_MODE;
     },
     {}, 1, V6_RA_READS + std::vector<std::string>{"I [eth0] IPv6 online", V6_FREE}},
    {"stateless_slaac_required_present",
     [](Device &d) {
         // The SLAAC address meets the demand made by the router advertisement mode, the
         // link-local one the general requirement.
         d.ipv6_addresses = {v6("fe80::1", NETD_ORIGIN_LINK_LOCAL), v6("2001:db8:1::5", NETD_ORIGIN_SLAAC)};
         d.ipv6_config_mode = NETD_IPV6_CONFIG_STATELESS;
         d.ipv6_ra_mode = NETD_IPV6_RA_STATELESS;
     },
     {}, 1, V6_RA_READS + std::vector<std::string>{"I [eth0] IPv6 online", V6_FREE}},
    {"stateless_slaac_required_missing",
     [](Device &d) {
         // The same modes as the row above without the SLAAC address, which alone turns 1 into 0.
         link_local(d);
         d.ipv6_config_mode = NETD_IPV6_CONFIG_STATELESS;
         d.ipv6_ra_mode = NETD_IPV6_RA_STATELESS;
     },
     {}, 0, V6_RA_READS + std::vector<std::string>{"I [eth0] IPv6 no stateless", V6_FREE}},
    {"stateless_ra_mode_unreadable",
     [](Device &d) {
         // A read that fails counts as a requirement not met, although the default mode would have
         // passed. Two lines result, the error and then the ordinary verdict line.
         link_local(d);
         d.ipv6_config_mode = NETD_IPV6_CONFIG_STATELESS;
     },
     {{.call = "net_device_ipv6_get_ra_auto_configuration_mode", .code = -6}}, 0,
     V6_RA_READS + std::vector<std::string>{"E Could not get IPv6 ra config mode. Error code (-6)",
                                            "I [eth0] IPv6 no stateless", V6_FREE}},
    {"stateful_without_dhcpv6",
     [](Device &d) {
         // Stateful mode wants an address of origin DHCP; one from SLAAC does not stand in for it.
         d.ipv6_addresses = {v6("fe80::1", NETD_ORIGIN_LINK_LOCAL), v6("2001:db8:1::5", NETD_ORIGIN_SLAAC)};
         d.ipv6_config_mode = NETD_IPV6_CONFIG_STATEFUL;
     },
     {}, 0, V6_MODE_READS + std::vector<std::string>{"I [eth0] IPv6 no stateful", V6_FREE}},
    {"stateful_with_dhcpv6",
     [](Device &d) {
         // The row above plus a DHCP address. It is third in the list, so the search has to go
         // through to the end.
         d.ipv6_addresses = {v6("fe80::1", NETD_ORIGIN_LINK_LOCAL), v6("2001:db8:1::5", NETD_ORIGIN_SLAAC), v6("2001:db8:2::9", NETD_ORIGIN_DHCP)};
         d.ipv6_config_mode = NETD_IPV6_CONFIG_STATEFUL;
     },
     {}, 1, V6_MODE_READS + std::vector<std::string>{"I [eth0] IPv6 online", V6_FREE}},
    {"unknown_mode_4",
     [](Device &d) {
         // The link-local address is needed here: without it the check would stop at "no LL"
         // before reading the mode, as in "no_link_local_unknown_mode".
         link_local(d);
         d.ipv6_config_mode = OTHER_IPV6_CONFIG_MODE;
     },
     {}, 0, V6_MODE_READS + std::vector<std::string>{"E IPv6 unknown config mode 4", V6_FREE}},
    {"unknown_mode_minus_1",
     [](Device &d) {
         link_local(d);
         d.ipv6_config_mode = NEGATIVE_MODE;
     },
     {}, 0, V6_MODE_READS + std::vector<std::string>{"E IPv6 unknown config mode -1", V6_FREE}},
    {"static_nothing_configured",
     [](Device &d) {
         // Static has to be set explicitly, as it is not the IPv6 default. An empty configuration
         // is satisfied.
         link_local(d);
         d.ipv6_config_mode = NETD_IPV6_CONFIG_STATIC;
     },
     {}, 1, V6_STATIC_READS + std::vector<std::string>{V6_FREE_CONFIGS, "I [eth0] IPv6 online", V6_FREE}},
    {"static_equal_to_link_local",
     [](Device &d) {
         // One address serves twice, as the required link-local address and as the configured one.
         link_local(d);
         d.ipv6_config_mode = NETD_IPV6_CONFIG_STATIC;
         d.ipv6_static = {"fe80::1"};
     },
     {}, 1, V6_STATIC_READS + std::vector<std::string>{V6_FREE_CONFIGS, "I [eth0] IPv6 online", V6_FREE}},
    {"static_duplicate_served_by_one",
     [](Device &d) {
         // As in IPv4, one address serves both equal entries.
         d.ipv6_addresses = {v6("fe80::1", NETD_ORIGIN_LINK_LOCAL), v6("2001:db8::7", NETD_ORIGIN_STATIC)};
         d.ipv6_config_mode = NETD_IPV6_CONFIG_STATIC;
         d.ipv6_static = {"2001:db8::7", "2001:db8::7"};
     },
     {}, 1, V6_STATIC_READS + std::vector<std::string>{V6_FREE_CONFIGS, "I [eth0] IPv6 online", V6_FREE}},
    {"static_missing",
     [](Device &d) {
         // The link-local address passes the first requirement but does not match the configured
         // text, so the static test gives 0.
         link_local(d);
         d.ipv6_config_mode = NETD_IPV6_CONFIG_STATIC;
         d.ipv6_static = {"2001:db8::7"};
     },
     {}, 0, V6_STATIC_READS + std::vector<std::string>{V6_FREE_CONFIGS, "I [eth0] IPv6 no static", V6_FREE}},
    {"static_letter_case",
     [](Device &d) {
         // Both texts denote the same IPv6 address, but the comparison is by character: "A"
         // differs from "a" and "DB8" from "db8". The configuration has to be written the way the
         // service reports addresses.
         d.ipv6_addresses = {v6("fe80::1", NETD_ORIGIN_LINK_LOCAL), v6("2001:db8::a", NETD_ORIGIN_STATIC)};
         d.ipv6_config_mode = NETD_IPV6_CONFIG_STATIC;
         d.ipv6_static = {"2001:DB8::A"};
     },
     {}, 0, V6_STATIC_READS + std::vector<std::string>{V6_FREE_CONFIGS, "I [eth0] IPv6 no static", V6_FREE}},
    {"static_suffix",
     [](Device &d) {
         // The prefix length is part of the compared text here too.
         d.ipv6_addresses = {v6("fe80::1", NETD_ORIGIN_LINK_LOCAL), v6("2001:db8::7", NETD_ORIGIN_STATIC)};
         d.ipv6_config_mode = NETD_IPV6_CONFIG_STATIC;
         d.ipv6_static = {"2001:db8::7/64"};
     },
     {}, 0, V6_STATIC_READS + std::vector<std::string>{V6_FREE_CONFIGS, "I [eth0] IPv6 no static", V6_FREE}},
    {"static_trailing_space",
     [](Device &d) {
         // Nor is a trailing space removed.
         d.ipv6_addresses = {v6("fe80::1", NETD_ORIGIN_LINK_LOCAL), v6("2001:db8::7", NETD_ORIGIN_STATIC)};
         d.ipv6_config_mode = NETD_IPV6_CONFIG_STATIC;
         d.ipv6_static = {"2001:db8::7 "};
     },
     {}, 0, V6_STATIC_READS + std::vector<std::string>{V6_FREE_CONFIGS, "I [eth0] IPv6 no static", V6_FREE}},
    {"static_configs_unreadable_none_left",
     [](Device &d) {
         // The failed read is not taken for an empty configuration, which would give 1; compare
         // "configs_null" below, where the read succeeds without an array.
         link_local(d);
         d.ipv6_config_mode = NETD_IPV6_CONFIG_STATIC;
         d.ipv6_static = {"2001:db8::7"};
     },
     {{.call = "net_device_ipv6_get_static_address_configs", .code = -7}}, 0,
     V6_STATIC_READS + std::vector<std::string>{"E Could not read IPv6 static config. Error code (-7)",
                                                "I [eth0] IPv6 no static", V6_FREE}},
    {"static_configs_unreadable_array_left",
     [](Device &d) {
         // The array left behind by the failed read is released before the verdict line, while the
         // addresses are released after it.
         link_local(d);
         d.ipv6_config_mode = NETD_IPV6_CONFIG_STATIC;
         d.ipv6_static = {"2001:db8::7"};
     },
     {{.call = "net_device_ipv6_get_static_address_configs", .code = -7, .leave_output = true}}, 0,
     V6_STATIC_READS + std::vector<std::string>{"E Could not read IPv6 static config. Error code (-7)", V6_FREE_CONFIGS,
                                                "I [eth0] IPv6 no static", V6_FREE}},
    {"addresses_null", link_local, {{.call = "net_device_ipv6_get_addresses", .code = 0}}, 0,
     {V6_ENABLED, V6_ADDRESSES, "I [eth0] IPv6 no LL"}},
    {"configs_null",
     [](Device &d) {
         // Success without an array means nothing is configured, so the verdict is 1.
         // V6_FREE_CONFIGS is missing from the events because there is no array to release.
         link_local(d);
         d.ipv6_config_mode = NETD_IPV6_CONFIG_STATIC;
     },
     {{.call = "net_device_ipv6_get_static_address_configs", .code = 0}}, 1,
     V6_STATIC_READS + std::vector<std::string>{"I [eth0] IPv6 online", V6_FREE}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Ipv6Test, ::testing::ValuesIn(ipv6_cases), RowName());

// Two checks in a row read everything afresh.
TEST_F(SystemTest, Ipv4VerdictFollowsTheServiceBetweenCalls)
{
    // DHCP mode without an address, so the first check gives 0.
    netd_sim::add_device(Device{.name = "eth0", .ipv4_config_mode = NETD_IPV4_CONFIG_DHCP});
    start_service();
    net_device_t device = handle("eth0");
    EXPECT_EQ(ipv4_is_online(device), 0);
    // Changed while the service runs and with the same handle kept, so a verdict or address list
    // remembered from the first check would still give 0.
    netd_sim::change("eth0", [](Device &d) { d.ipv4_addresses = {v4("198.51.100.7", NETD_ORIGIN_DHCP)}; });
    EXPECT_EQ(ipv4_is_online(device), 1);
}

} // namespace
