// SPDX-License-Identifier: MIT
// The receive path: the socket source that keeps the mirror current and has
// each change notified, and the recovery from receive-buffer overruns.
// Every dispatch does a bounded amount of work, whatever the kernel sends, so
// that the other sources of the main loop (the timeout, the signals) are
// served on time: the socket is read in slices, and a resync is a dump whose
// replies are read through the same source, one slice at a time.
#include "receive.h"

#include <glib-unix.h>
#include <glib.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "netd/netd_values.h"
#include "netlink_socket.h"
#include "notifications.h"
#include "service.h"

namespace {

// Messages applied per dispatch of the socket source; a datagram is applied
// whole, so a dump's large datagrams may take a slice a little past it.
constexpr size_t READ_BUDGET = 256;
// A burst overruns the buffer again and again: one line in this time is enough.
constexpr gint64 OVERRUN_LOG_INTERVAL_US = 10 * G_USEC_PER_SEC;
constexpr ReceiveDelays DEFAULT_DELAYS{100, 1600, 1000};

ReceiveDelays delays = DEFAULT_DELAYS;
guint socket_source = 0;
guint resync_source = 0; // the timer of the next resync
guint resync_delay_ms = DEFAULT_DELAYS.resync_retry_ms;
std::unique_ptr<Dump> resync_dump; // the resync in progress
guint reply_source = 0;            // the deadline of its replies
bool replied = false;              // a reply came since the deadline was last looked at
unsigned overruns = 0;
gint64 overrun_logged_at = 0;

// The links whose IPv6 switch only a route change tells (below), and whether
// the IPv6 route group is joined for them.
std::set<int32_t> route_watched;
bool route_group_joined = false;
bool mirror_replaced = false; // by a resync, in the slice being read

gboolean on_resync_timer(gpointer);
gboolean on_reply_deadline(gpointer);

// Retried later with a longer delay, the kernel still changing.
void schedule_resync(void)
{
    if (resync_source != 0 || resync_dump != nullptr)
        return;
    resync_source = g_timeout_add(resync_delay_ms, on_resync_timer, nullptr);
    resync_delay_ms = std::min(resync_delay_ms * 2, delays.resync_retry_max_ms);
}

void drop_resync(void)
{
    resync_dump.reset();
    if (reply_source != 0)
        g_source_remove(reply_source);
    reply_source = 0;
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
        return;
    }
    // At the priority of the socket's source, so that a deadline of 0 (in
    // tests) still lets the replies be read in between.
    replied = false;
    reply_source = g_timeout_add_full(G_PRIORITY_DEFAULT_IDLE, delays.reply_timeout_ms, on_reply_deadline,
                                      nullptr, nullptr);
}

gboolean on_resync_timer(gpointer)
{
    resync_source = 0;
    start_resync();
    return G_SOURCE_REMOVE;
}

