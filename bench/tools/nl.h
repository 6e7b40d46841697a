// SPDX-License-Identifier: MIT
/* Raw rtnetlink and clock helpers shared by the bench's small programs. */
#ifndef BENCH_NL_H
#define BENCH_NL_H

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* CLOCK_MONOTONIC in nanoseconds: the one clock every figure is taken on. */
static inline int64_t mono_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* The links seen to hold an address, by interface index, and how many. */
struct seen {
    unsigned char *bits;
    size_t size;
    int count;
};

/* Counts the link once; 0, or -1 when out of memory. */
static inline int seen_mark(struct seen *s, unsigned ifindex)
{
    if (ifindex >= s->size) {
        size_t size = (ifindex + 1) * 2;
        unsigned char *bits = realloc(s->bits, size);
        if (bits == NULL)
            return -1;
        memset(bits + s->size, 0, size - s->size);
        s->bits = bits;
        s->size = size;
    }
    if (!s->bits[ifindex]) {
        s->bits[ifindex] = 1;
        s->count++;
    }
    return 0;
}

/* A NETLINK_ROUTE socket joined to the given multicast groups (0 for none),
 * with a receive buffer large enough for a burst of a thousand notifications.
 * Returns the descriptor or -1 with errno set. */
int nl_open(uint32_t groups);

/* Appends an attribute to a message built in a buffer of the given size. */
int nl_put_attr(struct nlmsghdr *msg, size_t size, uint16_t type, const void *data, size_t len);

#endif
