// SPDX-License-Identifier: MIT
// The receive path: the socket source that keeps the mirror current and has
// each change notified, and the recovery from receive-buffer overruns.
// Every dispatch does a bounded amount of work, whatever the kernel sends, so
// that the other sources of the main loop (the timeout, the signals) are
// served on time: the socket is read in slices, and a resync is a dump whose
// replies are read through the same source, one slice at a time.
#include "receive.h"

#include <glib-unix.h>
#include <libmnl/libmnl.h>
#include <glib.h>
#include <linux/if_addr.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "netlink_socket.h"
#include "service.h"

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

guint socket_source = 0;
guint resync_source = 0; // the timer of the next resync
guint resync_delay_ms = RESYNC_RETRY_MS;
std::unique_ptr<Dump> resync_dump; // the resync in progress
unsigned overruns = 0;
gint64 overrun_logged_at = 0;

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
        const LinkRecord *link = mirror_link(service_mirror(), ifindex);
        if (link != nullptr && link->info.ipv6 == KernelIpv6::ENABLED &&
            !mirror_has_addresses(service_mirror(), ifindex, AF_INET6))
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
    Mirror &mirror = service_mirror_to_change();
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
        mirror_apply(&service_mirror_to_change(), nlh, changes);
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

// What one slice of the socket's messages changed.
struct Slice {
    std::vector<MirrorChange> changes;
    std::set<int32_t> ipv6_emptied;
};

bool on_slice_message(const nlmsghdr *nlh, void *data)
{
    auto *slice = static_cast<Slice *>(data);
    apply(nlh, &slice->changes);
    note_ipv6_deletion(nlh, &slice->ipv6_emptied);
    return true;
}

gboolean on_socket_readable(gint, GIOCondition, gpointer)
{
    Slice slice;
    const ReadHandler handler{on_slice_message, [](void *) { on_overrun(); }, &slice};
    // Whatever ended the slice, what was read is applied; the source fires
    // again while datagrams wait.
    netlink_read(READ_BUDGET, 0, handler);
    ask_ipv6_switch(slice.ipv6_emptied);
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
    resync_dump.reset();
    resync_delay_ms = RESYNC_RETRY_MS;
}

unsigned receive_overrun_count(void)
{
    return overruns;
}
