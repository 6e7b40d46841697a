// SPDX-License-Identifier: MIT
/* nldump: how long the kernel takes to answer the dumps a waiter makes at its
 * start, each dump timed from its request to its NLMSG_DONE, RUNS times:
 *
 *   nldump RUNS
 *
 * link: RTM_GETLINK, AF_UNSPEC (the kernel's link dump); unspec: RTM_GETADDR,
 * AF_UNSPEC (every family at once, rtnl_dump_all); family: RTM_GETADDR for
 * AF_INET and then AF_INET6, timed together. The three take turns, each
 * first in one round of three, 1 ms apart. Prints one line per dump, "NAME
 * p50=US p90=US p99=US max=US" in microseconds. Exits 1 when a dump fails. */
#include <errno.h>
#include <linux/if_link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nl.h"

enum { LINK, UNSPEC, FAMILY, DUMPS };
static const char *const NAMES[DUMPS] = {"link", "unspec", "family"};

static int fd;
static uint32_t sequence;

/* One dump, its replies read and dropped: 0, or -1 with errno. */
static int dump(uint16_t type, unsigned char family)
{
    struct {
        struct nlmsghdr h;
        union {
            struct ifinfomsg ifi;
            struct ifaddrmsg ifa;
        };
        char attrs[16];
    } req = {.h = {.nlmsg_type = type, .nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP, .nlmsg_seq = ++sequence}};
    if (type == RTM_GETLINK) {
        req.h.nlmsg_len = NLMSG_LENGTH(sizeof req.ifi);
        req.ifi.ifi_family = family;
        uint32_t mask = RTEXT_FILTER_SKIP_STATS;
        if (nl_put_attr(&req.h, sizeof req, IFLA_EXT_MASK, &mask, sizeof mask) != 0)
            return -1;
    } else {
        req.h.nlmsg_len = NLMSG_LENGTH(sizeof req.ifa);
        req.ifa.ifa_family = family;
    }
    if (send(fd, &req, req.h.nlmsg_len, 0) != (ssize_t)req.h.nlmsg_len)
        return -1;
    static char buf[1 << 16];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_seq != sequence)
                continue;
            if (h->nlmsg_type == NLMSG_DONE)
                return 0;
            if (h->nlmsg_type == NLMSG_ERROR) {
                errno = -((const struct nlmsgerr *)NLMSG_DATA(h))->error;
                return -1;
            }
        }
    }
}

static int compare(const void *a, const void *b)
{
    int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv)
{
    int runs = argc == 2 ? atoi(argv[1]) : 0;
    if (runs < 1) {
        fprintf(stderr, "usage: nldump RUNS\n");
        return 2;
    }
    fd = nl_open(0);
    int64_t *took[DUMPS];
    for (int d = 0; d < DUMPS; d++)
        took[d] = calloc((size_t)runs, sizeof(int64_t));
    if (fd < 0 || took[LINK] == NULL || took[UNSPEC] == NULL || took[FAMILY] == NULL) {
        perror("nldump");
        return 1;
    }
    for (int i = 0; i < runs; i++) {
        /* Each in turn first, and apart, so that none always follows another. */
        for (int k = 0; k < DUMPS; k++) {
            int d = (i + k) % DUMPS;
            int64_t t0 = mono_ns();
            int failed = d == LINK     ? dump(RTM_GETLINK, AF_UNSPEC)
                         : d == UNSPEC ? dump(RTM_GETADDR, AF_UNSPEC)
                                       : dump(RTM_GETADDR, AF_INET) || dump(RTM_GETADDR, AF_INET6);
            took[d][i] = mono_ns() - t0;
            if (failed) {
                perror("nldump: dump");
                return 1;
            }
            usleep(1000);
        }
    }
    for (int d = 0; d < DUMPS; d++) {
        int64_t *t = took[d];
        qsort(t, (size_t)runs, sizeof *t, compare);
        printf("%s p50=%.1f p90=%.1f p99=%.1f max=%.1f\n", NAMES[d], (double)t[runs / 2] / 1e3,
               (double)t[runs * 9 / 10] / 1e3, (double)t[runs * 99 / 100] / 1e3, (double)t[runs - 1] / 1e3);
        free(t);
    }
    return 0;
}
