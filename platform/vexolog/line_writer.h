// SPDX-License-Identifier: MIT
// Whole lines to one descriptor, never holding the caller for more than a
// short bound: what the output does not take in time is dropped and counted.
#pragma once

#include <cstddef>
#include <cstdint>

// The longest a line waits for the output, and the waiting allowed in any
// second: a reader that is slow but alive costs at most this per second.
constexpr int64_t LINE_WAIT_US = 25 * 1000;
constexpr int64_t WAIT_REFILL_US = 1000 * 1000;
// The longest the lines still owed at exit wait for the output, whatever
// waiting was spent before.
constexpr int64_t EXIT_WAIT_US = 100 * 1000;

// Writes to fd from now on. count_prefix goes in front of the line that
// reports dropped lines (the journal's priority prefix, or nothing). Without
// may_reopen a pipe or terminal is written through fd itself, as where /proc
// is missing.
void line_writer_start(int fd, const char *count_prefix, bool may_reopen);

// Writes one line (its newline included). Before it, once the output takes
// data again: the rest of a line cut short, then how many lines were dropped.
void line_writer_write(const char *line, size_t length);

// What is still owed, for the end of the process, written if the output
// takes it within EXIT_WAIT_US: the rest of a cut line, then the lines dropped
// last (the verdict among them), after the count of the others, as many as
// the output takes; at least the count of them all.
void line_writer_flush(void);

// The lines dropped since the count was last written.
unsigned line_writer_dropped(void);
