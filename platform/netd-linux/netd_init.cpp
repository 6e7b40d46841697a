// SPDX-License-Identifier: MIT
// net_init and net_deinit: the configuration read and checked, the socket
// opened and dumped into the mirror, the receive path started, connman's
// records read; and all of it dropped again.
#include <glib.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "connman_records.h"
#include "netd/netd.h"
#include "netlink_socket.h"
#include "notifications.h"
#include "receive.h"
#include "service.h"

int net_init(void)
{
    if (service_running())
        return -EALREADY;

    std::string path = config_path();
    std::vector<ConfigGroup> config;
    std::string error;
    if (!config_load(path, &config, &error)) {
        g_warning("netd: %s", error.c_str());
        return -EINVAL;
    }

    int err = netlink_open();
    if (err != 0) {
        g_warning("netd: cannot open the rtnetlink socket: %s", g_strerror(-err));
        return err;
    }
    // A kernel that keeps changing interrupts every dump: what was read is
    // used, and read again from the main loop.
    Mirror mirror;
    DumpResult result = netlink_dump(&mirror);
    if (result == DumpResult::FAILED) {
        g_warning("netd: cannot read the kernel's links and addresses");
        netlink_close();
        return -EIO;
    }
    service_start(path, std::move(config), std::move(mirror));
    receive_start(result == DumpResult::INCONSISTENT);
    connman_records_start();
    return 0;
}

void net_deinit(void)
{
    if (!service_running())
        return;
    connman_records_stop();
    receive_stop();
    notifications_clear();
    netlink_close();
    service_stop();
}
