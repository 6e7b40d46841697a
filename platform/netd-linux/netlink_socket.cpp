// SPDX-License-Identifier: MIT
// The NETLINK_ROUTE socket through libmnl; dumps read synchronously.
#include "netlink_socket.h"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

constexpr int DEFAULT_RCVBUF = 4 * 1024 * 1024;
constexpr int DUMP_REPLY_TIMEOUT_MS = 5000;

mnl_socket *sock = nullptr;
unsigned int port_id = 0;
uint32_t sequence = 0;
alignas(nlmsghdr) char buffer[NETLINK_BUFFER_SIZE];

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

int send_dump_request(uint16_t type)
{
    // The header, the family's header and one u32 attribute; a fixed size,
    // since MNL_SOCKET_BUFFER_SIZE calls sysconf.
    alignas(nlmsghdr) char request[MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(ifinfomsg)) + MNL_ATTR_HDRLEN +
                                   MNL_ALIGN(sizeof(uint32_t))];
    nlmsghdr *nlh = mnl_nlmsg_put_header(request);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = ++sequence;
    if (type == RTM_GETLINK) {
        auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
        ifi->ifi_family = AF_UNSPEC;
        mnl_attr_put_u32(nlh, IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
    } else {
        auto *ifa = static_cast<ifaddrmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
        ifa->ifa_family = AF_UNSPEC;
    }
    if (mnl_socket_sendto(sock, nlh, nlh->nlmsg_len) < 0)
        return -errno;
    return 0;
}

// Everything queued before the dump is older than the dump itself.
void discard_queued(void)
{
    bool from_kernel = false;
    while (netlink_receive(buffer, sizeof(buffer), &from_kernel) >= 0 || errno == ENOBUFS) {
    }
}

bool is_reply(const nlmsghdr *nlh)
{
    return nlh->nlmsg_pid == port_id && nlh->nlmsg_seq == sequence;
}

// Reads until the dump with the current sequence number is done.
DumpResult read_dump(Mirror *into)
{
    bool consistent = true;
    for (;;) {
        bool from_kernel = false;
        ssize_t length = netlink_receive(buffer, sizeof(buffer), &from_kernel);
        if (length < 0) {
            if (errno == ENOBUFS) {
                consistent = false;
                continue;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                return DumpResult::FAILED;
            pollfd pfd{mnl_socket_get_fd(sock), POLLIN, 0};
            if (poll(&pfd, 1, DUMP_REPLY_TIMEOUT_MS) <= 0)
                return DumpResult::FAILED;
            continue;
        }
        if (!from_kernel)
            continue;
        int remaining = static_cast<int>(length);
        for (auto *nlh = reinterpret_cast<const nlmsghdr *>(buffer); mnl_nlmsg_ok(nlh, remaining);
             nlh = mnl_nlmsg_next(nlh, &remaining)) {
            if (is_reply(nlh)) {
                if (nlh->nlmsg_flags & NLM_F_DUMP_INTR)
                    consistent = false;
                if (nlh->nlmsg_type == NLMSG_DONE)
                    return consistent ? DumpResult::OK : DumpResult::INCONSISTENT;
                if (nlh->nlmsg_type == NLMSG_ERROR) {
                    auto *err = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(nlh));
                    // Another dump still running on this socket.
                    if (err->error == -EBUSY)
                        return DumpResult::INCONSISTENT;
                    return DumpResult::FAILED;
                }
            }
            mirror_apply(into, nlh, nullptr);
        }
    }
}

} // namespace

int netlink_open(void)
{
    sock = mnl_socket_open2(NETLINK_ROUTE, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (sock == nullptr)
        return -errno;
    set_receive_buffer(mnl_socket_get_fd(sock));
    unsigned int groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (mnl_socket_bind(sock, groups, MNL_SOCKET_AUTOPID) < 0) {
        int err = -errno;
        netlink_close();
        return err;
    }
    port_id = mnl_socket_get_portid(sock);
    sequence = static_cast<uint32_t>(time(nullptr));
    return 0;
}

void netlink_close(void)
{
    if (sock != nullptr)
        mnl_socket_close(sock);
    sock = nullptr;
}

int netlink_fd(void)
{
    return sock != nullptr ? mnl_socket_get_fd(sock) : -1;
}

ssize_t netlink_receive(void *data, size_t size, bool *from_kernel)
{
    sockaddr_nl sender{};
    iovec iov{data, size};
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

DumpResult netlink_dump(Mirror *into)
{
    discard_queued();
    for (uint16_t type : {RTM_GETLINK, RTM_GETADDR}) {
        if (send_dump_request(type) != 0)
            return DumpResult::FAILED;
        DumpResult result = read_dump(into);
        if (result != DumpResult::OK)
            return result;
    }
    return DumpResult::OK;
}
