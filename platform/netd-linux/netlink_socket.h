// SPDX-License-Identifier: MIT
// The service's one NETLINK_ROUTE socket: opening, reading, dumping.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "mirror.h"

// The receive buffer size in bytes, when set; for tests that need overruns.
constexpr const char RCVBUF_VARIABLE[] = "NETD_RCVBUF";

// Opens the socket joined to the link, IPv4 and IPv6 address groups, non-blocking.
// Returns 0 or a negative errno.
int netlink_open(void);
void netlink_close(void);
int netlink_fd(void);

// Joins or leaves one more multicast group (RTNLGRP_*); 0 or a negative errno.
int netlink_set_group(unsigned group, bool join);

// The kernel's side of the socket, for tests: where requests go and what a
// read returns, in place of a NETLINK_ROUTE socket. fd is polled, never read:
// readable while a datagram waits. receive returns a datagram's length, or
// -1 with errno (EAGAIN: none waits; ENOBUFS: notifications were lost).
struct NetlinkTransport {
    int fd;
    uint32_t port_id;
    ssize_t (*receive)(void *buffer, size_t size, bool *from_kernel);
    int (*send)(const nlmsghdr *request); // 0 or a negative errno
    int (*set_group)(unsigned group, bool join);
};
// From the next netlink_open on; null: the kernel's own socket again.
void netlink_use_transport(const NetlinkTransport *transport);

// How a read of the socket ended.
enum class ReadEnd {
    STOPPED, // on_message asked to stop
    BUDGET,  // at least `budget` messages were handed over
    DRAINED, // no datagram was waiting, nor came within the wait
    FAILED,  // the socket failed (errno), or waiting for it did
};

// The socket's one reader, into its one buffer: reads datagrams and hands
// every message of one from the kernel to handler.on_message, in order,
// until it returns false; datagrams from any other sender are dropped. A
// datagram is handed over whole, so a read may pass its budget by the rest
// of one (SIZE_MAX: none). When notifications were lost (ENOBUFS, or a
// datagram too long for the buffer) it calls on_overrun and reads on. With
// wait_ms 0 it ends when no datagram is waiting; else it waits up to wait_ms
// for each one.
struct ReadHandler {
    bool (*on_message)(const nlmsghdr *nlh, void *data);
    void (*on_overrun)(void *data);
    void *data;
};
ReadEnd netlink_read(size_t budget, int wait_ms, const ReadHandler &handler);

enum class DumpResult { OK, INCONSISTENT, FAILED };

// Reads every link and then every address (IPv4, then IPv6) into *into, which starts empty,
// waiting for the kernel's replies. Notifications that arrive meanwhile are
// applied in order, so the result is the kernel's state when the dump ends.
// INCONSISTENT when the kernel flagged the dump as interrupted or
// notifications were lost: the result holds what was read, and may miss
// some of it.
DumpResult netlink_dump(Mirror *into);

// Asks the kernel for one link; the reply comes on the socket like a
// notification (an error reply, for a link gone meanwhile, is no message the
// mirror holds).
void netlink_request_link(int32_t ifindex);

// A dump of every link and then every address whose replies are read with
// the notifications, a datagram at a time, so that nothing waits for it.
struct Dump {
    Mirror into;
    uint16_t type = 0;      // the request being answered: RTM_GETLINK, then RTM_GETADDR
    uint8_t family = 0;     // RTM_GETADDR's: AF_INET, then AF_INET6
    bool consistent = true; // false once interrupted or notifications were lost
    bool answering = false; // the kernel's first reply has come
};

// Sends the first request. Returns 0 or a negative errno.
int netlink_dump_start(Dump *dump);

enum class DumpStep {
    NOTIFICATION, // not a reply: a change for whoever keeps a mirror
    STALE,        // a reply to a request no longer answered: dropped
    MORE,         // a reply, applied to dump->into
    DONE,         // the last reply: dump->into is complete
    FAILED,       // the kernel refused the dump
};

// Classifies one message received from the kernel and feeds a reply to the
// dump in progress, if any (dump may be null).
DumpStep netlink_dump_feed(Dump *dump, const nlmsghdr *nlh);

// A notification read while the dump is under way, applied to dump->into
// once the dump has begun to answer. Every reply is made when it is read, so
// it holds the effect of what was queued before it; but what was queued
// before the first one is older than the whole dump, and could bring back
// into the fresh mirror a link or an address whose deletion the overrun lost.
void netlink_dump_take_notification(Dump *dump, const nlmsghdr *nlh);
