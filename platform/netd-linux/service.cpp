// SPDX-License-Identifier: MIT
// net_init and net_deinit; the socket source that keeps the mirror current and
// turns each change into notifications; recovery from receive-buffer overruns.
#include "service.h"

#include <glib-unix.h>
#include <libmnl/libmnl.h>
#include <glib.h>
#include <linux/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <set>
#include <utility>

#include "netd/netd.h"
#include "netlink_socket.h"
#include "notifications.h"

namespace {

constexpr int DUMP_ATTEMPTS = 50;
constexpr guint RESYNC_RETRY_MS = 100;
// A burst overruns the buffer again and again: one line in this time is enough.
constexpr gint64 OVERRUN_LOG_INTERVAL_US = 10 * G_USEC_PER_SEC;

bool running = false;
Mirror mirror;
std::vector<ConfigGroup> config;
std::set<std::pair<int32_t, uint64_t>> active; // ifindex and serial of every active link
guint socket_source = 0;
guint resync_source = 0;
unsigned overruns = 0;
gint64 overrun_logged_at = 0;
alignas(nlmsghdr) char buffer[NETLINK_BUFFER_SIZE];

std::set<std::pair<int32_t, uint64_t>> active_links(void)
{
    std::set<std::pair<int32_t, uint64_t>> out;
    for (const auto &[ifindex, link] : mirror.links) {
        if (service_link_is_active(link))
            out.emplace(ifindex, link.serial);
    }
    return out;
}

void deliver(const std::vector<MirrorChange> &changes)
{
    bool links_changed = false;
    for (const MirrorChange &change : changes) {
        switch (change.what) {
        case MirrorChange::What::LINK_STATE:
        case MirrorChange::What::LINK_REMOVED:
            // A deleted link is now zombified: that too is a change of the device.
            notify_device_changed(change.ifindex, change.serial);
            links_changed = true;
            break;
        case MirrorChange::What::ADDRESSES:
            notify_addresses_changed(change.family, change.ifindex, change.serial);
            break;
        case MirrorChange::What::LINK_ADDED:
        case MirrorChange::What::LINK_RENAMED:
            links_changed = true;
            break;
        }
    }
    // Addresses never change the active set; only link changes are worth
    // matching every link against the configuration again.
    if (!links_changed)
        return;
    auto now = active_links();
    if (now != active) {
        active = std::move(now);
        notify_active_devices_changed();
    }
}

bool dump_into(Mirror *fresh)
{
    for (int attempt = 0; attempt < DUMP_ATTEMPTS; attempt++) {
        *fresh = Mirror{};
        DumpResult result = netlink_dump(fresh);
        if (result == DumpResult::OK)
            return true;
        if (result == DumpResult::FAILED)
            return false;
    }
    return false;
}

gboolean on_resync_retry(gpointer);

// After an overrun the mirror may have missed anything: read it all again and
// notify what differs.
void resync(void)
{
    Mirror fresh;
    if (!dump_into(&fresh)) {
        // Still overrunning (a burst going on) or the dump failed: try again soon.
        if (resync_source == 0)
            resync_source = g_timeout_add(RESYNC_RETRY_MS, on_resync_retry, nullptr);
        return;
    }
    if (resync_source != 0)
        g_source_remove(resync_source);
    resync_source = 0;
    std::vector<MirrorChange> changes;
    mirror_diff(mirror, &fresh, &changes);
    mirror = std::move(fresh);
    deliver(changes);
}

gboolean on_resync_retry(gpointer)
{
    resync_source = 0;
    resync();
    return G_SOURCE_REMOVE;
}

gboolean on_socket_readable(gint, GIOCondition, gpointer)
{
    std::vector<MirrorChange> changes;
    bool overrun = false;
    for (;;) {
        bool from_kernel = false;
        ssize_t length = netlink_receive(buffer, sizeof(buffer), &from_kernel);
        if (length < 0) {
            if (errno == ENOBUFS) {
                overrun = true;
                break;
            }
            if (errno == EINTR)
                continue;
            break;
        }
        if (!from_kernel)
            continue;
        int remaining = static_cast<int>(length);
        for (auto *nlh = reinterpret_cast<const nlmsghdr *>(buffer); mnl_nlmsg_ok(nlh, remaining);
             nlh = mnl_nlmsg_next(nlh, &remaining))
            mirror_apply(&mirror, nlh, &changes);
    }
    deliver(changes);
    if (overrun) {
        overruns++;
        gint64 now = g_get_monotonic_time();
        if (overrun_logged_at == 0 || now - overrun_logged_at >= OVERRUN_LOG_INTERVAL_US) {
            overrun_logged_at = now;
            g_info("netd: netlink receive buffer overrun, reading links and addresses again");
        }
        resync();
    }
    return G_SOURCE_CONTINUE;
}

void stop(void)
{
    if (socket_source != 0)
        g_source_remove(socket_source);
    if (resync_source != 0)
        g_source_remove(resync_source);
    socket_source = resync_source = 0;
    notifications_clear();
    netlink_close();
    mirror = Mirror{};
    config.clear();
    active.clear();
    running = false;
}

} // namespace

bool service_running(void)
{
    return running;
}

const Mirror &service_mirror(void)
{
    return mirror;
}

const InterfaceConfig &service_config_for(const char *name)
{
    return config_for(config, name);
}

bool service_link_is_active(const LinkRecord &link)
{
    if (!(link.info.flags & IFF_UP) || (link.info.flags & IFF_LOOPBACK))
        return false;
    return !service_config_for(link.info.name.c_str()).ignore;
}

unsigned service_overrun_count(void)
{
    return overruns;
}

int net_init(void)
{
    if (running)
        return -EALREADY;

    std::string path = config_path();
    std::string error;
    if (!config_load(path, &config, &error)) {
        g_warning("netd: %s", error.c_str());
        return -EINVAL;
    }

    int err = netlink_open();
    if (err != 0) {
        g_warning("netd: cannot open the rtnetlink socket: %s", g_strerror(-err));
        config.clear();
        return err;
    }
    if (!dump_into(&mirror)) {
        g_warning("netd: cannot read the kernel's links and addresses");
        netlink_close();
        mirror = Mirror{};
        config.clear();
        return -EIO;
    }
    active = active_links();
    socket_source = g_unix_fd_add(netlink_fd(), G_IO_IN, on_socket_readable, nullptr);
    overruns = 0;
    overrun_logged_at = 0;
    running = true;
    return 0;
}

void net_deinit(void)
{
    if (running)
        stop();
}
