// SPDX-License-Identifier: MIT
// Behaviour with debug output off: this executable never enables it.
#include "log/log.h"
#include "netd/netd_values.h"
#include "readiness/readiness.h"
#include "system_fixture.h"
#include "tracker/evaluation.h"
#include "tracker/tracker.h"
#include "named_rows.h"

namespace {

using named_rows::PrintTo;
using named_rows::RowName;

using netd_sim::Device;

// Nothing resets this count, so the exact totals 1 and 2 expected below hold while a single test
// in the process passes count_done.
int done_calls = 0;
void count_done()
{
    done_calls++;
}

// rfind with position 0 matches at the start of the entry alone, so this counts the calls
// themselves and not entries that mention the name later; each comparison adds 0 or 1.
size_t name_lookups()
{
    size_t n = 0;
    for (const std::string &call : netd_sim::journal())
        n += call.rfind("net_device_get_name(", 0) == 0;
    return n;
}

TEST_F(SystemTest, DebugDroppedWithoutNameLookup)
{
    netd_sim::add_device({.name = "eth0"});
    start_service();
    net_device_t device = handle("eth0");
    // The baseline is taken after the start and the handle, so that the differences below come
    // from log_msg alone.
    size_t lookups = name_lookups();
    log_msg(LOG_DEBUG, device, "dropped %i", 1);
    EXPECT_EQ(name_lookups(), lookups);
    // The counterpart that shows the counter works: a line that is kept needs exactly one lookup
    // for its [eth0] prefix.
    log_msg(LOG_INFO, device, "kept %i", 2);
    EXPECT_EQ(name_lookups(), lookups + 1);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"I [eth0] kept 2"});
}

// Both verdicts are stated so that a silent check is also known to have run to its proper end.
struct QuietCase {
    const char *name;
    Device device;
    int ipv4;
    int ipv6;
};

class QuietReadinessTest : public SystemTest, public ::testing::WithParamInterface<QuietCase> {};

// A check whose reads succeed writes no line, whatever its verdict.
TEST_P(QuietReadinessTest, NoLine)
{
    netd_sim::add_device(GetParam().device);
    start_service();
    net_device_t device = handle("eth0");
    EXPECT_EQ(ipv4_is_online(device), GetParam().ipv4);
    EXPECT_EQ(ipv6_is_online(device), GetParam().ipv6);
    EXPECT_EQ(log_lines(), std::vector<std::string>{});
}

// In "not_online" the IPv4 address is configured but absent, and stateful IPv6 has a link-local
// address and no DHCP one, so both give 0. A disabled family gives 1.
const QuietCase quiet_cases[] = {
    {"online",
     {.name = "eth0",
      .ipv4_config_mode = NETD_IPV4_CONFIG_DHCP,
      .ipv4_addresses = {{.address = "198.51.100.7", .origin = NETD_ORIGIN_DHCP}},
      .ipv6_addresses = {{.address = "fe80::1", .origin = NETD_ORIGIN_LINK_LOCAL}}},
     1,
     1},
    {"not_online",
     {.name = "eth0",
      .ipv4_static = {"198.51.100.7"},
      .ipv6_config_mode = NETD_IPV6_CONFIG_STATEFUL,
      .ipv6_addresses = {{.address = "fe80::1", .origin = NETD_ORIGIN_LINK_LOCAL}}},
     0,
     0},
    {"disabled", {.name = "eth0", .ipv4_enabled = NETD_DISABLED, .ipv6_enabled = NETD_DISABLED}, 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, QuietReadinessTest, ::testing::ValuesIn(quiet_cases), RowName());

// An evaluation whose reads succeed writes nothing and still calls done.
TEST_F(SystemTest, EvaluationSilentAndDone)
{
    netd_sim::add_device(
        {.name = "eth0", .ipv6_addresses = {{.address = "fe80::1", .origin = NETD_ORIGIN_LINK_LOCAL}}});
    start_service();
    ASSERT_EQ(online_tracker_start(count_done), 1);
    netd_sim::flush();
    EXPECT_EQ(done_calls, 1);
    // Here done is called before evaluate_online returns: the count goes from 1 to 2 with no flush
    // in between.
    evaluate_online(nullptr);
    EXPECT_EQ(done_calls, 2);
    EXPECT_EQ(log_lines(), std::vector<std::string>{});
    online_tracker_stop();
}

} // namespace
