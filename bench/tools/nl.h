// SPDX-License-Identifier: MIT
/* Raw rtnetlink and clock helpers shared by the bench's small programs. */
#ifndef BENCH_NL_H
#define BENCH_NL_H

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stdint.h>
#include <time.h>

/* CLOCK_MONOTONIC in nanoseconds: the one clock every figure is taken on. */
static inline int64_t mono_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* A NETLINK_ROUTE socket joined to the given multicast groups (0 for none),
 * with a receive buffer large enough for a burst of a thousand notifications.
 * Returns the descriptor or -1 with errno set. */
int nl_open(uint32_t groups);

/* Appends an attribute to a message built in a buffer of the given size. */
int nl_put_attr(struct nlmsghdr *msg, size_t size, uint16_t type, const void *data, size_t len);

#endif
