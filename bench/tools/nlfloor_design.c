// SPDX-License-Identifier: MIT
/* nlfloor_design: the least a waiter built the way wait-online is designed
 * can do. On the default GLib main loop: the three termination signals
 * (g_unix_signal_add, which starts GLib's worker thread) and a 10 s
 * g_timeout_add_seconds; the configuration file read with GKeyFile (the one
 * NETD_INTERFACES_CONF names, else /etc/netd/interfaces.conf; a group per
 * link name pattern, the first that matches wins, `ignore=true` leaves the
 * link out); one libmnl socket joined to the groups the Linux service joins
 * (links, IPv6 link info, IPv4 and IPv6 addresses), a dump of the links and
 * then of the addresses. It exits 0 as soon as COUNT links that are up, not
 * loopback and not ignored have carrier and a usable address (IPv4 of other
 * than host scope, IPv6 neither tentative nor DAD-failed), 1 after TIMEOUT
 * seconds (default 10) or on a signal, 2 when the socket or the file fails.
 * It counts a link's address messages rather than keeping the addresses, which
 * is exact for what the bench does (addresses added once, or dumped once).
 *
 *   nlfloor_design [-u] [COUNT [TIMEOUT]]
 *
 * The address dump asks for each family in turn (AF_INET, then AF_INET6),
 * as the Linux service does; -u asks for every family at once (AF_UNSPEC),
 * which the kernel serves under RTNL. Linked as wait-online is: libglib-2.0
 * and libmnl shared, -z now. Beside it, the difference is what wait-online's
 * own structure costs: its tracker, the service's mirror and handles, the
 * readiness checks against the whole configuration. */
#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/if.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

struct link {
    unsigned flags;
    int ignored;
    int addresses; /* usable addresses the link holds */
    int ready;
};

struct waiter {
    struct mnl_socket *nl;
    unsigned port;
    GMainLoop *loop;
    GKeyFile *config;
    gchar **groups;
    GHashTable *links; /* ifindex → struct link */
    int unspec;        /* one AF_UNSPEC address dump instead of one per family */
    int dumping;       /* the family of the dump in progress: -1 links, 0 none */
    int want, ready;
    int status;
};

static int request_dump(struct waiter *w, int type, int family)
{
    char buf[256];
    struct nlmsghdr *h = mnl_nlmsg_put_header(buf);
    h->nlmsg_type = (uint16_t)type;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    h->nlmsg_seq = (uint32_t)type;
    if (type == RTM_GETLINK) {
        struct ifinfomsg *ifi = mnl_nlmsg_put_extra_header(h, sizeof *ifi);
        ifi->ifi_family = AF_UNSPEC;
        mnl_attr_put_u32(h, IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
        w->dumping = -1;
    } else {
        struct ifaddrmsg *ifa = mnl_nlmsg_put_extra_header(h, sizeof *ifa);
        ifa->ifa_family = (unsigned char)family;
        w->dumping = family;
    }
    return mnl_socket_sendto(w->nl, h, h->nlmsg_len) == (ssize_t)h->nlmsg_len ? 0 : -1;
}

static void finish(struct waiter *w, int status)
{
    w->status = status;
    g_main_loop_quit(w->loop);
}

/* Whether the configuration leaves the link out: the first group whose
 * pattern matches its name decides. */
static int ignored(struct waiter *w, const char *name)
{
    for (gchar **g = w->groups; g != NULL && *g != NULL; g++) {
        if (g_pattern_match_simple(*g, name))
            return g_key_file_get_boolean(w->config, *g, "ignore", NULL);
    }
    return 0;
}

static struct link *link_of(struct waiter *w, unsigned ifindex)
{
    struct link *l = g_hash_table_lookup(w->links, GUINT_TO_POINTER(ifindex));
    if (l == NULL) {
        l = g_new0(struct link, 1);
        g_hash_table_insert(w->links, GUINT_TO_POINTER(ifindex), l);
    }
    return l;
}

static void update(struct waiter *w, struct link *l)
{
    int ready = !l->ignored && (l->flags & (IFF_UP | IFF_LOWER_UP)) == (IFF_UP | IFF_LOWER_UP) &&
                !(l->flags & IFF_LOOPBACK) && l->addresses > 0;
    w->ready += ready - l->ready;
    l->ready = ready;
}

static int on_link_attr(const struct nlattr *attr, void *data)
{
    if (mnl_attr_get_type(attr) == IFLA_IFNAME && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) == 0)
        *(const char **)data = mnl_attr_get_str(attr);
    return MNL_CB_OK;
}

static void on_link(struct waiter *w, const struct nlmsghdr *h)
{
    const struct ifinfomsg *ifi = mnl_nlmsg_get_payload(h);
    if (ifi->ifi_family != AF_UNSPEC)
        return;
    unsigned ifindex = (unsigned)ifi->ifi_index;
    if (h->nlmsg_type == RTM_DELLINK) {
        struct link *l = g_hash_table_lookup(w->links, GUINT_TO_POINTER(ifindex));
        if (l != NULL) {
            w->ready -= l->ready;
            g_hash_table_remove(w->links, GUINT_TO_POINTER(ifindex));
        }
        return;
    }
    const char *name = NULL;
    mnl_attr_parse(h, sizeof *ifi, on_link_attr, &name);
    struct link *l = link_of(w, ifindex);
    l->flags = ifi->ifi_flags;
    if (name != NULL)
        l->ignored = ignored(w, name);
    update(w, l);
}

static int on_address_attr(const struct nlattr *attr, void *data)
{
    if (mnl_attr_get_type(attr) == IFA_FLAGS && mnl_attr_validate(attr, MNL_TYPE_U32) == 0)
        *(uint32_t *)data = mnl_attr_get_u32(attr);
    return MNL_CB_OK;
}

