// SPDX-License-Identifier: MIT
/* spawn: runs one program inside the bench's namespaces and times it.
 *
 *   spawn [-n NETNS] [-m MNTNS] [-e NAME=VALUE]... [-o FILE] [-t TRIGGER
 *         [-c COUNT]] [-a MS] [-s MS] [-w PID]... [-T SEC] -- PROGRAM [ARG]...
 *
 * -n, -m   namespace files to enter (/run/netns/NAME, /proc/PID/ns/mnt) before
 *          anything else, so that entering them is not part of the figure
 * -e       a variable put into the program's environment (not the trigger's)
 *          before the exec is stamped, so that no `env` runs inside the figure
 * -o       the program's standard output and error (default /dev/null)
 * -t       once the program has settled, run `/bin/sh -c TRIGGER`, which makes
 *          COUNT IPv4 addresses appear (default 1), and time the kernel's
 *          RTM_NEWADDR for them
 * -a, -s   settled: at least -a ms after exec (default 0), and no CPU time
 *          used by the program and the -w processes for -s ms (default 30)
 * -T       kill the program after SEC seconds (default 30)
 *
 * Prints one line of key=value pairs, times in CLOCK_MONOTONIC nanoseconds:
 * pid (the program's), exec (taken in the child just before execve), exit
 * (when the pidfd says the process has ended), status, trigger (just before
 * it was started), naddr (the RTM_NEWADDR the monitor saw), addr_first and
 * addr (when it saw the first and the COUNT-th), sent (a "sent=" line of the
 * trigger: nlburst's moment after its sendmsg returned), notice (the COUNT-th
 * address's notification: addr, or sent when that is earlier), and the rusage
 * of the process: maxrss (KiB), utime, stime (us), nvcsw, nivcsw.
 *
 * Exits 0 when the program ran to its end after the COUNT-th notification,
 * 3 when it ended before the trigger, 4 when it had to be killed, 5 when the
 * monitor saw fewer than COUNT addresses, 6 when the program ended before the
 * COUNT-th notification, 1 on a failure of spawn or of the trigger. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "monitor.h"
#include "nl.h"

enum { MAX_WATCHED = 8, MAX_ENV = 8 };

struct options {
    const char *netns, *mntns, *output, *trigger;
    int count, min_wait_ms, quiet_ms, timeout_s;
    pid_t watched[MAX_WATCHED];
    int n_watched;
    char *env[MAX_ENV + 1]; /* NULL-terminated */
    int n_env;
    char **argv;
};

static void die(const char *what)
{
    fprintf(stderr, "spawn: %s: %s\n", what, strerror(errno));
    exit(1);
}

static void enter(const char *path, int type)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, type) != 0)
        die(path);
    close(fd);
}

static int parse(int argc, char **argv, struct options *o)
{
    *o = (struct options){.count = 1, .quiet_ms = 30, .timeout_s = 30};
    int c;
    while ((c = getopt(argc, argv, "+n:m:e:o:t:c:a:s:w:T:")) != -1) {
        switch (c) {
        case 'n':
            o->netns = optarg;
            break;
        case 'm':
            o->mntns = optarg;
            break;
        case 'e':
            if (o->n_env == MAX_ENV || strchr(optarg, '=') == NULL)
                return -1;
            o->env[o->n_env++] = optarg;
            break;
        case 'o':
            o->output = optarg;
            break;
        case 't':
            o->trigger = optarg;
            break;
        case 'c':
            o->count = atoi(optarg);
            break;
        case 'a':
            o->min_wait_ms = atoi(optarg);
            break;
        case 's':
            o->quiet_ms = atoi(optarg);
            break;
        case 'T':
            o->timeout_s = atoi(optarg);
            break;
        case 'w':
            if (o->n_watched == MAX_WATCHED)
                return -1;
            o->watched[o->n_watched++] = atoi(optarg);
            break;
        default:
            return -1;
        }
    }
    if (optind >= argc)
        return -1;
    o->argv = argv + optind;
    return 0;
}

