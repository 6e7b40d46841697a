// SPDX-License-Identifier: MIT
// What the harnesses share: a check that stops the run with a message, so
// that libFuzzer keeps the input that broke an oracle as a crash; and the
// file through which a parser's harness hands it the input.
#pragma once

#include <glib.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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

// The path of the input file `name`, in a temporary directory of the run's
// own made at the first call; both are removed at exit.
inline const std::string &fuzz_input_path(const char *name)
{
    static std::string dir;
    static std::string path;
    if (path.empty()) {
        g_autofree char *made = g_dir_make_tmp("fuzz-input-XXXXXX", nullptr);
        FUZZ_CHECK(made != nullptr, "no temporary directory");
        dir = made;
        path = dir + "/" + name;
        atexit([] {
            remove(path.c_str());
            remove(dir.c_str());
        });
    }
    return path;
}

// Writes the input to the file in place: g_file_set_contents would sync the
// disk on every input.
inline void fuzz_write_input(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *file = fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr && fwrite(data, 1, size, file) == size && fclose(file) == 0, "cannot write %s",
               path.c_str());
}
