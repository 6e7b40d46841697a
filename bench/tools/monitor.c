// SPDX-License-Identifier: MIT
/* The address monitor's thread: poll, receive, stamp. */
#include "monitor.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nl.h"

int monitor_open(struct monitor *m)
{
    *m = (struct monitor){.fd = -1, .stop_fd = -1};
    // Groups are numbered from 1 but the bind mask starts at bit 0, so group 5 becomes 1 << 4 =
    // 0x10.
    m->fd = nl_open(1u << (RTNLGRP_IPV4_IFADDR - 1));
    m->stop_fd = eventfd(0, EFD_CLOEXEC);
    return m->fd >= 0 && m->stop_fd >= 0 ? 0 : -1;
}

static void stamp(struct monitor *m, int64_t at)
{
    if (m->count == m->capacity) {
        int capacity = m->capacity ? m->capacity * 2 : 4096;
        int64_t *stamps = realloc(m->stamps, (size_t)capacity * sizeof *stamps);
        // A failed realloc leaves the old array valid and still held by m, so only this stamp is
        // lost.
        if (stamps == NULL)
            return;
        m->stamps = stamps;
        m->capacity = capacity;
    }
    m->stamps[m->count++] = at;
}

/* Reads everything queued; each message gets the time its recv returned: a
 * moment by which it had surely arrived, a few microseconds after it did. */
static void receive(struct monitor *m, int keep)
{
    static char buf[1 << 16];
    for (;;) {
        ssize_t n = recv(m->fd, buf, sizeof buf, MSG_DONTWAIT);
        int64_t at = mono_ns();
        if (n < 0) {
            // The kernel dropped messages for want of buffer space, but the socket stays usable,
            // so reading goes on. One overrun may stand for many lost messages.
            if (errno == ENOBUFS) {
                m->overruns++;
                continue;
            }
            return;
        }
        if (!keep)
            continue;
        for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == RTM_NEWADDR)
                stamp(m, at);
        }
    }
}

static void *run(void *arg)
{
    struct monitor *m = arg;
    for (;;) {
        struct pollfd pfd[2] = {{.fd = m->fd, .events = POLLIN}, {.fd = m->stop_fd, .events = POLLIN}};
        if (poll(pfd, 2, -1) < 0 && errno != EINTR)
            return NULL;
        if (pfd[0].revents & POLLIN)
            receive(m, 1);
        // Drains once more, since messages may have queued after the receive above. stop_fd is
        // never read, so it stays readable until this check sees it.
        if (pfd[1].revents & POLLIN) {
            receive(m, 1);
            return NULL;
        }
    }
}

int monitor_start(struct monitor *m)
{
    // Runs before the thread exists, so the static buffer in receive has one user at a time.
    receive(m, 0);
    return pthread_create(&m->thread, NULL, run, m) == 0 ? 0 : -1;
}

void monitor_stop(struct monitor *m)
{
    uint64_t one = 1;
    // Joins only after a full write, since a thread that was not woken could block the join
    // forever.
    if (write(m->stop_fd, &one, sizeof one) == sizeof one)
        pthread_join(m->thread, NULL);
}
