// SPDX-License-Identifier: MIT
/* nlchurn: keeps the kernel's RTNL lock busy, as the services that set up
 * links at boot do: in each of THREADS threads (default 1), in a loop, it
 * creates an ifb link NAME<thread> and deletes it again, each request waited
 * for, until SECONDS have passed or it is stopped (SIGTERM, SIGINT).
 *
 *   nlchurn NAME SECONDS [THREADS]
 *
 * Run it in a network namespace of its own: the links come and go there, but
 * the lock is the kernel's one. Once every thread has made and deleted its
 * first link it prints "started" (flushed), and at the end "cycles=N
 * seconds=S" for the links made. A stopped thread finishes its cycle, so no
 * link is left behind. Exits 0 at the end, 1 on an error. */
#include <errno.h>
#include <linux/if.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nl.h"

enum { MSG_SPACE = 128 };

static atomic_int stopping;

/* Sends one request and waits for its acknowledgement: 0 or -errno. */
static int request(int fd, struct nlmsghdr *h)
{
    char buf[4096];
    if (send(fd, h, h->nlmsg_len, 0) != (ssize_t)h->nlmsg_len)
        return -errno;
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        for (struct nlmsghdr *r = (struct nlmsghdr *)buf; NLMSG_OK(r, (size_t)n); r = NLMSG_NEXT(r, n)) {
            if (r->nlmsg_type == NLMSG_ERROR && r->nlmsg_seq == h->nlmsg_seq)
                return ((const struct nlmsgerr *)NLMSG_DATA(r))->error;
        }
    }
}

/* RTM_NEWLINK of an ifb link NAME, or RTM_DELLINK of it. */
static int build(struct nlmsghdr *h, int create, const char *name, uint32_t seq)
{
    memset(h, 0, MSG_SPACE);
    h->nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
    h->nlmsg_type = create ? RTM_NEWLINK : RTM_DELLINK;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (create ? NLM_F_CREATE | NLM_F_EXCL : 0);
    h->nlmsg_seq = seq;
    ((struct ifinfomsg *)NLMSG_DATA(h))->ifi_family = AF_UNSPEC;
    if (nl_put_attr(h, MSG_SPACE, IFLA_IFNAME, name, strlen(name) + 1) != 0)
        return -1;
    if (!create)
        return 0;
    /* IFLA_LINKINFO holding IFLA_INFO_KIND "ifb". */
    struct {
        struct rtattr rta;
        char kind[4];
    } info = {{RTA_LENGTH(4), IFLA_INFO_KIND}, "ifb"};
    return nl_put_attr(h, MSG_SPACE, IFLA_LINKINFO, &info, sizeof info);
}

struct worker {
    pthread_t thread;
    char name[IFNAMSIZ];
    long cycles;
    int error;
};

static atomic_int unstarted;

static void *churn(void *arg)
{
    struct worker *w = arg;
    int fd = nl_open(0);
    if (fd < 0) {
        w->error = errno;
        atomic_fetch_sub(&unstarted, 1);
        return NULL;
    }
    static _Thread_local char add[MSG_SPACE], del[MSG_SPACE];
    for (uint32_t seq = 1; !atomic_load(&stopping); seq += 2) {
        int err;
        if (build((struct nlmsghdr *)add, 1, w->name, seq) != 0 ||
            build((struct nlmsghdr *)del, 0, w->name, seq + 1) != 0) {
            w->error = EINVAL;
            break;
        }
        if ((err = request(fd, (struct nlmsghdr *)add)) != 0 ||
            (err = request(fd, (struct nlmsghdr *)del)) != 0) {
            w->error = -err;
            break;
        }
        if (w->cycles++ == 0)
            atomic_fetch_sub(&unstarted, 1);
    }
    if (w->cycles == 0 && w->error != 0)
        atomic_fetch_sub(&unstarted, 1);
    close(fd);
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: nlchurn NAME SECONDS [THREADS]\n");
        return 2;
    }
    double seconds = atof(argv[2]);
    int threads = argc == 4 ? atoi(argv[3]) : 1;
    if (threads < 1 || threads > 64 || strlen(argv[1]) + 3 > IFNAMSIZ - 1) {
        fprintf(stderr, "nlchurn: 1 to 64 threads, a name of at most %d bytes\n", IFNAMSIZ - 4);
        return 2;
    }
    /* The signals are taken by the main thread alone, with sigtimedwait. */
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, NULL);

    int64_t started_at = mono_ns();
    int64_t deadline = started_at + (int64_t)(seconds * 1e9);
    struct worker *workers = calloc((size_t)threads, sizeof *workers);
    if (workers == NULL)
        return 1;
    atomic_store(&unstarted, threads);
    for (int i = 0; i < threads; i++) {
        snprintf(workers[i].name, sizeof workers[i].name, "%s%d", argv[1], i);
        if (pthread_create(&workers[i].thread, NULL, churn, &workers[i]) != 0) {
            perror("nlchurn: thread");
            return 1;
        }
    }
    int announced = 0;
    for (int64_t now = mono_ns(); now < deadline; now = mono_ns()) {
        if (!announced && atomic_load(&unstarted) == 0) {
            printf("started\n");
            fflush(stdout);
            announced = 1;
        }
        /* Every 2 ms until all have started, then until the deadline. */
        int64_t wait = announced ? deadline - now : 2000000;
        struct timespec ts = {wait / 1000000000, wait % 1000000000};
        if (sigtimedwait(&stop, NULL, &ts) > 0)
            break;
    }
    atomic_store(&stopping, 1);
    long cycles = 0;
    int status = 0;
    for (int i = 0; i < threads; i++) {
        pthread_join(workers[i].thread, NULL);
        cycles += workers[i].cycles;
        if (workers[i].error != 0) {
            fprintf(stderr, "nlchurn: %s: %s\n", workers[i].name, strerror(workers[i].error));
            status = 1;
        }
    }
    printf("cycles=%ld seconds=%.3f\n", cycles, (double)(mono_ns() - started_at) / 1e9);
    free(workers);
    return status;
}
