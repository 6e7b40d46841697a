// SPDX-License-Identifier: MIT
// The bounded line writer behind vexo_log_stdout.
//
// Standard output is a file description that others share (the parent
// shell's terminal, the journal's stream socket), so its O_NONBLOCK flag is
// never touched. Sockets are written with MSG_DONTWAIT, which is per call.
// Pipes and terminals are reopened through /proc as a description of our own
// that can be non-blocking, and put in the place of fd, so that the process
// holds no more descriptors than before. Where that fails, poll() says when a write of at
// most PIPE_BUF bytes goes through at once. Regular files are written as
// they are: they do not stall the way a reader does.
//
// The last lines matter most (the verdict, the count of what was dropped),
// and a reader that stalls until after the exit gets only what is already in
// its pipe or socket: lines are written only while room for the last ones
// stays free (output_room.cpp), the lines dropped last are held back, and at
// exit they go into that room after the count of those before them.
#include "line_writer.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <string>

#include "output_room.h"

namespace {

// The count line at its longest, with a journal prefix: what the room kept
// for exit must hold besides the lines held back.
constexpr size_t COUNT_LINE_MAX = 96;
constexpr size_t HELD_BYTES = EXIT_RESERVE_BYTES - COUNT_LINE_MAX;

G_LOCK_DEFINE_STATIC(writer);

int out_fd = -1;
bool out_is_socket = false;
// A blocking descriptor is written only after poll() has said so, and then
// only as much as a pipe takes at once.
bool out_needs_poll = false;
std::string count_prefix;

std::string owed;     // the rest of a line cut short, written before anything else
unsigned dropped = 0; // lines dropped since the count was last written
// The last of them, up to HELD_BYTES, for exit: those are written themselves.
std::deque<std::string> held;
size_t held_bytes = 0;
bool stalled = false; // the last line was not taken: no waiting until the output takes data again
bool failed = false;  // the last write failed for good (the reader is gone, the output broke)
int64_t wait_budget_us = LINE_WAIT_US;
int64_t budget_at_us = 0;

// Puts a private non-blocking description of the pipe or terminal behind fd
// in fd's place; false when it cannot.
bool reopen_non_blocking(int fd, const struct stat &st)
{
    char path[32];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0)
        return false;
    struct stat reopened;
    bool same = fstat(own, &reopened) == 0 && reopened.st_dev == st.st_dev && reopened.st_ino == st.st_ino;
    bool placed = same && dup2(own, fd) == fd;
    close(own);
    return placed;
}

// Waits until out_fd takes data or the deadline passes; adds the time spent to *waited.
bool wait_writable(int64_t deadline, int64_t *waited)
{
    for (;;) {
        int64_t now = g_get_monotonic_time();
        int64_t left = std::max<int64_t>(0, deadline - now);
        struct timespec timeout = {static_cast<time_t>(left / G_USEC_PER_SEC),
                                   static_cast<long>(left % G_USEC_PER_SEC) * 1000};
        struct pollfd p = {out_fd, POLLOUT, 0};
        int ready = ppoll(&p, 1, &timeout, nullptr);
        *waited += g_get_monotonic_time() - now;
        if (ready >= 0)
            return ready > 0;
        if (errno != EINTR || g_get_monotonic_time() >= deadline)
            return false;
    }
}

// Until the output may have room for a write that leaves the room kept for
// the last lines: poll() says when it takes anything, which may be before
// that (a free slot of a pipe, the last one), so then it is looked at again
// every millisecond. False at the deadline.
bool wait_for_room(int64_t deadline, int64_t *waited)
{
    if (!wait_writable(deadline, waited))
        return false;
    int64_t now = g_get_monotonic_time();
    if (now >= deadline)
        return false;
    g_usleep(static_cast<gulong>(std::min<int64_t>(1000, deadline - now)));
    *waited += g_get_monotonic_time() - now;
    return true;
}

// Writes what out_fd takes of data before the deadline; the bytes written.
// With keep_room, a write never takes the room kept for the last lines: a
// piece that would waits for the reader until the deadline; only a line too
// long to go in whole even then is written in pieces.
size_t put(const char *data, size_t length, int64_t deadline, int64_t *waited, bool keep_room)
{
    size_t done = 0;
    bool must_wait = out_needs_poll;
    failed = false;
    while (done < length) {
        if (must_wait && !wait_writable(deadline, waited))
            return done;
        size_t chunk = length - done;
        if (out_needs_poll)
            chunk = std::min<size_t>(chunk, PIPE_BUF);
        if (keep_room) {
            OutputRoom room = output_room(chunk);
            if (room.now < chunk && (chunk <= room.most || room.now == 0)) {
                if (!wait_for_room(deadline, waited))
                    return done;
                must_wait = false;
                continue;
            }
            chunk = std::min(chunk, room.now);
        }
        ssize_t n = out_is_socket ? send(out_fd, data + done, chunk, MSG_DONTWAIT | MSG_NOSIGNAL)
                                  : write(out_fd, data + done, chunk);
        if (n > 0) {
            done += static_cast<size_t>(n);
            output_room_took(static_cast<size_t>(n));
            must_wait = out_needs_poll;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (keep_room)
                output_room_refused();
            if (g_get_monotonic_time() >= deadline)
                return done;
            must_wait = true;
        } else {
            failed = true; // the reader is gone, or the output failed: nothing waits for it
            return done;
        }
    }
    return done;
}

