// SPDX-License-Identifier: MIT
// The fixture of the system's tests over the simulator.
#include "system_fixture.h"

#include <glib.h>

#include <cstring>

namespace {

void capture_log(const gchar *, GLogLevelFlags level, const gchar *message, gpointer user_data)
{
    // The system's error level, 256, is outside the range of values of the
    // C++ enum: its bits are copied as an int, never loaded as the enum.
    int bits = 0;
    static_assert(sizeof bits == sizeof level);
    std::memcpy(&bits, &level, sizeof bits);
    static_cast<SystemTest *>(user_data)->on_log(bits, message);
}

std::string level_tag(int glib_level)
{
    switch (glib_level) {
    case G_LOG_LEVEL_INFO:
        return "I ";
    case G_LOG_LEVEL_WARNING:
        return "W ";
    case 1 << G_LOG_LEVEL_USER_SHIFT:
        return "E ";
    default:
        return "level " + std::to_string(glib_level) + " ";
    }
}

} // namespace

void SystemTest::SetUp()
{
    netd_sim::reset();
    g_log_set_default_handler(capture_log, this);
}

void SystemTest::TearDown()
{
    for (net_device_t device : held_)
        net_device_free(device);
    held_.clear();
    // Let queued notifications and idle callbacks run out before the check.
    netd_sim::flush();
    std::vector<std::string> problems = netd_sim::problems();
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    if (started_)
        net_deinit();
    g_log_set_default_handler(g_log_default_handler, nullptr);
    netd_sim::reset();
}

void SystemTest::start_service()
{
    ASSERT_EQ(net_init(), 0);
    started_ = true;
    clear_events();
}

net_device_t SystemTest::handle(const std::string &name)
{
    sync_journal();
    const netd_sim::Device *model = netd_sim::find(name);
    EXPECT_NE(model, nullptr) << "no device " << name;
    if (model == nullptr)
        return nullptr;
    // Found by index, so that a device whose name reads as NULL has a handle too.
    net_device_t *devices = nullptr;
    EXPECT_EQ(net_device_switching_get_active_devices(&devices), 0);
    net_device_t found = nullptr;
    for (net_device_t *d = devices; d != nullptr && *d != nullptr; d++) {
        int32_t ifindex = 0;
        if (found == nullptr && net_device_get_ifindex(*d, &ifindex) == 0 && ifindex == model->ifindex)
            found = *d;
        else
            net_device_free(*d);
    }
    g_free(devices);
    EXPECT_NE(found, nullptr) << "no active device " << name;
    if (found != nullptr)
        held_.push_back(found);
    journal_seen_ = netd_sim::journal().size();
    return found;
}

void SystemTest::sync_journal()
{
    const std::vector<std::string> &journal = netd_sim::journal();
    for (; journal_seen_ < journal.size(); journal_seen_++) {
        const std::string &call = journal[journal_seen_];
        if (call.rfind("net_device_get_name(", 0) == 0)
            continue;
        const std::string prefix = "net_device_";
        events_.push_back(call.rfind(prefix, 0) == 0 ? call.substr(prefix.size()) : call);
    }
}

void SystemTest::on_log(int glib_level, const char *text)
{
    sync_journal();
    std::string line = level_tag(glib_level) + (text != nullptr ? text : "");
    events_.push_back(line);
    logs_.push_back(line);
}

std::vector<std::string> SystemTest::events()
{
    sync_journal();
    return events_;
}

std::vector<std::string> SystemTest::log_lines()
{
    return logs_;
}

void SystemTest::clear_events()
{
    sync_journal();
    events_.clear();
    logs_.clear();
}
