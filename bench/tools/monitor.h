// SPDX-License-Identifier: MIT
/* The address monitor: a thread of its own that does nothing but wait on a
 * NETLINK_ROUTE socket joined to the IPv4 address group, so that it takes
 * each RTM_NEWADDR's time as the kernel delivers it, in parallel with the
 * measured process being woken by the same notification. */
#ifndef BENCH_MONITOR_H
#define BENCH_MONITOR_H

#include <pthread.h>
#include <stdint.h>

struct monitor {
    int fd, stop_fd;
    pthread_t thread;
    int64_t *stamps; /* CLOCK_MONOTONIC ns of each RTM_NEWADDR received */
    int count, capacity, overruns;
};

/* Joins the group; 0, or -1 with errno set. */
int monitor_open(struct monitor *m);

/* Forgets what arrived so far and starts timing what comes next. */
int monitor_start(struct monitor *m);

/* Stops the thread once it has read what the kernel had sent by now. */
void monitor_stop(struct monitor *m);

#endif
