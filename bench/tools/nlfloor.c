// SPDX-License-Identifier: MIT
/* nlfloor: the least a waiting program can do. It joins the IPv4 address
 * group of a NETLINK_ROUTE socket, asks once for the addresses already there,
 * and exits 0 as soon as COUNT distinct links hold a non-host-scope IPv4
 * address, or 1 after TIMEOUT seconds (default 10).
 *
 *   nlfloor [COUNT [TIMEOUT]]
 *
 * No configuration, no carrier or bridge check, no main loop: a lower bound,
 * not a tool. */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nl.h"

static int request_dump(int fd)
{
    struct {
        struct nlmsghdr h;
        struct ifaddrmsg ifa;
    } req = {
        .h = {.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifaddrmsg)),
              .nlmsg_type = RTM_GETADDR,
              .nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP,
              .nlmsg_seq = 1},
        .ifa = {.ifa_family = AF_INET},
    };
    return send(fd, &req, req.h.nlmsg_len, 0) == (ssize_t)req.h.nlmsg_len ? 0 : -1;
}

int main(int argc, char **argv)
{
    int want = argc > 1 ? atoi(argv[1]) : 1;
    int timeout_s = argc > 2 ? atoi(argv[2]) : 10;
    struct seen seen = {0};

    /* Joined before the dump, so that nothing added in between is missed. */
    int fd = nl_open(1u << (RTNLGRP_IPV4_IFADDR - 1));
    if (fd < 0 || request_dump(fd) != 0) {
        perror("nlfloor");
        return 2;
    }
    int64_t deadline = mono_ns() + (int64_t)timeout_s * 1000000000;
    static char buf[1 << 16];
    while (seen.count < want) {
        int64_t left_ms = (deadline - mono_ns()) / 1000000;
        if (left_ms <= 0)
            return 1;
        struct pollfd pfd = {.fd = fd, .events = POLLIN};
        if (poll(&pfd, 1, (int)left_ms) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            /* Notifications were lost: what is there now answers for them. */
            if (errno == ENOBUFS && request_dump(fd) == 0)
                continue;
            perror("nlfloor: recv");
            return 2;
        }
        for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type != RTM_NEWADDR)
                continue;
            const struct ifaddrmsg *ifa = NLMSG_DATA(h);
            if (ifa->ifa_family == AF_INET && ifa->ifa_scope != RT_SCOPE_HOST &&
                seen_mark(&seen, ifa->ifa_index) != 0)
                return 2;
        }
    }
    return 0;
}
