// SPDX-License-Identifier: MIT
// The Linux service against the fake kernel, on what the configuration makes
// of its links: the line that says a link which becomes active matches no
// group, and a rename that puts a link under another group.
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <linux/if.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "netd/netd.h"
#include "netd/netd_values.h"

namespace {

FakeLink link(int32_t ifindex, const char *name, bool up = true)
{
    FakeLink l;
    l.ifindex = ifindex;
    l.name = name;
    l.flags = up ? IFF_UP | IFF_RUNNING | IFF_LOWER_UP : 0;
    l.kind = "veth";
    l.hardware = {2, 0, 0, 0, 1, static_cast<uint8_t>(ifindex)};
    return l;
}

std::vector<std::string> lines;

void on_log(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
    lines.push_back(message);
}

void run_until_idle()
{
    for (int i = 0; i < 100 && (g_main_context_pending(nullptr) || !fake_kernel_idle()); i++)
        g_main_context_iteration(nullptr, FALSE);
}

struct UnmatchedCase {
    const char *name;
    const char *conf;
    std::vector<const char *> links; // up at the start
    std::vector<std::string> told;   // the lines, {} for none; {path} stands for the file
};

const UnmatchedCase UNMATCHED_CASES[] = {
    {"the uplink named otherwise",
     "[wlan0]\nipv4=dhcp\n",
     {"wlp1s0"},
     {"netd: wlp1s0 matches no group of {path} and gets the defaults; no link matches [wlan0]"}},
    {"the uplink named", "[wlp1s0]\nipv4=dhcp\n", {"wlp1s0"}, {}},
    {"a catch-all at the end", "[wlan0]\nipv4=dhcp\n[*]\n", {"wlp1s0"}, {}},
    // Nothing configured but what is ignored: the rest gets the defaults by intent.
    {"only ignored links", "[docker*]\nignore=true\n", {"wlp1s0"}, {}},
    {"no file", nullptr, {"wlp1s0"}, {}},
    // An optional dongle's group, the dongle absent: the uplink matches its own.
    {"an absent dongle's group", "[wlp1s0]\nipv4=dhcp\n[usb0]\nipv4=dhcp\n", {"wlp1s0"}, {}},
    // Each unmatched link once; an ignore group is never the one meant for a link waited for.
    {"two unmatched links",
     "[wlan0]\nipv4=dhcp\n[usb0]\nipv4=dhcp\n[docker0]\nignore=true\n",
     {"eth0", "wlp1s0"},
     {"netd: eth0 matches no group of {path} and gets the defaults; no link matches [wlan0] or [usb0]",
      "netd: wlp1s0 matches no group of {path} and gets the defaults; no link matches [wlan0] or [usb0]"}},
    {"many groups matching no link",
     "[a0]\n[a1]\n[a2*]\n[eth0]\n[a3]\n[a4]\n",
     {"eth0", "wlp1s0"},
     {"netd: wlp1s0 matches no group of {path} and gets the defaults; no link matches [a0], [a1], [a2*] or 2 "
      "more groups"}},
    // Every group matches a link, only not this one.
    {"every group matched",
     "[eth0]\nipv4=dhcp\n",
     {"eth0", "usb0"},
     {"netd: usb0 matches no group of {path} and gets the defaults"}},
};

class Unmatched : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dir = g_dir_make_tmp("netd-service-XXXXXX", nullptr);
        path = std::string(dir) + "/interfaces.conf";
        setenv("NETD_INTERFACES_CONF", path.c_str(), 1);
        g_log_set_default_handler(on_log, nullptr);
        lines.clear();
        fake_kernel_install(1 << 20);
    }
    void TearDown() override
    {
        net_deinit();
        fake_kernel_uninstall();
        g_unlink(path.c_str());
        g_rmdir(dir);
        g_free(dir);
    }
    void write_conf(const char *conf)
    {
        g_unlink(path.c_str());
        if (conf != nullptr) {
            ASSERT_TRUE(g_file_set_contents(path.c_str(), conf, -1, nullptr));
        }
    }
    std::vector<std::string> expand(const std::vector<std::string> &told)
    {
        std::vector<std::string> out;
        for (std::string line : told)
            out.push_back(line.replace(line.find("{path}"), 6, path));
        return out;
    }
    char *dir = nullptr;
    std::string path;
};

