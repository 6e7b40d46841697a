// SPDX-License-Identifier: MIT
// How much standard output can still take, from what the kernel tells a writer.
//
// A pipe holds its data in pages, one slot of its ring each (F_GETPIPE_SZ is
// the slots times the page size). A write of less than a page goes after the
// last page's data when the pipe is not empty and all of it fits there;
// otherwise it takes a free slot, and with none it is refused. A page's slot
// is freed only once its reader has read all of it, and reading never moves
// data: a page read halfway has no more room at its end than before. So
// FIONREAD alone cannot tell the room. The pages this process wrote are
// modelled as the kernel fills them, FIONREAD telling how much of them was
// read and, just before a write, whether the pipe is empty. A reader that
// empties the pipe between that look and the write leaves the end of the last
// page unknown between two values. A write that the kernel could then put
// after that page's data or into a new page is taken as a new page whose data
// ends at most at the page's end: never fewer pages, nor more room, than
// the kernel's, until the pipe is seen empty again.
//
// A unix stream socket takes a send while its send queue (SIOCOUTQ: the true
// size of every buffer in flight, overhead included) is below SO_SNDBUF; one
// send then goes in whole, however full it makes the queue. A line is sent
// only if the queue stays below the limit afterwards, counting each send at
// twice its bytes and 1 KiB more (on Linux 6 and 7, amd64, 768 bytes of queue
// for a send of up to 100 bytes, 4352 for 3000), so that one more send, the
// last lines', always goes in. Reading only shrinks the queue.
#include "output_room.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

namespace {

enum class Kind { NONE, PIPE, UNIX_STREAM };

struct Page {
    size_t len; // bytes not read yet
    // Where its data ends, the room after it being page_size - end; for the
    // last page, after a race with its reader, somewhere from end_low to end.
    size_t end;
    size_t end_low;
    bool mergeable; // false for what another writer put there: nothing known of it
};

Kind kind = Kind::NONE;
int out_fd = -1;
size_t page_size = 4096;

// The pipe: its slots and the pages written, oldest first.
size_t slots = 16;
std::deque<Page> pages;
size_t unread = 0; // the sum of the pages' len

// The socket: its limit, and the queue as last read plus what was sent since.
size_t send_limit = 0;
size_t queued = 0;

constexpr size_t SEND_OVERHEAD = 1024;

bool read_capacity(void)
{
    int capacity = fcntl(out_fd, F_GETPIPE_SZ);
    if (capacity <= 0)
        return false;
    slots = std::max<size_t>(1, static_cast<size_t>(capacity) / page_size);
    return true;
}

// How much of the pipe is still unread: the pages read whole are freed.
bool sync_pipe(void)
{
    int now_unread = 0;
    if (ioctl(out_fd, FIONREAD, &now_unread) != 0 || now_unread < 0) {
        kind = Kind::NONE;
        return false;
    }
    auto left = static_cast<size_t>(now_unread);
    if (left > unread) {
        // Another writer's data: where it lies is unknown, so it is taken to
        // fill as many slots as it could span, none with room.
        size_t spanned = std::min({slots, left / page_size + 2, left});
        pages.assign(spanned, Page{1, page_size, page_size, false});
        pages.front().len = left - (spanned - 1);
        unread = left;
        return true;
    }
    size_t read = unread - left;
    while (!pages.empty() && read >= pages.front().len) {
        read -= pages.front().len;
        pages.pop_front();
    }
    if (!pages.empty())
        pages.front().len -= read;
    unread = left;
    return true;
}

void sync_socket(void)
{
    int sndbuf = 0;
    socklen_t length = sizeof(sndbuf);
    int outq = 0;
    if (getsockopt(out_fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &length) != 0 ||
        ioctl(out_fd, SIOCOUTQ, &outq) != 0 || sndbuf <= 0 || outq < 0) {
        kind = Kind::NONE;
        return;
    }
    send_limit = static_cast<size_t>(sndbuf);
    queued = static_cast<size_t>(outq);
}

// The longest write up to want (and a page) that goes in and leaves
// EXIT_RESERVE_BYTES free, whichever page the kernel gives it: after the
// last page's data (up to the room there for certain), a slot must stay free
// or that page must keep the room; in a new page, a slot must stay free or
// the new page must keep it. A write that may go either way needs both.
size_t pipe_room(size_t want)
{
    size_t c = std::min(want, page_size);
    size_t free = slots - std::min(pages.size(), slots);
    size_t surely_fits = pages.empty() || !pages.back().mergeable || pages.back().end >= page_size
                             ? 0
                             : page_size - pages.back().end;
    if (free >= 2)
        return c;
    if (free == 1)
        return std::min(c, std::max(surely_fits, page_size - EXIT_RESERVE_BYTES));
    return std::min(c, surely_fits >= EXIT_RESERVE_BYTES ? surely_fits - EXIT_RESERVE_BYTES : 0);
}

OutputRoom measure(size_t want)
{
    if (kind == Kind::PIPE)
        return {pipe_room(want),
                std::min({want, page_size, slots >= 2 ? page_size : page_size - EXIT_RESERVE_BYTES})};
    size_t spent = queued + SEND_OVERHEAD;
    size_t now = spent < send_limit ? (send_limit - spent - 1) / 2 : 0;
    size_t most = send_limit > SEND_OVERHEAD ? (send_limit - SEND_OVERHEAD - 1) / 2 : 0;
    return {std::min(want, now), std::min(want, most)};
}

} // namespace