/* CPU time used so far by every thread of a process, in ns; -1 once it is gone. */
static int64_t runtime_ns(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR *dir = opendir(path);
    if (dir == NULL)
        return -1;
    int64_t total = 0;
    struct dirent *d;
    while ((d = readdir(dir)) != NULL) {
        if (d->d_name[0] == '.')
            continue;
        char file[320];
        snprintf(file, sizeof file, "/proc/%d/task/%s/schedstat", pid, d->d_name);
        FILE *f = fopen(file, "r");
        long long ns = 0;
        if (f != NULL) {
            if (fscanf(f, "%lld", &ns) != 1)
                ns = 0;
            fclose(f);
        }
        total += ns;
    }
    closedir(dir);
    return total;
}

static int64_t watched_runtime(pid_t child, const struct options *o)
{
    int64_t total = runtime_ns(child);
    for (int i = 0; i < o->n_watched; i++)
        total += runtime_ns(o->watched[i]);
    return total;
}

/* Waits until the program is settled; 0 then, -1 if it ended first. */
static int settle(pid_t child, int pidfd, int64_t started, const struct options *o)
{
    int64_t last = watched_runtime(child, o);
    int64_t quiet_since = mono_ns();
    for (;;) {
        struct pollfd pfd = {.fd = pidfd, .events = POLLIN};
        if (poll(&pfd, 1, 2) > 0)
            return -1;
        int64_t now = mono_ns();
        int64_t used = watched_runtime(child, o);
        if (used != last) {
            last = used;
            quiet_since = now;
        }
        if (now - started >= (int64_t)o->min_wait_ms * 1000000 &&
            now - quiet_since >= (int64_t)o->quiet_ms * 1000000)
            return 0;
    }
}

/* Forks and execs argv with its output in the file, or (the trigger) in the
 * pipe out_fd, its errors joining spawn's own, and the variables of env
 * (NULL-terminated, or NULL) added to its environment. */
static pid_t start(char **argv, char **env, const char *output, int out_fd, int64_t *exec_at)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (output == NULL) {
        if (dup2(out_fd, 1) < 0)
            _exit(126);
    } else {
        int fd = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
            _exit(126);
    }
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0)
        dup2(in, 0);
    signal(SIGPIPE, SIG_DFL);
    for (; env != NULL && *env != NULL; env++) {
        if (putenv(*env) != 0)
            _exit(126);
    }
    if (exec_at != NULL)
        *exec_at = mono_ns();
    execvp(argv[0], argv);
    _exit(127);
}

/* The last "sent=NS" line that the trigger printed, or 0. */
static int64_t read_sent(int fd)
{
    char buf[4096];
    size_t len = 0;
    ssize_t n;
    while (len < sizeof buf - 1 && (n = read(fd, buf + len, sizeof buf - 1 - len)) > 0)
        len += (size_t)n;
    buf[len] = '\0';
    int64_t sent = 0;
    for (char *at = strstr(buf, "sent="); at != NULL; at = strstr(at + 1, "sent="))
        sent = strtoll(at + 5, NULL, 10);
    return sent;
}