TEST_F(Unmatched, OneLineForEachActiveLinkNoGroupNames)
{
    for (const UnmatchedCase &c : UNMATCHED_CASES) {
        SCOPED_TRACE(c.name);
        write_conf(c.conf);
        fake_kernel_install(1 << 20);
        int32_t index = 2;
        for (const char *name : c.links)
            fake_kernel_set_link(link(index++, name));
        lines.clear();
        ASSERT_EQ(net_init(), 0);
        run_until_idle();
        EXPECT_EQ(lines, expand(c.told));
        net_deinit();
    }
}

// Told when the link becomes active, and once a run however often it does.
TEST_F(Unmatched, ToldOnceWhenTheLinkBecomesActive)
{
    write_conf("[wlan0]\nipv4=dhcp\n");
    fake_kernel_set_link(link(2, "wlp1s0", false));
    ASSERT_EQ(net_init(), 0);
    run_until_idle();
    EXPECT_TRUE(lines.empty());
    for (int i = 0; i < 3; i++) {
        fake_kernel_set_link(link(2, "wlp1s0", true));
        run_until_idle();
        fake_kernel_set_link(link(2, "wlp1s0", false));
        run_until_idle();
    }
    EXPECT_EQ(lines, expand({"netd: wlp1s0 matches no group of {path} and gets the defaults; no link matches "
                             "[wlan0]"}));
    // A new run tells again.
    net_deinit();
    lines.clear();
    fake_kernel_set_link(link(2, "wlp1s0", true));
    ASSERT_EQ(net_init(), 0);
    EXPECT_EQ(lines.size(), 1u);
}

// A rename that puts a link under another group changes what its settings
// read, and each setting that reads otherwise is notified by its event id;
// one that reads the same is not.
struct RenameCase {
    const char *name;
    const char *conf;
    const char *to;
    std::vector<int> ipv4; // the events notified, in the order subscribed below
    std::vector<int> ipv6;
};

const RenameCase RENAME_CASES[] = {
    {"into a group of other modes",
     "[eth0]\nipv4=disabled\n[lan*]\nipv4=dhcp\nipv6=stateful\n",
     "lan0",
     {NETD_IPV4_EVENT_ENABLED, NETD_IPV4_EVENT_CONFIG_MODE},
     {NETD_IPV6_EVENT_CONFIG_MODE}},
    {"into a group of other addresses",
     "[eth0]\nipv4-addresses=198.51.100.1\n[lan0]\nipv4-addresses=198.51.100.2\nipv6-ra-address=false\n",
     "lan0",
     {NETD_IPV4_EVENT_STATIC_CONFIGS},
     {NETD_IPV6_EVENT_RA_MODE}},
    // ipv6=disabled reads its mode as link-local, as the defaults do.
    {"onto the defaults",
     "[eth0]\nipv4-link-local=true\nipv6=disabled\n",
     "lan0",
     {NETD_IPV4_EVENT_LINK_LOCAL_MODE},
     {NETD_IPV6_EVENT_ENABLED}},
    {"within one group", "[*]\nipv4=dhcp\n", "lan0", {}, {}},
    // Another group, the same values: nothing reads otherwise.
    {"into a group of the same values", "[eth0]\nipv4=dhcp\n[lan0]\nipv4=dhcp\n", "lan0", {}, {}},
};

void on_config_event(int event_id, void *user_data)
{
    static_cast<std::vector<int> *>(user_data)->push_back(event_id);
}

// The same set-up: a configuration file of the test's own, the fake kernel.
class Rename : public Unmatched {};