void output_room_start(int fd, bool non_blocking_pipe)
{
    out_fd = fd;
    kind = Kind::NONE;
    pages.clear();
    unread = 0;
    queued = 0;
    long page = sysconf(_SC_PAGESIZE);
    page_size = page > static_cast<long>(EXIT_RESERVE_BYTES) ? static_cast<size_t>(page) : 4096;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    if (S_ISFIFO(st.st_mode) && non_blocking_pipe) {
        kind = Kind::PIPE;
        // What is there already was written by others.
        if (!read_capacity() || !sync_pipe())
            kind = Kind::NONE;
        return;
    }
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof(int);
    if (S_ISSOCK(st.st_mode) && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && domain == AF_UNIX &&
        type == SOCK_STREAM) {
        kind = Kind::UNIX_STREAM;
        sync_socket();
    }
}

OutputRoom output_room(size_t want)
{
    if (kind == Kind::NONE)
        return {want, want};
    if (kind == Kind::PIPE) {
        // Asked each time the pipe may hold data: the page a write goes to
        // depends on whether its reader has emptied it.
        if (!pages.empty() && !sync_pipe())
            return {want, want};
        return measure(want);
    }
    // The queue as estimated since the last look only ever holds less room
    // than there is: the kernel is asked again when it does not suffice.
    OutputRoom room = measure(want);
    if (room.now >= room.most)
        return room;
    sync_socket();
    if (kind == Kind::NONE)
        return {want, want};
    return measure(want);
}

void output_room_took(size_t n)
{
    if (kind == Kind::UNIX_STREAM) {
        queued += 2 * n + SEND_OVERHEAD;
        return;
    }
    if (kind != Kind::PIPE || n == 0)
        return;
    // As pipe_write fills the pages: the part of a write beyond whole pages
    // goes after the last page's data if all of it fits there, the rest into
    // new pages. output_room looked at the pipe just before.
    size_t first = n % page_size;
    size_t before = unread;
    bool merged = false;
    bool mergeable = first != 0 && !pages.empty() && pages.back().mergeable;
    if (mergeable && pages.back().end + first <= page_size) {
        pages.back().end += first;
        pages.back().end_low += first;
        pages.back().len += first;
        unread += first;
        n -= first;
        merged = true;
    } else if (mergeable && pages.back().end_low + first <= page_size) {
        // The kernel may have put it after the last page's data or into a
        // new page: taken as a new page (a slot more, freed later), whose
        // data ends at most where the page ends.
        pages.push_back(Page{first, page_size, first, true});
        unread += first;
        n -= first;
    }
    while (n > 0) {
        size_t part = std::min(n, page_size);
        pages.push_back(Page{part, part, part, true});
        unread += part;
        n -= part;
    }
    if (!merged || !sync_pipe())
        return;
    // Read meanwhile down to what this write added: the pipe may have been
    // empty when the write came, and the kernel then gave it a new page.
    if (before > 0 && unread <= first && pages.size() == 1)
        pages.back().end_low = first;
}

void output_room_refused(void)
{
    if (kind == Kind::PIPE && (!read_capacity() || !sync_pipe()))
        kind = Kind::NONE;
    else if (kind == Kind::UNIX_STREAM)
        sync_socket();
}
