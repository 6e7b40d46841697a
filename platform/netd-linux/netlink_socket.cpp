// SPDX-License-Identifier: MIT
// The NETLINK_ROUTE socket through libmnl, and its one reader; dumps read
// while waiting (at the start) or message by message from the main loop
// (resyncs).
#include "netlink_socket.h"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace {

constexpr int DEFAULT_RCVBUF = 4 * 1024 * 1024;
constexpr int DUMP_REPLY_TIMEOUT_MS = 5000;
// Holds any datagram the kernel sends.
constexpr size_t BUFFER_SIZE = 65536;

mnl_socket *sock = nullptr;
// Set by a test in place of the socket; open is whichever of the two is in use.
const NetlinkTransport *chosen_transport = nullptr;
const NetlinkTransport *transport = nullptr;
unsigned int port_id = 0;
uint32_t sequence = 0;
// The one receive buffer, of netlink_read.
alignas(nlmsghdr) char buffer[BUFFER_SIZE];

void set_receive_buffer(int fd)
{
    int size = DEFAULT_RCVBUF;
    if (const char *text = getenv(RCVBUF_VARIABLE); text != nullptr && *text != '\0')
        size = atoi(text);
    // FORCE passes over rmem_max and needs CAP_NET_ADMIN; a service without it
    // gets what rmem_max allows.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

// A request: the header, the family's header and one u32 attribute; a fixed
// size, since MNL_SOCKET_BUFFER_SIZE calls sysconf.
constexpr size_t REQUEST_SIZE =
    MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(ifinfomsg)) + MNL_ATTR_HDRLEN + MNL_ALIGN(sizeof(uint32_t));

int send_request(const nlmsghdr *nlh)
{
    if (transport != nullptr)
        return transport->send(nlh);
    return mnl_socket_sendto(sock, nlh, nlh->nlmsg_len) < 0 ? -errno : 0;
}

int send_dump_request(uint16_t type, uint8_t family)
{
    alignas(nlmsghdr) char request[REQUEST_SIZE];
    nlmsghdr *nlh = mnl_nlmsg_put_header(request);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // Never 0, the sequence of single-link requests.
    if (++sequence == 0)
        ++sequence;
    nlh->nlmsg_seq = sequence;
    if (type == RTM_GETLINK) {
        auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
        ifi->ifi_family = AF_UNSPEC;
        mnl_attr_put_u32(nlh, IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
    } else {
        auto *ifa = static_cast<ifaddrmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
        ifa->ifa_family = family;
    }
    return send_request(nlh);
}

// One datagram into the buffer. Returns its length, or -1 with errno (EAGAIN
// when none is waiting, ENOBUFS when notifications were lost or the datagram
// did not fit). *from_kernel: whether its sender is the kernel.
ssize_t receive(bool *from_kernel)
{
    if (transport != nullptr)
        return transport->receive(buffer, sizeof(buffer), from_kernel);
    sockaddr_nl sender{};
    iovec iov{buffer, sizeof(buffer)};
    msghdr msg{};
    msg.msg_name = &sender;
    msg.msg_namelen = sizeof(sender);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t length = recvmsg(mnl_socket_get_fd(sock), &msg, 0);
    if (length < 0)
        return -1;
    if (msg.msg_flags & MSG_TRUNC) {
        // Part of a datagram is as good as lost.
        errno = ENOBUFS;
        return -1;
    }
    *from_kernel = msg.msg_namelen == sizeof(sender) && sender.nl_family == AF_NETLINK && sender.nl_pid == 0;
    return length;
}

// Everything queued before the dump is older than the dump itself.
void discard_queued(void)
{
    const ReadHandler drop{[](const nlmsghdr *, void *) { return true; }, [](void *) {}, nullptr};
    netlink_read(SIZE_MAX, 0, drop);
}

} // namespace

int netlink_dump_start(Dump *dump)
{
    dump->type = RTM_GETLINK;
    dump->family = AF_UNSPEC;
    return send_dump_request(RTM_GETLINK, AF_UNSPEC);
}

DumpStep netlink_dump_feed(Dump *dump, const nlmsghdr *nlh)
{
    // Notifications carry the port id of the process whose request caused
    // them. Besides dumps this service asks only for single links, with
    // sequence 0: their replies are read like notifications.
    if (nlh->nlmsg_pid != port_id || nlh->nlmsg_seq == 0)
        return DumpStep::NOTIFICATION;
    if (dump == nullptr || dump->type == 0 || nlh->nlmsg_seq != sequence)
        return DumpStep::STALE;
    if (nlh->nlmsg_flags & NLM_F_DUMP_INTR)
        dump->consistent = false;
    if (nlh->nlmsg_type != NLMSG_ERROR)
        dump->answering = true;
    switch (nlh->nlmsg_type) {
    case NLMSG_DONE:
        if (dump->type == RTM_GETADDR && dump->family == AF_INET6) {
            dump->type = 0;
            return DumpStep::DONE;
        }
        // The links are in (an interrupted link dump still gives the
        // addresses their links), then the IPv4 addresses, then the IPv6
        // ones. One family at a time: the kernel serves a dump of every
        // family at once under RTNL, which boot's other services hold, and
        // one family's without it. A kernel without IPv6 answers the AF_INET6
        // request with every family's addresses, the IPv4 ones again.
        dump->family = dump->type == RTM_GETLINK ? AF_INET : AF_INET6;
        dump->type = RTM_GETADDR;
        return send_dump_request(RTM_GETADDR, dump->family) == 0 ? DumpStep::MORE : DumpStep::FAILED;
    case NLMSG_ERROR:
        // The kernel started the dump but found the receive buffer full: it
        // goes on as the buffer drains, with notifications lost meanwhile.
        if (static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(nlh))->error == -ENOBUFS) {
            dump->consistent = false;
            return DumpStep::MORE;
        }
        dump->type = 0;
        return DumpStep::FAILED;
    default:
        mirror_apply(&dump->into, nlh, nullptr);
        return DumpStep::MORE;
    }
}