int main(int argc, char **argv)
{
    struct options o;
    if (parse(argc, argv, &o) != 0) {
        fprintf(
            stderr,
            "usage: spawn [-n NETNS] [-m MNTNS] [-e NAME=VALUE]... [-o FILE] [-t TRIGGER [-c COUNT]] [-a MS] "
            "[-s MS] [-w PID]... [-T SEC] -- PROGRAM [ARG]...\n");
        return 1;
    }
    if (o.netns != NULL)
        enter(o.netns, CLONE_NEWNET);
    if (o.mntns != NULL)
        enter(o.mntns, CLONE_NEWNS);

    struct monitor m = {.fd = -1};
    if (o.trigger != NULL && monitor_open(&m) != 0)
        die("monitor socket");

    int64_t *exec_at = mmap(NULL, sizeof *exec_at, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (exec_at == MAP_FAILED)
        die("mmap");
    *exec_at = 0;
    int64_t forked = mono_ns();
    pid_t child = start(o.argv, o.env, o.output != NULL ? o.output : "/dev/null", -1, exec_at);
    if (child < 0)
        die("fork");
    int pidfd = (int)syscall(SYS_pidfd_open, child, 0);
    if (pidfd < 0)
        die("pidfd_open");

    int early = 0;
    int64_t trigger_at = 0;
    pid_t trigger = -1;
    int trigger_out[2] = {-1, -1};
    if (o.trigger != NULL) {
        early = settle(child, pidfd, forked, &o) != 0;
        if (!early) {
            if (monitor_start(&m) != 0)
                die("monitor thread");
            if (pipe2(trigger_out, O_CLOEXEC) != 0)
                die("pipe");
            trigger_at = mono_ns();
            char *sh[] = {"/bin/sh", "-c", (char *)o.trigger, NULL};
            trigger = start(sh, NULL, NULL, trigger_out[1], NULL);
            close(trigger_out[1]);
        }
    }

    int64_t deadline = mono_ns() + (int64_t)o.timeout_s * 1000000000;
    int64_t exit_at = 0;
    int killed = 0;
    while (exit_at == 0) {
        struct pollfd pfd = {.fd = pidfd, .events = POLLIN};
        int64_t left_ms = (deadline - mono_ns()) / 1000000;
        if (left_ms <= 0 && !killed) {
            kill(child, SIGKILL);
            killed = 1;
            left_ms = 1000;
        }
        int n = poll(&pfd, 1, left_ms > 0 ? (int)left_ms : 0);
        int64_t now = mono_ns();
        if (n < 0 && errno != EINTR)
            die("poll");
        if (n > 0)
            exit_at = now;
    }

    if (trigger_at != 0)
        monitor_stop(&m);
    int status = 0;
    struct rusage ru;
    if (wait4(child, &status, 0, &ru) != child)
        die("wait4");
    int trigger_status = 0;
    int64_t sent = 0;
    if (trigger > 0) {
        if (waitpid(trigger, &trigger_status, 0) == trigger && trigger_status != 0)
            fprintf(stderr, "spawn: trigger exited with %d\n", WEXITSTATUS(trigger_status));
        sent = read_sent(trigger_out[0]);
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    /* The kernel has sent every notification of a request by the time the
     * sendmsg that carried it returns, so sent bounds them all; the monitor's
     * stamp may come later, after its own thread has woken up. */
    int64_t addr_first = m.count > 0 ? m.stamps[0] : 0;
    int64_t addr = m.count >= o.count ? m.stamps[o.count - 1] : 0;
    int64_t notice = sent != 0 && sent < addr ? sent : addr;
    if (m.overruns != 0)
        fprintf(stderr, "spawn: the monitor lost notifications %d times\n", m.overruns);

    printf("pid=%d exec=%lld exit=%lld status=%d trigger=%lld naddr=%d addr_first=%lld addr=%lld sent=%lld "
           "notice=%lld maxrss=%ld utime=%ld stime=%ld nvcsw=%ld nivcsw=%ld\n",
           (int)child, (long long)*exec_at, (long long)exit_at, code, (long long)trigger_at, m.count,
           (long long)addr_first, (long long)addr, (long long)sent, (long long)notice, ru.ru_maxrss,
           ru.ru_utime.tv_sec * 1000000L + ru.ru_utime.tv_usec,
           ru.ru_stime.tv_sec * 1000000L + ru.ru_stime.tv_usec, ru.ru_nvcsw, ru.ru_nivcsw);
    if (killed)
        return 4;
    if (early)
        return 3;
    if (trigger_status != 0)
        return 1;
    if (trigger > 0 && m.count < o.count)
        return 5;
    if (trigger > 0 && exit_at < notice)
        return 6;
    return 0;
}
