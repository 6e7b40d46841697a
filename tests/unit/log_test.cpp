// SPDX-License-Identifier: MIT
// The log facility with debug output on: the GLib level and the text that
// reach the log handler for every level, with and without a device.
#include "log/log.h"
#include "system_fixture.h"
#include "named_rows.h"

namespace {

using named_rows::PrintTo;
using named_rows::RowName;

struct LevelCase {
    const char *name;
    int level;
    bool with_device;
    std::string line;
};

class LogLevelTest : public SystemTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LogLevelTest, LevelAndText)
{
    log_enable_debug();
    netd_sim::add_device({.name = "eth0"});
    start_service();
    net_device_t device = GetParam().with_device ? handle("eth0") : nullptr;
    log_msg(GetParam().level, device, "value %i of %d", 5, -7);
    EXPECT_EQ(log_lines(), std::vector<std::string>{GetParam().line});
}

const LevelCase level_cases[] = {
    {"info_device", LOG_INFO, true, "I [eth0] value 5 of -7"},
    {"info", LOG_INFO, false, "I value 5 of -7"},
    {"debug_device", LOG_DEBUG, true, "I [eth0] value 5 of -7"},
    {"debug", LOG_DEBUG, false, "I value 5 of -7"},
    {"warning_device", LOG_WARNING, true, "W [eth0] value 5 of -7"},
    // A warning without a device begins with one space.
    {"warning", LOG_WARNING, false, "W  value 5 of -7"},
    {"error_device", LOG_ERROR, true, "E [eth0] value 5 of -7"},
    {"error", LOG_ERROR, false, "E value 5 of -7"},
    // An unknown level replaces the message with a line naming the level.
    {"level_4_device", 4, true, "E Unknown log level: 4"},
    {"level_4", 4, false, "E Unknown log level: 4"},
    {"level_minus_1", -1, false, "E Unknown log level: -1"},
};

INSTANTIATE_TEST_SUITE_P(Levels, LogLevelTest, ::testing::ValuesIn(level_cases), RowName());

struct NameCase {
    const char *name;
    netd_sim::Device device;
    std::vector<netd_sim::Failure> failures;
    int level;
    std::string line;
};

class LogNameTest : public SystemTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(LogNameTest, DeviceTag)
{
    log_enable_debug();
    netd_sim::add_device(GetParam().device);
    start_service();
    net_device_t device = handle(GetParam().device.name);
    for (const netd_sim::Failure &failure : GetParam().failures)
        netd_sim::fail(failure);
    log_msg(GetParam().level, device, "%s", "up");
    EXPECT_EQ(log_lines(), std::vector<std::string>{GetParam().line});
}

const NameCase name_cases[] = {
    {"lookup_fails_info",
     {.name = "eth0"},
     {{.call = "net_device_get_name", .code = -2}},
     LOG_INFO,
     "I [???] up"},
    {"lookup_fails_warning",
     {.name = "eth0"},
     {{.call = "net_device_get_name", .code = -2}},
     LOG_WARNING,
     "W [???] up"},
    {"lookup_fails_error",
     {.name = "eth0"},
     {{.call = "net_device_get_name", .code = -2}},
     LOG_ERROR,
     "E [???] up"},
    // A lookup that succeeds without a name gives the shape without a device.
    {"no_name_info", {.name = "eth0", .name_null = true}, {}, LOG_INFO, "I up"},
    {"no_name_warning", {.name = "eth0", .name_null = true}, {}, LOG_WARNING, "W  up"},
    {"no_name_error", {.name = "eth0", .name_null = true}, {}, LOG_ERROR, "E up"},
    {"percent_in_name", {.name = "e%s%nth0"}, {}, LOG_INFO, "I [e%s%nth0] up"},
};

INSTANTIATE_TEST_SUITE_P(Names, LogNameTest, ::testing::ValuesIn(name_cases), RowName());

// The handle() helper finds devices by name, which a null name defeats.
TEST_F(SystemTest, PercentInMessageComesOutUnchanged)
{
    start_service();
    log_msg(LOG_INFO, nullptr, "%s", "100%d %s %n");
    log_msg(LOG_ERROR, nullptr, "net_init failed. Error code (%i)", -5);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"I 100%d %s %n", "E net_init failed. Error code (-5)"}));
}

// The name is asked of the service afresh for every emitted message.
TEST_F(SystemTest, NameLookedUpForEveryMessage)
{
    log_enable_debug();
    netd_sim::add_device({.name = "eth0"});
    start_service();
    net_device_t device = handle("eth0");
    netd_sim::clear_journal();
    log_msg(LOG_INFO, device, "one");
    log_msg(LOG_DEBUG, device, "two");
    log_msg(LOG_INFO, nullptr, "three");
    EXPECT_EQ(netd_sim::journal(),
              (std::vector<std::string>{"net_device_get_name(eth0)", "net_device_get_name(eth0)"}));
}

// An unknown level still asks for the name, though the line does not show it.
TEST_F(SystemTest, UnknownLevelStillLooksUpTheName)
{
    netd_sim::add_device({.name = "eth0"});
    start_service();
    net_device_t device = handle("eth0");
    netd_sim::clear_journal();
    log_msg(7, device, "lost");
    EXPECT_EQ(netd_sim::journal(), std::vector<std::string>{"net_device_get_name(eth0)"});
}

} // namespace