// Nothing bounds a dump but its replies: one that the kernel stopped
// answering, or never answered, would stop every later resync for good while
// the mirror missed what the overrun lost. Without a reply for a whole
// period, it is dropped and asked again; its late replies are stale.
gboolean on_reply_deadline(gpointer)
{
    if (replied) {
        replied = false;
        return G_SOURCE_CONTINUE;
    }
    reply_source = 0;
    resync_dump.reset();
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

// A link with no IPv6 address at all (addr_gen_mode none, as NetworkManager
// sets it) loses none when IPv6 is switched off: the kernel tells it only by
// deleting the link's IPv6 multicast route. For a link with carrier whose
// IPv6 switch someone waits for, the IPv6 route group is joined, and a route
// change of the link asks for the link again. Joined only while such a link
// exists, since it carries every IPv6 route change of the machine.
bool route_watch_wanted(int32_t ifindex)
{
    const LinkRecord *link = mirror_link(service_mirror(), ifindex);
    return link != nullptr && link->info.ipv6 == KernelIpv6::ENABLED && (link->info.flags & IFF_LOWER_UP) &&
           !mirror_has_addresses(service_mirror(), ifindex, AF_INET6) &&
           subscription_exists(SubscriptionKind::IPV6_CONFIG, NETD_IPV6_EVENT_ENABLED, ifindex, link->serial);
}

void rewatch(const std::set<int32_t> &links)
{
    std::vector<int32_t> added;
    for (int32_t ifindex : links) {
        if (!route_watch_wanted(ifindex))
            route_watched.erase(ifindex);
        else if (route_watched.insert(ifindex).second)
            added.push_back(ifindex);
    }
    bool wanted = !route_watched.empty();
    if (wanted != route_group_joined && netlink_set_group(RTNLGRP_IPV6_ROUTE, wanted) == 0)
        route_group_joined = wanted;
    // A switch turned off before the link was watched went unseen: asked
    // once it is, the group joined first.
    if (route_group_joined) {
        for (int32_t ifindex : added)
            netlink_request_link(ifindex);
    }
}

void note_route(const nlmsghdr *nlh, std::set<int32_t> *links)
{
    int32_t ifindex = 0;
    if (parse_route_link(nlh, &ifindex) && route_watched.contains(ifindex))
        links->insert(ifindex);
}

void ask_ipv6_switch(const std::set<int32_t> &emptied, const std::set<int32_t> &routed)
{
    for (int32_t ifindex : emptied) {
        const LinkRecord *link = mirror_link(service_mirror(), ifindex);
        if (link != nullptr && link->info.ipv6 == KernelIpv6::ENABLED &&
            !mirror_has_addresses(service_mirror(), ifindex, AF_INET6))
            netlink_request_link(ifindex);
    }
    for (int32_t ifindex : routed) {
        if (!emptied.contains(ifindex))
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
    drop_resync();
    Mirror &mirror = service_mirror_to_change();
    mirror_diff(mirror, &dump->into, changes);
    mirror = std::move(dump->into);
    mirror_replaced = true;
    if (dump->consistent)
        resync_delay_ms = delays.resync_retry_ms;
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
        mirror_apply(&service_mirror_to_change(), nlh, changes);
        netlink_dump_take_notification(resync_dump.get(), nlh);
        break;
    case DumpStep::STALE:
        break;
    case DumpStep::MORE:
        replied = true;
        break;
    case DumpStep::DONE:
        finish_resync(changes);
        break;
    case DumpStep::FAILED:
        drop_resync();
        schedule_resync();
        break;
    }
}

// What one slice of the socket's messages changed.
struct Slice {
    std::vector<MirrorChange> changes;
    std::set<int32_t> ipv6_emptied;
    std::set<int32_t> routed;
    // Links with an IPv6 address added or removed, usable or not (which
    // changes tell nothing of), or whose link message came.
    std::set<int32_t> touched;
};

void note_touched(const nlmsghdr *nlh, std::set<int32_t> *links)
{
    switch (message_kind(nlh)) {
    case MessageKind::NEW_ADDRESS:
    case MessageKind::DEL_ADDRESS:
        if (auto *ifa = static_cast<const ifaddrmsg *>(mnl_nlmsg_get_payload(nlh));
            ifa->ifa_family == AF_INET6)
            links->insert(static_cast<int32_t>(ifa->ifa_index));
        break;
    case MessageKind::NEW_LINK:
    case MessageKind::DEL_LINK:
    case MessageKind::IPV6_LINK:
        links->insert(static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(nlh))->ifi_index);
        break;
    case MessageKind::IPV6_ROUTE:
    case MessageKind::OTHER:
        break;
    }
}

bool on_slice_message(const nlmsghdr *nlh, void *data)
{
    auto *slice = static_cast<Slice *>(data);
    apply(nlh, &slice->changes);
    note_ipv6_deletion(nlh, &slice->ipv6_emptied);
    note_route(nlh, &slice->routed);
    note_touched(nlh, &slice->touched);
    return true;
}

gboolean on_socket_readable(gint, GIOCondition, gpointer)
{
    Slice slice;
    const ReadHandler handler{on_slice_message, [](void *) { on_overrun(); }, &slice};
    // Whatever ended the slice, what was read is applied; the source fires
    // again while datagrams wait.
    netlink_read(READ_BUDGET, 0, handler);
    ask_ipv6_switch(slice.ipv6_emptied, slice.routed);
    // A link watched, or one that may be now: its addresses, switch or
    // carrier changed, or a resync replaced the mirror.
    std::set<int32_t> &touched = slice.touched;
    touched.insert(route_watched.begin(), route_watched.end());
    if (mirror_replaced) {
        for (const auto &[ifindex, link] : service_mirror().links)
            touched.insert(ifindex);
        mirror_replaced = false;
    }
    for (const MirrorChange &change : slice.changes)
        touched.insert(change.ifindex);
    if (!touched.empty())
        rewatch(touched);
    service_notify(slice.changes);
    return G_SOURCE_CONTINUE;
}

} // namespace

void receive_start(bool resync)
{
    // At the priority of the idle sources that deliver the notifications (and
    // of the tracker's evaluations), so that reading never starves them; the
    // timeout and the signals come first.
    socket_source = g_unix_fd_add_full(G_PRIORITY_DEFAULT_IDLE, netlink_fd(), G_IO_IN, on_socket_readable,
                                       nullptr, nullptr);
    overruns = 0;
    overrun_logged_at = 0;
    resync_delay_ms = delays.resync_retry_ms;
    if (resync)
        schedule_resync();
}

void receive_stop(void)
{
    if (socket_source != 0)
        g_source_remove(socket_source);
    if (resync_source != 0)
        g_source_remove(resync_source);
    socket_source = resync_source = 0;
    drop_resync();
    route_watched.clear();
    route_group_joined = false;
}

void receive_ipv6_watch_changed(int32_t ifindex)
{
    std::set<int32_t> links = route_watched;
    if (ifindex != 0)
        links.insert(ifindex);
    rewatch(links);
}

unsigned receive_overrun_count(void)
{
    return overruns;
}

bool receive_route_group_joined(void)
{
    return route_group_joined;
}

void receive_set_delays(const ReceiveDelays *set)
{
    delays = set != nullptr ? *set : DEFAULT_DELAYS;
}
