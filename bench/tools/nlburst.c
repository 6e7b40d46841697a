// SPDX-License-Identifier: MIT
/* nlburst: one sendmsg that adds or removes an IPv4 address on, or sets up or
 * down, many links at once, so that they change in one burst rather than at
 * the pace of one `ip` process per link.
 *
 *   nlburst addr-add ADDR/PLEN NAME [COUNT]
 *   nlburst addr-del ADDR/PLEN NAME [COUNT]
 *   nlburst link-up NAME [COUNT]
 *   nlburst link-down NAME [COUNT]
 *
 * With COUNT the links are NAME0 .. NAME<COUNT-1>, otherwise NAME alone.
 * addr-add prints "sent=NS", the CLOCK_MONOTONIC time at which the sendmsg
 * returned: the kernel has run every request, and sent every RTM_NEWADDR, by then.
 * Exits 0 once the kernel has acknowledged every request, 1 on the first error. */
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nl.h"

enum { MSG_SPACE = 64 };

struct request {
    int address; /* 1 for an address request, 0 for a link request */
    int add;     /* add / up when 1, delete / down when 0 */
    struct in_addr ip;
    unsigned prefix;
};

static int usage(void)
{
    fprintf(stderr, "usage: nlburst addr-add|addr-del ADDR/PLEN NAME [COUNT]\n"
                    "       nlburst link-up|link-down NAME [COUNT]\n");
    return 2;
}

static int build(const struct request *req, int ifindex, uint32_t seq, struct nlmsghdr *h)
{
    memset(h, 0, MSG_SPACE);
    h->nlmsg_seq = seq;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    if (!req->address) {
        h->nlmsg_type = RTM_NEWLINK;
        h->nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
        struct ifinfomsg *ifi = NLMSG_DATA(h);
        ifi->ifi_family = AF_UNSPEC;
        ifi->ifi_index = ifindex;
        ifi->ifi_change = IFF_UP;
        ifi->ifi_flags = req->add ? IFF_UP : 0;
        return 0;
    }
    h->nlmsg_type = req->add ? RTM_NEWADDR : RTM_DELADDR;
    if (req->add)
        h->nlmsg_flags |= NLM_F_CREATE | NLM_F_EXCL;
    h->nlmsg_len = NLMSG_LENGTH(sizeof(struct ifaddrmsg));
    struct ifaddrmsg *ifa = NLMSG_DATA(h);
    ifa->ifa_family = AF_INET;
    ifa->ifa_prefixlen = (unsigned char)req->prefix;
    ifa->ifa_index = (unsigned)ifindex;
    if (nl_put_attr(h, MSG_SPACE, IFA_LOCAL, &req->ip, sizeof req->ip) != 0 ||
        nl_put_attr(h, MSG_SPACE, IFA_ADDRESS, &req->ip, sizeof req->ip) != 0)
        return -1;
    return 0;
}

/* Reads acknowledgements until every one of the count sequence numbers has
 * been answered; returns the first error, or 0. */
static int read_acks(int fd, int count)
{
    static char buf[1 << 16];
    int answered = 0;
    int first_error = 0;
    while (answered < count) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type != NLMSG_ERROR)
                continue;
            const struct nlmsgerr *err = NLMSG_DATA(h);
            answered++;
            if (err->error != 0 && first_error == 0)
                first_error = err->error;
        }
    }
    return first_error;
}

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    struct request req = {0};
    int arg = 2;
    if (strcmp(argv[1], "addr-add") == 0 || strcmp(argv[1], "addr-del") == 0) {
        req.address = 1;
        req.add = argv[1][5] == 'a';
        char *slash = strchr(argv[2], '/');
        if (slash == NULL || argc < 4)
            return usage();
        *slash = '\0';
        req.prefix = (unsigned)atoi(slash + 1);
        if (inet_pton(AF_INET, argv[2], &req.ip) != 1 || req.prefix > 32)
            return usage();
        arg = 3;
    } else if (strcmp(argv[1], "link-up") == 0 || strcmp(argv[1], "link-down") == 0) {
        req.add = strcmp(argv[1], "link-up") == 0;
    } else {
        return usage();
    }
    const char *name = argv[arg];
    int count = argc > arg + 1 ? atoi(argv[arg + 1]) : 0;
    int links = count > 0 ? count : 1;

    char *batch = calloc((size_t)links, MSG_SPACE);
    if (batch == NULL)
        return 1;
    size_t len = 0;
    for (int i = 0; i < links; i++) {
        char ifname[IF_NAMESIZE + 8];
        if (count > 0)
            snprintf(ifname, sizeof ifname, "%s%d", name, i);
        else
            snprintf(ifname, sizeof ifname, "%s", name);
        int ifindex = (int)if_nametoindex(ifname);
        if (ifindex == 0) {
            fprintf(stderr, "nlburst: no link %s\n", ifname);
            return 1;
        }
        struct nlmsghdr *h = (struct nlmsghdr *)(batch + len);
        if (build(&req, ifindex, (uint32_t)i + 1, h) != 0)
            return 1;
        len += NLMSG_ALIGN(h->nlmsg_len);
    }

    int fd = nl_open(0);
    if (fd < 0) {
        perror("nlburst: socket");
        return 1;
    }
    /* The kernel runs every request of one send before send returns. */
    if (send(fd, batch, len, 0) != (ssize_t)len) {
        perror("nlburst: send");
        return 1;
    }
    int64_t sent = mono_ns();
    int err = read_acks(fd, links);
    if (err != 0) {
        fprintf(stderr, "nlburst: %s: %s\n", argv[1], strerror(-err));
        return 1;
    }
    if (req.address && req.add)
        printf("sent=%lld\n", (long long)sent);
    return 0;
}
