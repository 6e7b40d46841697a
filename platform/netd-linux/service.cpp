// SPDX-License-Identifier: MIT
// net_init and net_deinit; the socket source that keeps the mirror current and
// turns each change into notifications; recovery from receive-buffer overruns.
// Every dispatch does a bounded amount of work, whatever the kernel sends, so
// that the other sources of the main loop (the timeout, the signals) are
// served on time: the socket is read in slices, and a resync is a dump whose
// replies are read through the same source, one slice at a time.
#include "service.h"

#include <glib-unix.h>
#include <libmnl/libmnl.h>
#include <glib.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <utility>

#include "link_roles.h"
#include "netd/netd.h"
#include "netlink_socket.h"
#include "notifications.h"

namespace {

// Messages applied per dispatch of the socket source; a datagram is applied
// whole, so a dump's large datagrams may take a slice a little past it.
constexpr size_t READ_BUDGET = 256;
// An interrupted resync is done again after this delay, doubled up to the
// maximum while the kernel keeps changing.
constexpr guint RESYNC_RETRY_MS = 100;
constexpr guint RESYNC_RETRY_MAX_MS = 1600;
// A burst overruns the buffer again and again: one line in this time is enough.
constexpr gint64 OVERRUN_LOG_INTERVAL_US = 10 * G_USEC_PER_SEC;

bool running = false;
Mirror mirror;
std::vector<ConfigGroup> config;
// What the tracker filters active links by: a change of a link's master or
// type is a change of the set, so that a port taken out of its bridge is
// looked at again.
struct ActiveLink {
    int32_t ifindex;
    uint64_t serial;
    int32_t master;
    int32_t type;
    auto operator<=>(const ActiveLink &) const = default;
};
std::set<ActiveLink> active;
guint socket_source = 0;
guint resync_source = 0; // the timer of the next resync
guint resync_delay_ms = RESYNC_RETRY_MS;
std::unique_ptr<Dump> resync_dump; // the resync in progress
unsigned overruns = 0;
gint64 overrun_logged_at = 0;

std::set<ActiveLink> active_links(void)
{
    std::set<ActiveLink> out;
    for (const auto &[ifindex, link] : mirror.links) {
        if (service_link_is_active(link))
            out.insert({ifindex, link.serial, link.info.master, link_type(link.info)});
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
        case MirrorChange::What::IPV6_SWITCH:
            notify_ipv6_enabled_changed(change.ifindex, change.serial);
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

gboolean on_resync_timer(gpointer);

// Retried later with a longer delay, the kernel still changing.
void schedule_resync(void)
{
    if (resync_source != 0 || resync_dump != nullptr)
        return;
    resync_source = g_timeout_add(resync_delay_ms, on_resync_timer, nullptr);
    resync_delay_ms = std::min(resync_delay_ms * 2, RESYNC_RETRY_MAX_MS);
}

// After an overrun the mirror may have missed anything: read it all again,
// without waiting; the replies come through on_socket_readable.
void start_resync(void)
{
    if (resync_dump != nullptr)
        return;
    if (resync_source != 0)
        g_source_remove(resync_source);
    resync_source = 0;
    resync_dump = std::make_unique<Dump>();
    if (netlink_dump_start(resync_dump.get()) != 0) {
        resync_dump.reset();
        schedule_resync();
    }
}

gboolean on_resync_timer(gpointer)
{
    resync_source = 0;
    start_resync();
    return G_SOURCE_REMOVE;
}

// The kernel sends no link message when disable_ipv6 goes to 1, only the
// deletion of every IPv6 address of the link: a link left with no IPv6 address
// at all is asked for again, and its reply says whether IPv6 was switched off.
void note_ipv6_deletion(const nlmsghdr *nlh, std::set<int32_t> *links)
{
    if (message_kind(nlh) != MessageKind::DEL_ADDRESS)
        return;
    auto *ifa = static_cast<const ifaddrmsg *>(mnl_nlmsg_get_payload(nlh));
    if (ifa->ifa_family == AF_INET6)
        links->insert(static_cast<int32_t>(ifa->ifa_index));
}

void ask_ipv6_switch(const std::set<int32_t> &links)
{
    for (int32_t ifindex : links) {
        const LinkRecord *link = mirror_link(mirror, ifindex);
        if (link != nullptr && link->info.ipv6 == KernelIpv6::ENABLED &&
            !mirror_has_addresses(mirror, ifindex, AF_INET6))
            netlink_request_link(ifindex);
    }
}

// The dump is complete: it replaces the mirror, and what differs is notified.
// Even an interrupted dump is taken, since every record in it is the
// kernel's (what it may miss is read again shortly), while the old mirror
// may still hold what the kernel deleted during the overrun.
void finish_resync(std::vector<MirrorChange> *changes)
{
    std::unique_ptr<Dump> dump = std::move(resync_dump);
    mirror_diff(mirror, &dump->into, changes);
    mirror = std::move(dump->into);
    if (dump->consistent)
        resync_delay_ms = RESYNC_RETRY_MS;
    else
        schedule_resync();
}

void on_overrun(void)
{
    overruns++;
    gint64 now = g_get_monotonic_time();
    if (overrun_logged_at == 0 || now - overrun_logged_at >= OVERRUN_LOG_INTERVAL_US) {
        overrun_logged_at = now;
        g_info("netd: netlink receive buffer overrun, reading links and addresses again");
    }
    // A dump under way may have lost what it should have applied: another
    // follows. One already timed waits for its time, so that a storm of
    // overruns does not dump without pause.
    if (resync_dump != nullptr)
        resync_dump->consistent = false;
    else if (resync_source == 0)
        start_resync();
}

// One message from the kernel: a change of the mirror (and of the fresh one,
// while a resync is under way), or a reply of the resync.
void apply(const nlmsghdr *nlh, std::vector<MirrorChange> *changes)
{
    switch (netlink_dump_feed(resync_dump.get(), nlh)) {
    case DumpStep::NOTIFICATION:
        mirror_apply(&mirror, nlh, changes);
        if (resync_dump != nullptr)
            mirror_apply(&resync_dump->into, nlh, nullptr);
        break;
    case DumpStep::STALE:
    case DumpStep::MORE:
        break;
    case DumpStep::DONE:
        finish_resync(changes);
        break;
    case DumpStep::FAILED:
        resync_dump.reset();
        schedule_resync();
        break;
    }
}

gboolean on_socket_readable(gint, GIOCondition, gpointer)
{
    std::vector<MirrorChange> changes;
    std::set<int32_t> ipv6_emptied;
    auto on_message = [&changes, &ipv6_emptied](const nlmsghdr *nlh) {
        apply(nlh, &changes);
        note_ipv6_deletion(nlh, &ipv6_emptied);
        return true;
    };
    // Whatever ended the slice, what was read is applied; the source fires
    // again while datagrams wait.
    netlink_read(READ_BUDGET, 0, on_message, on_overrun);
    ask_ipv6_switch(ipv6_emptied);
    deliver(changes);
    return G_SOURCE_CONTINUE;
}

void stop(void)
{
    if (socket_source != 0)
        g_source_remove(socket_source);
    if (resync_source != 0)
        g_source_remove(resync_source);
    socket_source = resync_source = 0;
    resync_dump.reset();
    resync_delay_ms = RESYNC_RETRY_MS;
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
    if (!(link.info.flags & IFF_UP) || (link.info.flags & IFF_LOOPBACK) || link_is_aggregate_port(link.info))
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
    // A kernel that keeps changing interrupts every dump: what was read is
    // used, and read again from the main loop.
    DumpResult result = netlink_dump(&mirror);
    if (result == DumpResult::FAILED) {
        g_warning("netd: cannot read the kernel's links and addresses");
        netlink_close();
        mirror = Mirror{};
        config.clear();
        return -EIO;
    }
    active = active_links();
    // At the priority of the idle sources that deliver the notifications (and
    // of the tracker's evaluations), so that reading never starves them; the
    // timeout and the signals come first.
    socket_source = g_unix_fd_add_full(G_PRIORITY_DEFAULT_IDLE, netlink_fd(), G_IO_IN, on_socket_readable,
                                       nullptr, nullptr);
    overruns = 0;
    overrun_logged_at = 0;
    running = true;
    if (result == DumpResult::INCONSISTENT)
        schedule_resync();
    return 0;
}

void net_deinit(void)
{
    if (running)
        stop();
}