static void on_address(struct waiter *w, const struct nlmsghdr *h)
{
    const struct ifaddrmsg *ifa = mnl_nlmsg_get_payload(h);
    uint32_t flags = ifa->ifa_flags;
    mnl_attr_parse(h, sizeof *ifa, on_address_attr, &flags);
    int usable = ifa->ifa_family == AF_INET    ? ifa->ifa_scope != RT_SCOPE_HOST
                 : ifa->ifa_family == AF_INET6 ? !(flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED))
                                               : 0;
    if (!usable)
        return;
    struct link *l = link_of(w, ifa->ifa_index);
    l->addresses += h->nlmsg_type == RTM_NEWADDR ? 1 : -1;
    if (l->addresses < 0)
        l->addresses = 0;
    update(w, l);
}

static int on_message(const struct nlmsghdr *h, void *data)
{
    struct waiter *w = data;
    if (h->nlmsg_type == NLMSG_DONE && h->nlmsg_pid == w->port) {
        /* The links are in: then every address, one family at a time. */
        if (w->dumping == -1)
            return request_dump(w, RTM_GETADDR, w->unspec ? AF_UNSPEC : AF_INET) == 0 ? MNL_CB_OK
                                                                                      : MNL_CB_ERROR;
        if (w->dumping == AF_INET && !w->unspec)
            return request_dump(w, RTM_GETADDR, AF_INET6) == 0 ? MNL_CB_OK : MNL_CB_ERROR;
        w->dumping = 0;
        return MNL_CB_OK;
    }
    if (h->nlmsg_type == NLMSG_ERROR) {
        const struct nlmsgerr *err = mnl_nlmsg_get_payload(h);
        errno = -err->error;
        return MNL_CB_ERROR;
    }
    if ((h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK) &&
        mnl_nlmsg_get_payload_len(h) >= sizeof(struct ifinfomsg))
        on_link(w, h);
    /* A kernel without IPv6 answers the AF_INET6 request with every family's
     * addresses: the IPv4 ones of that reply are already counted. */
    else if ((h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) &&
             mnl_nlmsg_get_payload_len(h) >= sizeof(struct ifaddrmsg) &&
             !(h->nlmsg_pid == w->port && w->dumping == AF_INET6 &&
               ((const struct ifaddrmsg *)mnl_nlmsg_get_payload(h))->ifa_family != AF_INET6))
        on_address(w, h);
    return MNL_CB_OK;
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
        perror("nlfloor_design: recv");
        finish(w, 2);
        return G_SOURCE_REMOVE;
    }
    /* Every message, NLMSG_DONE and NLMSG_ERROR included (mnl_cb_run would
     * keep those to itself). */
    int left = (int)n;
    for (const struct nlmsghdr *h = (const struct nlmsghdr *)buf; mnl_nlmsg_ok(h, left);
         h = mnl_nlmsg_next(h, &left)) {
        if (on_message(h, w) == MNL_CB_ERROR) {
            perror("nlfloor_design: netlink");
            finish(w, 2);
            return G_SOURCE_REMOVE;
        }
    }
    if (w->ready >= w->want) {
        finish(w, 0);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

static gboolean on_end(gpointer data)
{
    finish(data, 1);
    return G_SOURCE_REMOVE;
}

static int load_config(struct waiter *w)
{
    const char *path = getenv("NETD_INTERFACES_CONF");
    if (path == NULL || *path == '\0')
        path = "/etc/netd/interfaces.conf";
    w->config = g_key_file_new();
    g_autoptr(GError) error = NULL;
    if (!g_key_file_load_from_file(w->config, path, G_KEY_FILE_NONE, &error) &&
        !g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
        fprintf(stderr, "nlfloor_design: %s: %s\n", path, error->message);
        return -1;
    }
    w->groups = g_key_file_get_groups(w->config, NULL);
    return 0;
}

int main(int argc, char **argv)
{
    struct waiter w = {.status = 1, .want = 1};
    int arg = 1;
    if (arg < argc && strcmp(argv[arg], "-u") == 0) {
        w.unspec = 1;
        arg++;
    }
    if (arg < argc)
        w.want = atoi(argv[arg++]);
    int timeout_s = arg < argc ? atoi(argv[arg]) : 10;

    if (load_config(&w) != 0)
        return 2;
    w.links = g_hash_table_new_full(g_direct_hash, g_direct_equal, NULL, g_free);
    w.nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (w.nl == NULL) {
        perror("nlfloor_design: socket");
        return 2;
    }
    int fd = mnl_socket_get_fd(w.nl);
    int size = 4 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    unsigned groups = RTMGRP_LINK | RTMGRP_IPV6_IFINFO | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (mnl_socket_bind(w.nl, groups, MNL_SOCKET_AUTOPID) != 0 ||
        request_dump(&w, RTM_GETLINK, AF_UNSPEC) != 0) {
        perror("nlfloor_design");
        return 2;
    }
    w.port = mnl_socket_get_portid(w.nl);

    w.loop = g_main_loop_new(NULL, FALSE);
    g_unix_signal_add(SIGTERM, on_end, &w);
    g_unix_signal_add(SIGINT, on_end, &w);
    g_unix_signal_add(SIGHUP, on_end, &w);
    g_unix_fd_add(fd, G_IO_IN, on_readable, &w);
    g_timeout_add_seconds((guint)timeout_s, on_end, &w);
    g_main_loop_run(w.loop);

    g_main_loop_unref(w.loop);
    mnl_socket_close(w.nl);
    g_hash_table_destroy(w.links);
    g_strfreev(w.groups);
    g_key_file_free(w.config);
    return w.status;
}
