// SPDX-License-Identifier: MIT
// vexo_log_stdout: GLib's default log handler replaced by one that writes each
// message to standard output as one flushed line.
#include "vexolog.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool stdout_is_journal;

// The journal sets JOURNAL_STREAM to "DEVICE:INODE" of the stream it hands
// the service; only when standard output is still that stream do lines get
// the priority prefix that the journal turns into a log level.
bool detect_journal()
{
    const char *stream = getenv("JOURNAL_STREAM");
    if (stream == nullptr)
        return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (sscanf(stream, "%llu:%llu", &device, &inode) != 2)
        return false;
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0)
        return false;
    return st.st_dev == device && st.st_ino == inode;
}

const char *priority_prefix(guint level)
{
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        return "<2>";
    if (level & G_LOG_LEVEL_WARNING)
        return "<4>";
    if (level & G_LOG_LEVEL_MESSAGE)
        return "<5>";
    if (level & G_LOG_LEVEL_INFO)
        return "<6>";
    if (level & G_LOG_LEVEL_DEBUG)
        return "<7>";
    return "<3>"; // application levels: the system's errors
}

void write_line(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
    // Application levels such as 256 are outside the range of values of the
    // C++ enum: the bits are copied as an integer, never loaded as the enum.
    guint bits = 0;
    static_assert(sizeof bits == sizeof level);
    std::memcpy(&bits, &level, sizeof bits);
    flockfile(stdout);
    if (stdout_is_journal)
        fputs(priority_prefix(bits), stdout);
    if (domain != nullptr)
        fprintf(stdout, "%s: ", domain);
    fputs(message != nullptr ? message : "", stdout);
    fputc('\n', stdout);
    // Flushed per line: a pipe or the journal must never lose the last lines.
    fflush(stdout);
    funlockfile(stdout);
}

} // namespace

extern "C" void vexo_log_stdout(void)
{
    stdout_is_journal = detect_journal();
    g_log_set_default_handler(write_line, nullptr);
}
