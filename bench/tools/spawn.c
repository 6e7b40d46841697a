/* spawn: runs one program inside the bench's namespaces and times it.
 *
 *   spawn [-n NETNS] [-m MNTNS] [-o FILE] [-t TRIGGER] [-a MS] [-s MS]
 *         [-w PID]... [-T SEC] -- PROGRAM [ARG]...
 *
 * -n, -m   namespace files to enter (/run/netns/NAME, /proc/PID/ns/mnt) before
 *          anything else, so that entering them is not part of the figure
 * -o       the program's standard output and error (default /dev/null)
 * -t       once the program has settled, run `/bin/sh -c TRIGGER` and time
 *          every IPv4 RTM_NEWADDR that the kernel sends after it
 * -a, -s   settled: at least -a ms after exec (default 0), and no CPU time
 *          used by the program and the -w processes for -s ms (default 30)
 * -T       kill the program after SEC seconds (default 30)
 *
 * Prints one line of key=value pairs, times in CLOCK_MONOTONIC nanoseconds:
 * exec (taken in the child just before execve), exit (when the pidfd says the
 * process has ended), status, trigger, addr_first, addr_last, naddr (the
 * RTM_NEWADDR seen after the trigger and before the exit; late: after it),
 * and the rusage of the process: maxrss (KiB), utime, stime (us), nvcsw, nivcsw.
 * Exits 0 when the program ran to its end, 3 when it ended before the
 * trigger, 4 when it had to be killed, 1 on a failure of spawn itself. */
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

enum { MAX_WATCHED = 8 };

struct options {
    const char *netns, *mntns, *output, *trigger;
    int min_wait_ms, quiet_ms, timeout_s;
    pid_t watched[MAX_WATCHED];
    int n_watched;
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
    *o = (struct options){.quiet_ms = 30, .timeout_s = 30};
    int c;
    while ((c = getopt(argc, argv, "+n:m:o:t:a:s:w:T:")) != -1) {
        switch (c) {
        case 'n': o->netns = optarg; break;
        case 'm': o->mntns = optarg; break;
        case 'o': o->output = optarg; break;
        case 't': o->trigger = optarg; break;
        case 'a': o->min_wait_ms = atoi(optarg); break;
        case 's': o->quiet_ms = atoi(optarg); break;
        case 'T': o->timeout_s = atoi(optarg); break;
        case 'w':
            if (o->n_watched == MAX_WATCHED)
                return -1;
            o->watched[o->n_watched++] = atoi(optarg);
            break;
        default: return -1;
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

static pid_t start(char **argv, const char *output, int64_t *exec_at)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (output == NULL) {
        /* The trigger: its messages join spawn's own on standard error. */
        if (dup2(2, 1) < 0)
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
    if (exec_at != NULL)
        *exec_at = mono_ns();
    execvp(argv[0], argv);
    _exit(127);
}

int main(int argc, char **argv)
{
    struct options o;
    if (parse(argc, argv, &o) != 0) {
        fprintf(stderr, "usage: spawn [-n NETNS] [-m MNTNS] [-o FILE] [-t TRIGGER] [-a MS] [-s MS] "
                        "[-w PID]... [-T SEC] -- PROGRAM [ARG]...\n");
        return 1;
    }
    if (o.netns != NULL)
        enter(o.netns, CLONE_NEWNET);
    if (o.mntns != NULL)
        enter(o.mntns, CLONE_NEWNS);

    struct monitor m;
    if (o.trigger != NULL && monitor_open(&m) != 0)
        die("monitor socket");

    int64_t *exec_at = mmap(NULL, sizeof *exec_at, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (exec_at == MAP_FAILED)
        die("mmap");
    *exec_at = 0;
    int64_t forked = mono_ns();
    pid_t child = start(o.argv, o.output != NULL ? o.output : "/dev/null", exec_at);
    if (child < 0)
        die("fork");
    int pidfd = (int)syscall(SYS_pidfd_open, child, 0);
    if (pidfd < 0)
        die("pidfd_open");

    int early = 0;
    int64_t trigger_at = 0;
    pid_t trigger = -1;
    if (o.trigger != NULL) {
        early = settle(child, pidfd, forked, &o) != 0;
        if (!early) {
            if (monitor_start(&m) != 0)
                die("monitor thread");
            trigger_at = mono_ns();
            char *sh[] = {"/bin/sh", "-c", (char *)o.trigger, NULL};
            trigger = start(sh, NULL, NULL);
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

    /* The addresses that count are those the monitor had seen by the exit. */
    int64_t addr_first = 0, addr_last = 0;
    int naddr = 0, late = 0;
    if (trigger_at != 0) {
        monitor_stop(&m);
        for (int i = 0; i < m.count; i++) {
            if (m.stamps[i] > exit_at) {
                late++;
                continue;
            }
            if (naddr++ == 0)
                addr_first = m.stamps[i];
            addr_last = m.stamps[i];
        }
        if (m.overruns != 0)
            fprintf(stderr, "spawn: the monitor lost notifications %d times\n", m.overruns);
    }

    int status = 0;
    struct rusage ru;
    if (wait4(child, &status, 0, &ru) != child)
        die("wait4");
    int trigger_status = 0;
    if (trigger > 0 && waitpid(trigger, &trigger_status, 0) == trigger && trigger_status != 0)
        fprintf(stderr, "spawn: trigger exited with %d\n", WEXITSTATUS(trigger_status));
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    printf("exec=%lld exit=%lld status=%d trigger=%lld addr_first=%lld addr_last=%lld naddr=%d "
           "late=%d maxrss=%ld utime=%ld stime=%ld nvcsw=%ld nivcsw=%ld\n",
           (long long)*exec_at, (long long)exit_at, code, (long long)trigger_at, (long long)addr_first,
           (long long)addr_last, naddr, late, ru.ru_maxrss, ru.ru_utime.tv_sec * 1000000L + ru.ru_utime.tv_usec,
           ru.ru_stime.tv_sec * 1000000L + ru.ru_stime.tv_usec, ru.ru_nvcsw, ru.ru_nivcsw);
    if (killed)
        return 4;
    if (early)
        return 3;
    return trigger_status != 0 ? 1 : 0;
}
