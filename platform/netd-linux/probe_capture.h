// SPDX-License-Identifier: MIT
// netd-linux-probe --capture: the kernel's messages as test cases.
#pragma once

// Reads "LABEL COMMAND..." lines from standard input; for each, runs the
// command with /bin/sh, then prints every message the kernel sent to the
// service's groups meanwhile (and until the socket has been quiet for a
// while) as a constant of tests/unit/netd_linux_netlink_test.cpp, labelled
// with LABEL. Returns the exit status.
int capture_messages(void);