TEST_F(Rename, IntoAnotherGroupNotifiesWhatReadsOtherwise)
{
    for (const RenameCase &c : RENAME_CASES) {
        SCOPED_TRACE(c.name);
        write_conf(c.conf);
        fake_kernel_install(1 << 20);
        fake_kernel_set_link(link(2, "eth0"));
        ASSERT_EQ(net_init(), 0);
        net_device_t *active = nullptr;
        ASSERT_EQ(net_device_switching_get_active_devices(&active), 0);
        ASSERT_NE(active[0], nullptr);
        net_device_t device = active[0];
        std::vector<int> ipv4, ipv6;
        std::vector<net_subscription_t> subs;
        for (int event : {NETD_IPV4_EVENT_ENABLED, NETD_IPV4_EVENT_LINK_LOCAL_MODE,
                          NETD_IPV4_EVENT_CONFIG_MODE, NETD_IPV4_EVENT_STATIC_CONFIGS}) {
            net_subscription_t sub = nullptr;
            ASSERT_EQ(net_device_ipv4_event_subscribe(device, event, on_config_event, &ipv4, &sub), 0);
            subs.push_back(sub);
        }
        for (int event : {NETD_IPV6_EVENT_ENABLED, NETD_IPV6_EVENT_CONFIG_MODE,
                          NETD_IPV6_EVENT_STATIC_CONFIGS, NETD_IPV6_EVENT_RA_MODE}) {
            net_subscription_t sub = nullptr;
            ASSERT_EQ(net_device_ipv6_event_subscribe(device, event, on_config_event, &ipv6, &sub), 0);
            subs.push_back(sub);
        }
        run_until_idle();
        ipv4.clear();
        ipv6.clear();

        fake_kernel_set_link(link(2, c.to));
        run_until_idle();
        std::sort(ipv4.begin(), ipv4.end());
        std::sort(ipv6.begin(), ipv6.end());
        std::vector<int> want4 = c.ipv4, want6 = c.ipv6;
        std::sort(want4.begin(), want4.end());
        std::sort(want6.begin(), want6.end());
        EXPECT_EQ(ipv4, want4);
        EXPECT_EQ(ipv6, want6);
        const char *name = nullptr;
        ASSERT_EQ(net_device_get_name(device, &name), 0);
        EXPECT_STREQ(name, c.to);

        for (size_t i = 0; i < subs.size(); i++) {
            if (i < 4)
                net_device_ipv4_event_unsubscribe(subs[i]);
            else
                net_device_ipv6_event_unsubscribe(subs[i]);
        }
        for (net_device_t *d = active; *d != nullptr; d++)
            net_device_free(*d);
        g_free(active);
        net_deinit();
    }
}

// The values themselves follow the rename.
TEST_F(Rename, ReadsTheNewGroup)
{
    write_conf("[eth0]\nipv4=disabled\n[lan*]\nipv4=dhcp\n");
    fake_kernel_set_link(link(2, "eth0"));
    ASSERT_EQ(net_init(), 0);
    net_device_t *active = nullptr;
    ASSERT_EQ(net_device_switching_get_active_devices(&active), 0);
    ASSERT_NE(active[0], nullptr);
    int32_t enabled = -1, mode = -1;
    ASSERT_EQ(net_device_ipv4_is_enabled(active[0], &enabled), 0);
    EXPECT_EQ(enabled, NETD_DISABLED);
    fake_kernel_set_link(link(2, "lan0"));
    run_until_idle();
    ASSERT_EQ(net_device_ipv4_is_enabled(active[0], &enabled), 0);
    ASSERT_EQ(net_device_ipv4_get_address_configuration_mode(active[0], &mode), 0);
    EXPECT_EQ(enabled, NETD_ENABLED);
    EXPECT_EQ(mode, NETD_IPV4_CONFIG_DHCP);
    for (net_device_t *d = active; *d != nullptr; d++)
        net_device_free(*d);
    g_free(active);
}

} // namespace
