// SPDX-License-Identifier: MIT
// vexo_log_stdout: GLib's default log handler replaced by one that writes each
// message to standard output as one line, through the bounded line writer, so
// that an output nobody reads never holds the process.
#include "vexolog.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "line_writer.h"

namespace {

bool stdout_is_journal;

// A descriptor for each of 0, 1 and 2 that the process was started without,
// so that the next socket or file opened does not become standard output.
void fill_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int spare = open("/dev/null", O_RDWR | O_NOCTTY);
        // Without /dev yet, an unconnected socket holds the place: writes fail, reads wait.
        if (spare < 0)
            spare = socket(AF_UNIX, SOCK_DGRAM, 0);
        if (spare >= 0 && spare != fd) {
            dup2(spare, fd);
            close(spare);
        }
    }
}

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
    std::string line;
    if (stdout_is_journal)
        line += priority_prefix(bits);
    if (domain != nullptr)
        line.append(domain).append(": ");
    line.append(message != nullptr ? message : "").append("\n");
    // Written at once, unbuffered: nothing waits in the process for an exit flush.
    line_writer_write(line.data(), line.size());
}

} // namespace

extern "C" void vexo_log_stdout(void)
{
    fill_standard_descriptors();
    // A reader that went away makes writes fail; it must not end the process.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    stdout_is_journal = detect_journal();
    line_writer_start(STDOUT_FILENO, stdout_is_journal ? priority_prefix(G_LOG_LEVEL_WARNING) : "", true);
    static bool flush_registered = false;
    if (!flush_registered)
        flush_registered = atexit(line_writer_flush) == 0;
    g_log_set_default_handler(write_line, nullptr);
}
