// SPDX-License-Identifier: MIT
/* nlfloor_glib: nlfloor's wait on the libraries wait-online is built on. The
 * same NETLINK_ROUTE socket, opened and read with libmnl and watched from a
 * GMainLoop on the default context, with a g_timeout_add_seconds timeout as
 * wait-online has. It exits 0 as soon as COUNT distinct links hold a
 * non-host-scope IPv4 address, 1 after TIMEOUT seconds (default 10), 2 when
 * the socket fails.
 *
 *   nlfloor_glib [COUNT [TIMEOUT]]
 *
 * Linked dynamically against libglib-2.0 and libmnl, with immediate binding,
 * as wait-online is: beside nlfloor it shows what loading the libraries and
 * starting the main loop cost, beside wait-online what the tool adds. */
#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <glib-unix.h>
#include <glib.h>

#include "nl.h"

struct waiter {
    struct mnl_socket *nl;
    GMainLoop *loop;
    struct seen seen;
    int want;
    int status;
};

static int request_dump(struct waiter *w)
{
    char buf[MNL_SOCKET_BUFFER_SIZE];
    struct nlmsghdr *h = mnl_nlmsg_put_header(buf);
    h->nlmsg_type = RTM_GETADDR;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    h->nlmsg_seq = 1;
    struct ifaddrmsg *ifa = mnl_nlmsg_put_extra_header(h, sizeof *ifa);
    ifa->ifa_family = AF_INET;
    return mnl_socket_sendto(w->nl, h, h->nlmsg_len) == (ssize_t)h->nlmsg_len ? 0 : -1;
}

static void finish(struct waiter *w, int status)
{
    w->status = status;
    g_main_loop_quit(w->loop);
}

static int on_message(const struct nlmsghdr *h, void *data)
{
    struct waiter *w = data;
    if (h->nlmsg_type != RTM_NEWADDR || mnl_nlmsg_get_payload_len(h) < sizeof(struct ifaddrmsg))
        return MNL_CB_OK;
    const struct ifaddrmsg *ifa = mnl_nlmsg_get_payload(h);
    if (ifa->ifa_family != AF_INET || ifa->ifa_scope == RT_SCOPE_HOST)
        return MNL_CB_OK;
    if (seen_mark(&w->seen, ifa->ifa_index) != 0)
        return MNL_CB_ERROR;
    return w->seen.count >= w->want ? MNL_CB_STOP : MNL_CB_OK;
}

static gboolean on_readable(gint fd, GIOCondition condition, gpointer data)
{
    (void)fd;
    (void)condition;
    struct waiter *w = data;
    static char buf[1 << 16];
    ssize_t n = mnl_socket_recvfrom(w->nl, buf, sizeof buf);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN)
            return G_SOURCE_CONTINUE;
        /* Notifications were lost: what is there now answers for them. */
        if (errno == ENOBUFS && request_dump(w) == 0)
            return G_SOURCE_CONTINUE;
        perror("nlfloor_glib: recv");
        finish(w, 2);
        return G_SOURCE_REMOVE;
    }
    /* Sequence and port 0: the dump's replies and the group's
     * notifications alike. NLMSG_DONE ends a dump with MNL_CB_STOP. */
    if (mnl_cb_run(buf, (size_t)n, 0, 0, on_message, w) == MNL_CB_ERROR) {
        perror("nlfloor_glib: netlink");
        finish(w, 2);
        return G_SOURCE_REMOVE;
    }
    if (w->seen.count >= w->want) {
        finish(w, 0);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

static gboolean on_timeout(gpointer data)
{
    finish(data, 1);
    return G_SOURCE_REMOVE;
}

int main(int argc, char **argv)
{
    struct waiter w = {.want = argc > 1 ? atoi(argv[1]) : 1, .status = 1};
    int timeout_s = argc > 2 ? atoi(argv[2]) : 10;

    w.nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (w.nl == NULL) {
        perror("nlfloor_glib: socket");
        return 2;
    }
    /* A thousand RTM_NEWADDR in one burst overflow the default buffer. */
    int fd = mnl_socket_get_fd(w.nl);
    int size = 8 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    /* Joined before the dump, so that nothing added in between is missed. */
    if (mnl_socket_bind(w.nl, 1u << (RTNLGRP_IPV4_IFADDR - 1), MNL_SOCKET_AUTOPID) != 0 ||
        request_dump(&w) != 0) {
        perror("nlfloor_glib");
        return 2;
    }
    if (w.want <= 0)
        return 0;
    w.loop = g_main_loop_new(NULL, FALSE);
    g_unix_fd_add(fd, G_IO_IN, on_readable, &w);
    g_timeout_add_seconds((guint)timeout_s, on_timeout, &w);
    g_main_loop_run(w.loop);
    return w.status;
}