void netlink_dump_take_notification(Dump *dump, const nlmsghdr *nlh)
{
    if (dump != nullptr && dump->answering)
        mirror_apply(&dump->into, nlh, nullptr);
}

namespace {

// Reads until the dump is done, waiting for the kernel.
struct DumpRead {
    Dump *dump;
    DumpResult result;
};

bool on_dump_message(const nlmsghdr *nlh, void *data)
{
    auto *read = static_cast<DumpRead *>(data);
    switch (netlink_dump_feed(read->dump, nlh)) {
    case DumpStep::NOTIFICATION:
        netlink_dump_take_notification(read->dump, nlh);
        return true;
    case DumpStep::STALE:
    case DumpStep::MORE:
        return true;
    case DumpStep::DONE:
        read->result = read->dump->consistent ? DumpResult::OK : DumpResult::INCONSISTENT;
        return false;
    case DumpStep::FAILED:
        return false;
    }
    return true;
}

DumpResult read_dump(Dump *dump)
{
    DumpRead read{dump, DumpResult::FAILED};
    const ReadHandler handler{
        on_dump_message, [](void *data) { static_cast<DumpRead *>(data)->dump->consistent = false; }, &read};
    if (netlink_read(SIZE_MAX, DUMP_REPLY_TIMEOUT_MS, handler) != ReadEnd::STOPPED)
        return DumpResult::FAILED;
    return read.result;
}

} // namespace

int netlink_open(void)
{
    sequence = static_cast<uint32_t>(time(nullptr));
    if (chosen_transport != nullptr) {
        transport = chosen_transport;
        port_id = transport->port_id;
        return 0;
    }
    sock = mnl_socket_open2(NETLINK_ROUTE, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (sock == nullptr)
        return -errno;
    set_receive_buffer(mnl_socket_get_fd(sock));
    // The IPv6 link-info group carries the AF_INET6 link message sent when
    // disable_ipv6 goes to 0.
    unsigned int groups = RTMGRP_LINK | RTMGRP_IPV6_IFINFO | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (mnl_socket_bind(sock, groups, MNL_SOCKET_AUTOPID) < 0) {
        int err = -errno;
        netlink_close();
        return err;
    }
    port_id = mnl_socket_get_portid(sock);
    return 0;
}

void netlink_close(void)
{
    if (sock != nullptr)
        mnl_socket_close(sock);
    sock = nullptr;
    transport = nullptr;
}

int netlink_fd(void)
{
    if (transport != nullptr)
        return transport->fd;
    return sock != nullptr ? mnl_socket_get_fd(sock) : -1;
}

int netlink_set_group(unsigned group, bool join)
{
    if (transport != nullptr)
        return transport->set_group(group, join);
    if (sock == nullptr)
        return -ENOTCONN;
    int option = join ? NETLINK_ADD_MEMBERSHIP : NETLINK_DROP_MEMBERSHIP;
    return mnl_socket_setsockopt(sock, option, &group, sizeof(group)) < 0 ? -errno : 0;
}

void netlink_use_transport(const NetlinkTransport *chosen)
{
    chosen_transport = chosen;
}

ReadEnd netlink_read(size_t budget, int wait_ms, const ReadHandler &handler)
{
    size_t handed = 0;
    while (handed < budget) {
        bool from_kernel = false;
        ssize_t length = receive(&from_kernel);
        if (length < 0) {
            if (errno == ENOBUFS) {
                handler.on_overrun(handler.data);
                continue;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                return ReadEnd::FAILED;
            if (wait_ms == 0)
                return ReadEnd::DRAINED;
            pollfd pfd{netlink_fd(), POLLIN, 0};
            int ready = poll(&pfd, 1, wait_ms);
            if (ready < 0)
                return ReadEnd::FAILED;
            if (ready == 0)
                return ReadEnd::DRAINED;
            continue;
        }
        if (!from_kernel)
            continue;
        auto remaining = static_cast<size_t>(length);
        for (auto *nlh = reinterpret_cast<const nlmsghdr *>(buffer); message_fits(nlh, remaining);
             nlh = message_next(nlh, &remaining)) {
            handed++;
            if (!handler.on_message(nlh, handler.data))
                return ReadEnd::STOPPED;
        }
    }
    return ReadEnd::BUDGET;
}

void netlink_request_link(int32_t ifindex)
{
    alignas(nlmsghdr) char request[REQUEST_SIZE];
    nlmsghdr *nlh = mnl_nlmsg_put_header(request);
    nlh->nlmsg_type = RTM_GETLINK;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    // Sequence 0, never a dump's: the reply is read like a notification.
    nlh->nlmsg_seq = 0;
    auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = ifindex;
    mnl_attr_put_u32(nlh, IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
    // Nothing to do when it cannot be sent: the link keeps its last state.
    send_request(nlh);
}

DumpResult netlink_dump(Mirror *into)
{
    discard_queued();
    Dump dump;
    if (netlink_dump_start(&dump) != 0)
        return DumpResult::FAILED;
    DumpResult result = read_dump(&dump);
    *into = std::move(dump.into);
    return result;
}
