// SPDX-License-Identifier: MIT
// What the harnesses share: a check that stops the run with a message, so
// that libFuzzer keeps the input that broke an oracle as a crash.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void fuzz_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

inline void fuzz_fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("fuzz oracle: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    abort();
}

#define FUZZ_CHECK(condition, ...)                                                                           \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            fuzz_fail(__VA_ARGS__);                                                                          \
    } while (0)