std::string count_line(unsigned count)
{
    g_autofree char *text =
        count == 1
            ? g_strdup("1 log line dropped: standard output did not take it in time")
            : g_strdup_printf("%u log lines dropped: standard output did not take them in time", count);
    return count_prefix + text + "\n";
}

// Writes what is owed from before: the rest of a cut line, then the count of
// dropped lines. True once nothing is owed.
bool settle(int64_t deadline, int64_t *waited)
{
    if (!owed.empty()) {
        owed.erase(0, put(owed.data(), owed.size(), deadline, waited, true));
        if (!owed.empty())
            return false;
    }
    if (dropped == 0)
        return true;
    std::string text = count_line(dropped);
    size_t n = put(text.data(), text.size(), deadline, waited, true);
    if (n > 0) {
        // Once begun, the count line is finished before anything else.
        owed = text.substr(n);
        dropped = 0;
        held.clear();
        held_bytes = 0;
    }
    return n == text.size();
}

void drop(const char *line, size_t length)
{
    dropped++;
    held.emplace_back(line, length);
    held_bytes += length;
    while (held_bytes > HELD_BYTES) {
        held_bytes -= held.front().size();
        held.pop_front();
    }
}

// At exit: the count of the lines dropped before the last `kept` of those
// held back, then those lines.
std::string last_lines(size_t kept)
{
    std::string text;
    if (unsigned counted = dropped - static_cast<unsigned>(kept); counted > 0)
        text = count_line(counted);
    for (size_t i = held.size() - kept; i < held.size(); i++)
        text += held[i];
    return text;
}

// What is owed at exit, within EXIT_WAIT_US of its own: the rest of a cut
// line, then as many of the lines held back as the output takes at once after
// the count of the others, down to the count alone (which counts them all).
void flush_at_exit(void)
{
    int64_t deadline = g_get_monotonic_time() + EXIT_WAIT_US;
    int64_t waited = 0;
    if (!owed.empty()) {
        owed.erase(0, put(owed.data(), owed.size(), deadline, &waited, false));
        if (!owed.empty())
            return; // nothing may be cut into a line
    }
    while (dropped > 0) {
        for (size_t kept = held.size() + 1; kept-- > 0;) {
            std::string text = last_lines(kept);
            // Short enough for a pipe or a socket to take whole or not at all.
            size_t n = put(text.data(), text.size(), g_get_monotonic_time(), &waited, false);
            if (n > 0) {
                owed = text.substr(n);
                dropped = 0;
                held.clear();
                held_bytes = 0;
                owed.erase(0, put(owed.data(), owed.size(), deadline, &waited, false));
                return;
            }
            if (failed)
                return;
        }
        if (!wait_writable(deadline, &waited))
            return;
    }
}

// The deadline of this call's writing. While stalled, none is waited for
// until the output takes data again; then what is left of the budget, which
// refills at LINE_WAIT_US per WAIT_REFILL_US.
int64_t deadline_now(int64_t *waited)
{
    int64_t now = g_get_monotonic_time();
    wait_budget_us =
        std::min(LINE_WAIT_US, wait_budget_us + (now - budget_at_us) * LINE_WAIT_US / WAIT_REFILL_US);
    budget_at_us = now;
    if (stalled && wait_writable(now, waited))
        stalled = false;
    return now + (stalled ? 0 : wait_budget_us);
}

void spend(int64_t waited)
{
    wait_budget_us = std::max<int64_t>(0, wait_budget_us - waited);
}

} // namespace

void line_writer_start(int fd, const char *prefix, bool may_reopen)
{
    G_LOCK(writer);
    out_fd = fd;
    out_is_socket = false;
    out_needs_poll = false;
    count_prefix = prefix;
    owed.clear();
    dropped = 0;
    held.clear();
    held_bytes = 0;
    stalled = false;
    wait_budget_us = LINE_WAIT_US;
    budget_at_us = g_get_monotonic_time();
    struct stat st;
    if (fstat(fd, &st) == 0) {
        if (S_ISSOCK(st.st_mode)) {
            out_is_socket = true;
        } else if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(fd))) {
            out_needs_poll = !(may_reopen && reopen_non_blocking(fd, st));
        }
    }
    // Without a descriptor of its own, a pipe is written only when poll()
    // says so, which a pipe with a page partly filled never does: no room
    // can be kept in it then.
    output_room_start(fd, !out_needs_poll);
    G_UNLOCK(writer);
}

void line_writer_write(const char *line, size_t length)
{
    G_LOCK(writer);
    int64_t waited = 0;
    int64_t deadline = deadline_now(&waited);
    if (!settle(deadline, &waited)) {
        drop(line, length);
        stalled = true;
    } else {
        size_t n = put(line, length, deadline, &waited, true);
        stalled = n < length;
        if (n > 0 && n < length)
            owed.assign(line + n, length - n);
        else if (n == 0 && length > 0)
            drop(line, length);
    }
    spend(waited);
    G_UNLOCK(writer);
}

void line_writer_flush(void)
{
    G_LOCK(writer);
    if (out_fd >= 0)
        flush_at_exit();
    G_UNLOCK(writer);
}

unsigned line_writer_dropped(void)
{
    G_LOCK(writer);
    unsigned count = dropped;
    G_UNLOCK(writer);
    return count;
}
