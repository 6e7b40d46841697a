// SPDX-License-Identifier: MIT
// The Linux service against the fake kernel: the line that says a link which
// becomes active matches no group of the configuration.
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <linux/if.h>

#include <string>
#include <vector>

#include "fake_kernel.h"
#include "netd/netd.h"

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

} // namespace
