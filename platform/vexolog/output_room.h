// SPDX-License-Identifier: MIT
// The room left in standard output, as the kernel tells a writer, so that the
// lines written at exit (the verdict, the count of dropped lines) still go in
// when the reader stalls until after the process has ended.
#pragma once

#include <cstddef>

// Kept free in a pipe for the last lines: the count of dropped lines and the
// lines held back for exit fit in it together.
constexpr size_t EXIT_RESERVE_BYTES = 256;

// Starts measuring fd: a pipe or FIFO written without blocking, modelled after
// the kernel's pipe_write, or a unix stream socket by its send queue. Any
// other output gives no measure.
void output_room_start(int fd, bool non_blocking_pipe);

struct OutputRoom {
    size_t now;  // bytes a write may put in now and leave the reserve free
    size_t most; // the same in an output its reader has emptied
};

// The room for the next write of at most want bytes (written as one call).
// Without a measure both are want: nothing is kept.
OutputRoom output_room(size_t want);

// A write of n bytes that the output took.
void output_room_took(size_t n);

// The output refused a write that output_room allowed (its reader shrank the
// pipe, another writer filled it): look again.
void output_room_refused(void);
