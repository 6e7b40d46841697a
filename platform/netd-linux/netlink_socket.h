// SPDX-License-Identifier: MIT
// The service's one NETLINK_ROUTE socket: opening, receiving, dumping.
#pragma once

#include <sys/types.h>

#include "mirror.h"

// The receive buffer size in bytes, when set; for tests that need overruns.
constexpr const char RCVBUF_VARIABLE[] = "NETD_RCVBUF";

// Opens the socket joined to the link, IPv4 and IPv6 address groups, non-blocking.
// Returns 0 or a negative errno.
int netlink_open(void);
void netlink_close(void);
int netlink_fd(void);

// One datagram. Returns its length, or -1 with errno (EAGAIN when none is
// waiting, ENOBUFS when notifications were lost). Datagrams whose sender is
// not the kernel, and truncated ones, set *from_kernel false / errno ENOBUFS.
ssize_t netlink_receive(void *buffer, size_t size, bool *from_kernel);

enum class DumpResult { OK, INCONSISTENT, FAILED };

// Reads every link and then every address into *into, which starts empty.
// Notifications that arrive meanwhile are applied in order, so the result is
// the kernel's state when the dump ends. INCONSISTENT when the kernel flagged
// the dump as interrupted or notifications were lost: do it again.
DumpResult netlink_dump(Mirror *into);

// A receive buffer of this size holds any datagram the kernel sends.
constexpr size_t NETLINK_BUFFER_SIZE = 65536;
