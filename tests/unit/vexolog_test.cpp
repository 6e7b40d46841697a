// SPDX-License-Identifier: MIT
// The log handler on real descriptors: the lines each kind of standard output
// gets, and an output that takes nothing (a full pipe, a full socket, a slow
// or vanished reader), which must cost a bounded wait and lose no framing.
#include <gtest/gtest.h>
#include <glib.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "line_writer.h"
#include "log/error_level.h"
#include "output_room.h"
#include "vexolog.h"
#include "named_rows.h"

namespace {

using named_rows::PrintTo;
using named_rows::RowName;

const std::string DROPPED_1 = "1 log line dropped: standard output did not take it in time\n";

std::string dropped_line(unsigned count)
{
    return std::to_string(count) + " log lines dropped: standard output did not take them in time\n";
}

int64_t now_us()
{
    return g_get_monotonic_time();
}

// Standard output pointed at another descriptor for the length of a test.
// gtest prints to standard output too, so a test restores it before it
// checks anything.
class StdoutTo {
  public:
    explicit StdoutTo(int fd)
    {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(fd, STDOUT_FILENO);
    }
    ~StdoutTo() { restore(); }
    void restore()
    {
        if (saved_ < 0)
            return;
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }

  private:
    int saved_ = -1;
};

// Everything that arrives on fd until want bytes are there or nothing more
// comes for quiet_ms.
std::string read_all(int fd, size_t want = SIZE_MAX, int quiet_ms = 200)
{
    std::string out;
    char buffer[65536];
    while (out.size() < want) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, quiet_ms) <= 0)
            break;
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// Fills the pipe, socket or terminal behind fd until it takes nothing more,
// also a moment later: a terminal moves what it holds on asynchronously.
void fill(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string block(4096, 'x');
    do {
        for (size_t size : {block.size(), size_t{1}}) {
            while (write(fd, block.data(), size) > 0) {
            }
        }
        usleep(20 * 1000);
    } while (write(fd, "x", 1) > 0);
    fcntl(fd, F_SETFL, flags);
}

// A terminal's line discipline writes each newline as CR LF.
std::string replace_newlines(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

void set_journal_stream(int fd)
{
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    std::string value = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    setenv("JOURNAL_STREAM", value.c_str(), 1);
}

// A pair of descriptors: the test writes into `in` (standard output) and reads `out`.
struct Channel {
    int in = -1;
    int out = -1;
    void close_both()
    {
        if (in >= 0)
            close(in);
        if (out >= 0)
            close(out);
        in = out = -1;
    }
};

Channel make_pipe()
{
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    return {fds[1], fds[0]};
}

Channel make_socket()
{
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    int size = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    return {fds[0], fds[1]};
}

// A pipe of one page: the smallest a pipe can be.
Channel make_small_pipe()
{
    Channel channel = make_pipe();
    EXPECT_EQ(fcntl(channel.in, F_SETPIPE_SZ, 4096), 4096);
    return channel;
}

Channel make_pty()
{
    int master = -1;
    int slave = -1;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    return {slave, master};
}

// A regular file: written through one descriptor, read back through another.
Channel make_file()
{
    char path[] = "/tmp/vexolog-test-XXXXXX";
    int in = mkstemp(path);
    int out = open(path, O_RDONLY | O_CLOEXEC);
    unlink(path);
    return {in, out};
}

// --- what each kind of standard output gets ---------------------------------

struct DestinationCase {
    const char *name;
    Channel (*make)();
    bool journal; // JOURNAL_STREAM names the descriptor
    std::string text;
};

class Destination : public ::testing::TestWithParam<DestinationCase> {};

TEST_P(Destination, EveryLevelAsOneLine)
{
    unsetenv("JOURNAL_STREAM");
    Channel channel = GetParam().make();
    if (GetParam().journal)
        set_journal_stream(channel.in);
    StdoutTo redirect(channel.in);
    vexo_log_stdout();
    g_log(nullptr, G_LOG_LEVEL_INFO, "%s", "one");
    g_log(nullptr, G_LOG_LEVEL_WARNING, " %s", "two");
    // Level 256, which C++ cannot form as a GLogLevelFlags.
    log_glib_error("%s", "three");
    g_log("netd", G_LOG_LEVEL_INFO, "%s", "four");
    redirect.restore();
    EXPECT_EQ(read_all(channel.out, GetParam().text.size()), GetParam().text);
    EXPECT_EQ(line_writer_dropped(), 0u);
    channel.close_both();
}

const DestinationCase destination_cases[] = {
    {"pipe", make_pipe, false, "one\n two\nthree\nnetd: four\n"},
    {"socket", make_socket, false, "one\n two\nthree\nnetd: four\n"},
    {"journal_socket", make_socket, true, "<6>one\n<4> two\n<3>three\n<6>netd: four\n"},
    // The terminal's own line discipline turns each newline into CR LF.
    {"terminal", make_pty, false, "one\r\n two\r\nthree\r\nnetd: four\r\n"},
    {"file", make_file, false, "one\n two\nthree\nnetd: four\n"},
};

INSTANTIATE_TEST_SUITE_P(Outputs, Destination, ::testing::ValuesIn(destination_cases), RowName());

TEST(Destination, JournalStreamOfAnotherStreamGivesNoPrefix)
{
    Channel other = make_socket();
    set_journal_stream(other.in);
    Channel channel = make_pipe();
    StdoutTo redirect(channel.in);
    vexo_log_stdout();
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%s", "plain");
    redirect.restore();
    EXPECT_EQ(read_all(channel.out, 6), "plain\n");
    unsetenv("JOURNAL_STREAM");
    other.close_both();
    channel.close_both();
}

// --- an output that takes nothing -------------------------------------------

struct BlockedCase {
    const char *name;
    Channel (*make)();
    bool journal;
    bool reopen; // false: written through the shared descriptor itself, as without /proc
};

class Blocked : public ::testing::TestWithParam<BlockedCase> {};

// Twenty lines into a full output cost one bound of waiting in all, not
// twenty; the descriptor that others share stays blocking; once the reader
// drains it, the count comes first and the next line after it.
TEST_P(Blocked, LinesDroppedAfterOneBoundThenCounted)
{
    unsetenv("JOURNAL_STREAM");
    Channel channel = GetParam().make();
    if (GetParam().journal)
        set_journal_stream(channel.in);
    StdoutTo redirect(channel.in);
    vexo_log_stdout();
    if (!GetParam().reopen)
        line_writer_start(STDOUT_FILENO, GetParam().journal ? "<4>" : "", false);
    fill(channel.in);
    int64_t start = now_us();
    for (int i = 0; i < 20; i++)
        g_log(nullptr, G_LOG_LEVEL_INFO, "lost %d", i);
    int64_t elapsed = now_us() - start;
    unsigned dropped = line_writer_dropped();
    // The description that others share keeps its flags.
    int flags = fcntl(channel.in, F_GETFL);

    std::string filler = read_all(channel.out, SIZE_MAX, 50);
    g_log(nullptr, G_LOG_LEVEL_INFO, "%s", "after");
    redirect.restore();
    std::string prefix = GetParam().journal ? "<4>" : "";
    std::string info = GetParam().journal ? "<6>" : "";
    std::string expected = prefix + dropped_line(20) + info + "after\n";
    if (GetParam().make == make_pty)
        expected = replace_newlines(expected);
    EXPECT_EQ(read_all(channel.out, expected.size()), expected);
    EXPECT_GE(elapsed, LINE_WAIT_US - 1000);
    EXPECT_LT(elapsed, LINE_WAIT_US + 150 * 1000);
    EXPECT_EQ(dropped, 20u);
    EXPECT_FALSE(flags & O_NONBLOCK);
    EXPECT_EQ(filler.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(line_writer_dropped(), 0u);
    channel.close_both();
}

const BlockedCase blocked_cases[] = {
    {"pipe", make_pipe, false, true},
    {"pipe_without_reopen", make_pipe, false, false},
    {"journal_socket", make_socket, true, true},
    {"terminal", make_pty, false, true},
};

INSTANTIATE_TEST_SUITE_P(Outputs, Blocked, ::testing::ValuesIn(blocked_cases), RowName());

// A line the output took only part of is finished before anything else, so
// no line is ever cut into another.
TEST(BlockedPipe, CutLineIsFinishedFirst)
{
    unsetenv("JOURNAL_STREAM");
    Channel channel = make_pipe();
    ASSERT_EQ(fcntl(channel.in, F_SETPIPE_SZ, 65536), 65536);
    StdoutTo redirect(channel.in);
    vexo_log_stdout();
    std::string long_line(100000, 'a');
    g_log(nullptr, G_LOG_LEVEL_INFO, "%s", long_line.c_str());
    g_log(nullptr, G_LOG_LEVEL_INFO, "%s", "lost");
    std::string first = read_all(channel.out, SIZE_MAX, 50);
    g_log(nullptr, G_LOG_LEVEL_INFO, "%s", "after");
    redirect.restore();
    std::string rest = read_all(channel.out);
    EXPECT_EQ(first + rest, long_line + "\n" + DROPPED_1 + "after\n");
    channel.close_both();
}

// A reader that keeps reading gets every line, in order, even when the
// pipe fills for a moment now and then.
TEST(SlowOutput, ReaderThatKeepsUpGetsEveryLineInOrder)
{
    unsetenv("JOURNAL_STREAM");
    std::vector<std::string> lines;
    std::string expected;
    for (int i = 0; i < 4000; i++) {
        lines.push_back("line " + std::to_string(i) + " " + std::string(50, '.'));
        expected += lines.back() + "\n";
    }
    Channel channel = make_pipe();
    std::string got;
    std::thread reader([&] { got = read_all(channel.out, expected.size(), 1000); });
    {
        StdoutTo redirect(channel.in);
        vexo_log_stdout();
        for (const std::string &line : lines)
            g_log(nullptr, G_LOG_LEVEL_INFO, "%s", line.c_str());
        redirect.restore();
    }
    unsigned dropped = line_writer_dropped();
    reader.join();
    EXPECT_EQ(dropped, 0u);
    EXPECT_TRUE(got == expected) << "got " << got.size() << " of " << expected.size() << " bytes";
    channel.close_both();
}

// A reader that takes a page now and then holds each line for less than the
// bound; the waiting still stays within the budget, a little per second, and
// what does arrive is whole and in order.
TEST(SlowOutput, SlowReaderCostsBoundedWaiting)
{
    unsetenv("JOURNAL_STREAM");
    Channel channel = make_pipe();
    std::atomic<bool> done = false;
    std::string got;
    std::thread reader([&] {
        char page[4096];
        while (!done) {
            struct pollfd p = {channel.out, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                ssize_t n = read(channel.out, page, sizeof(page));
                if (n > 0)
                    got.append(page, static_cast<size_t>(n));
            }
            usleep(30 * 1000);
        }
    });
    std::string line_tail(90, '.');
    int64_t start = now_us();
    {
        StdoutTo redirect(channel.in);
        vexo_log_stdout();
        for (int i = 0; i < 2000; i++)
            g_log(nullptr, G_LOG_LEVEL_INFO, "%04d %s", i, line_tail.c_str());
        redirect.restore();
    }
    int64_t elapsed = now_us() - start;
    done = true;
    reader.join();
    got += read_all(channel.out, SIZE_MAX, 50);
    // Unbounded, 2000 lines of 96 bytes at 4 KiB per 30 ms would take 1.4 s.
    EXPECT_LT(elapsed, 500 * 1000);
    int last = -1;
    std::vector<std::string> lines;
    for (const char *p = got.c_str(); *p != '\0';) {
        const char *end = strchr(p, '\n');
        ASSERT_NE(end, nullptr) << "cut line at the end";
        lines.emplace_back(p, end);
        p = end + 1;
    }
    size_t kept = 0;
    for (const std::string &line : lines) {
        if (line.find("dropped") != std::string::npos)
            continue;
        ASSERT_EQ(line.size(), 95u) << line;
        int n = atoi(line.c_str());
        EXPECT_GT(n, last) << "out of order";
        last = n;
        kept++;
    }
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 2000u);
    channel.close_both();
}

// --- the process around it: forked children ---------------------------------

// Runs body in a child process; its exit status, or 128 + the signal that ended it.
int in_child(const std::function<int()> &body)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// A reader that has gone away must not end the process.
TEST(Process, VanishedReaderDoesNotKill)
{
    for (Channel (*make)() : {make_pipe, make_socket}) {
        int status = in_child([make] {
            Channel channel = make();
            close(channel.out);
            dup2(channel.in, STDOUT_FILENO);
            vexo_log_stdout();
            g_log(nullptr, G_LOG_LEVEL_INFO, "%s", "nobody reads this");
            return line_writer_dropped() == 1 ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << "128 + " << SIGPIPE << " is SIGPIPE";
    }
}

// Closed standard descriptors are filled, so that the next socket does not
// become standard output.
TEST(Process, ClosedStandardDescriptorsAreFilled)
{
    int status = in_child([] {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        vexo_log_stdout();
        g_log(nullptr, G_LOG_LEVEL_INFO, "%s", "into the placeholder");
        int sock = socket(AF_NETLINK, SOCK_RAW, 0);
        bool filled = fcntl(STDIN_FILENO, F_GETFD) != -1 && fcntl(STDOUT_FILENO, F_GETFD) != -1;
        return filled && sock > STDERR_FILENO ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

// What is still owed when the process ends is written at exit, once the
// reader is back: the lines dropped last themselves, after the count of those
// before them.
TEST(Process, LinesOwedAreWrittenAtExit)
{
    unsetenv("JOURNAL_STREAM");
    Channel channel = make_pipe();
    Channel to_parent = make_pipe();
    Channel to_child = make_pipe();
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(channel.out);
        dup2(channel.in, STDOUT_FILENO);
        vexo_log_stdout();
        fill(STDOUT_FILENO);
        for (int i = 0; i < 30; i++)
            g_log(nullptr, G_LOG_LEVEL_INFO, "lost %02d", i);
        char c = 'l';
        if (write(to_parent.in, &c, 1) != 1 || read(to_child.out, &c, 1) != 1)
            _exit(2);
        exit(0); // the flush runs here
    }
    close(channel.in);
    channel.in = -1;
    char c = 0;
    ASSERT_EQ(read(to_parent.out, &c, 1), 1);
    std::string filler = read_all(channel.out, SIZE_MAX, 50);
    ASSERT_EQ(write(to_child.in, "e", 1), 1);
    std::string tail = read_all(channel.out, SIZE_MAX, 2000);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(filler.find_first_not_of('x'), std::string::npos);
    // As many of the last lines as the room kept for exit holds: 20 of 7 bytes.
    std::string last;
    for (int i = 10; i < 30; i++)
        last += "lost " + std::to_string(i) + "\n";
    EXPECT_EQ(tail, dropped_line(10) + last);
    channel.close_both();
    to_parent.close_both();
    to_child.close_both();
}

// --- the last lines, when the reader stalls until after the exit ------------

const char LAST_WARNING[] = " Timed out waiting for online";
const char LAST_INFO[] = "Quitting the application with success";

struct ExitCase {
    const char *name;
    Channel (*make)();
    bool journal;
    size_t read_before_stall; // what the reader takes, a chunk at a time, before it stalls
    size_t chunk;
    int pause_ms;          // between its chunks
    bool reads_on = false; // it never stalls, only reads slowly
};

class LastLines : public ::testing::TestWithParam<ExitCase> {};

// A child logs 3000 lines, then the two that end a run, and exits while its
// reader has stalled (or reads slowly). Whatever the reader gets in the end
// is whole lines, in order, every line logged either there or counted, the
// last two lines among what is there; and the exit waited at most its bound.
TEST_P(LastLines, VerdictOrItsCountReachesTheReader)
{
    const ExitCase &row = GetParam();
    const int LINES = 3000;
    unsetenv("JOURNAL_STREAM");
    Channel channel = row.make();
    Channel marker = make_pipe();
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(channel.out);
        if (row.journal)
            set_journal_stream(channel.in);
        dup2(channel.in, STDOUT_FILENO);
        vexo_log_stdout();
        for (int i = 0; i < LINES; i++)
            g_log(nullptr, G_LOG_LEVEL_INFO, "line %04d %s", i, std::string(40, '.').c_str());
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%s", LAST_WARNING);
        g_log(nullptr, G_LOG_LEVEL_INFO, "%s", LAST_INFO);
        if (write(marker.in, "v", 1) != 1)
            _exit(2);
        exit(0); // the flush at exit runs here
    }
    close(channel.in);
    channel.in = -1;
    close(marker.in);
    marker.in = -1;

    std::string got;
    std::atomic<bool> exited = false;
    std::thread reader([&] {
        std::vector<char> buffer(row.chunk);
        while (row.reads_on || got.size() < row.read_before_stall) {
            struct pollfd p = {channel.out, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                if (exited)
                    break;
                continue;
            }
            size_t want = row.reads_on ? row.chunk : std::min(row.chunk, row.read_before_stall - got.size());
            ssize_t n = read(channel.out, buffer.data(), want);
            if (n <= 0)
                break;
            got.append(buffer.data(), static_cast<size_t>(n));
            usleep(row.pause_ms * 1000);
        }
    });
    char c = 0;
    ASSERT_EQ(read(marker.out, &c, 1), 1);
    int64_t logged = now_us();
    int status = 0;
    waitpid(pid, &status, 0);
    int64_t exit_us = now_us() - logged;
    exited = true;
    reader.join();
    got += read_all(channel.out, SIZE_MAX, 100);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(exit_us, EXIT_WAIT_US + 100 * 1000);

    std::string info = row.journal ? "<6>" : "";
    std::string warning = row.journal ? "<4>" : "";
    std::vector<std::string> lines;
    for (size_t at = 0; at < got.size();) {
        size_t end = got.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a cut line at the end: " << got.substr(at);
        lines.push_back(got.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], warning + LAST_WARNING);
    EXPECT_EQ(lines.back(), info + LAST_INFO);
    unsigned accounted = 2;
    int last = -1;
    for (size_t i = 0; i + 2 < lines.size(); i++) {
        const std::string &line = lines[i];
        if (line.rfind(info + "line ", 0) == 0) {
            int n = atoi(line.c_str() + info.size() + 5);
            EXPECT_GT(n, last) << "out of order: " << line;
            last = n;
            accounted++;
            continue;
        }
        ASSERT_EQ(line.rfind(warning, 0), 0u) << line;
        unsigned count = static_cast<unsigned>(atoi(line.c_str() + warning.size()));
        EXPECT_EQ(line + "\n", warning + (count == 1 ? DROPPED_1 : dropped_line(count))) << line;
        accounted += count;
    }
    EXPECT_EQ(accounted, LINES + 2u) << "lines neither written nor counted";
    channel.close_both();
    marker.close_both();
}

const ExitCase exit_cases[] = {
    {"small_pipe_never_read", make_small_pipe, false, 0, 4096, 0},
    // Pages read halfway: a page's room does not grow until it is read whole.
    {"small_pipe_read_in_odd_pieces_then_stalled", make_small_pipe, false, 5000, 700, 0},
    {"pipe_read_then_stalled", make_pipe, false, 100000, 4096, 0},
    {"socket_never_read", make_socket, false, 0, 4096, 0},
    {"journal_socket_read_then_stalled", make_socket, true, 3000, 500, 0},
    // A live reader of 1 KiB per 100 ms: the exit waits no longer for it.
    {"small_pipe_slow_reader", make_small_pipe, false, 0, 1024, 100, true},
    {"socket_slow_reader", make_socket, false, 0, 1024, 100, true},
};

INSTANTIATE_TEST_SUITE_P(Outputs, LastLines, ::testing::ValuesIn(exit_cases), RowName());

// --- the room kept, against what the kernel takes -----------------------------

struct RoomCase {
    const char *name;
    Channel (*make)();
    int size;                // the pipe's size or the socket's send buffer
    bool concurrent = false; // read by another thread at any moment, not between the writes
};

class Room : public ::testing::TestWithParam<RoomCase> {};

// Lines of random lengths written as the room allows, with reads of random
// sizes between them or at any moment: every write the room allows goes in
// whole, and however the output was filled and read, the last lines' write of
// EXIT_RESERVE_BYTES goes in.
TEST_P(Room, KeptForTheLastLinesWhateverTheReaderDoes)
{
    std::mt19937 random(20);
    std::string bytes(8192, 'r');
    std::vector<char> sink(65536);
    for (int round = 0; round < (GetParam().concurrent ? 10 : 40); round++) {
        Channel channel = GetParam().make();
        bool socket = GetParam().make == make_socket;
        if (socket) {
            setsockopt(channel.in, SOL_SOCKET, SO_SNDBUF, &GetParam().size, sizeof(int));
        } else {
            ASSERT_GE(fcntl(channel.in, F_SETPIPE_SZ, GetParam().size), GetParam().size);
        }
        fcntl(channel.in, F_SETFL, fcntl(channel.in, F_GETFL) | O_NONBLOCK);
        output_room_start(channel.in, true);
        std::atomic<bool> stop = false;
        std::thread reader;
        if (GetParam().concurrent) {
            reader = std::thread([&, seed = round] {
                std::mt19937 own(static_cast<unsigned>(seed));
                std::vector<char> into(65536);
                while (!stop) {
                    struct pollfd p = {channel.out, POLLIN, 0};
                    if (poll(&p, 1, 10) > 0 &&
                        read(channel.out, into.data(),
                             1 + own() % std::min<size_t>(into.size(), 2 * GetParam().size)) < 0)
                        return;
                    usleep(own() % 200);
                }
            });
        }
        size_t taken = 0;
        for (int step = 0; step < (GetParam().concurrent ? 4000 : 400); step++) {
            size_t length = 1 + random() % 300;
            OutputRoom room = output_room(length);
            // No ASSERT while the reader runs: it must be stopped first.
            if (room.now > length) {
                ADD_FAILURE() << "room for " << room.now << " bytes of " << length;
                break;
            }
            if (room.now == length) {
                ssize_t n = socket ? send(channel.in, bytes.data(), length, MSG_DONTWAIT)
                                   : write(channel.in, bytes.data(), length);
                if (n != static_cast<ssize_t>(length)) {
                    ADD_FAILURE() << "a write the room allowed was refused: round " << round << ", step "
                                  << step;
                    break;
                }
                output_room_took(length);
                taken++;
            }
            if (!GetParam().concurrent && random() % 8 == 0) {
                ssize_t n = read(channel.out, sink.data(),
                                 1 + random() % std::min<size_t>(sink.size(), GetParam().size / 2));
                ASSERT_GT(n, 0);
            }
        }
        if (reader.joinable()) {
            stop = true;
            reader.join();
        }
        ssize_t last = socket ? send(channel.in, bytes.data(), EXIT_RESERVE_BYTES, MSG_DONTWAIT)
                              : write(channel.in, bytes.data(), EXIT_RESERVE_BYTES);
        EXPECT_EQ(last, static_cast<ssize_t>(EXIT_RESERVE_BYTES)) << "round " << round;
        // Not so careful that nothing goes in.
        EXPECT_GT(taken, 20u);
        channel.close_both();
    }
}

const RoomCase room_cases[] = {
    {"pipe_one_page", make_pipe, 4096},
    {"pipe_two_pages", make_pipe, 8192},
    {"pipe_sixteen_pages", make_pipe, 65536},
    // A reader that may empty the pipe between the look at it and the write.
    {"pipe_one_page_concurrent_reader", make_pipe, 4096, true},
    {"pipe_two_pages_concurrent_reader", make_pipe, 8192, true},
    {"socket_small", make_socket, 4096},
    {"socket_default", make_socket, 212992},
};

INSTANTIATE_TEST_SUITE_P(Outputs, Room, ::testing::ValuesIn(room_cases), RowName());

} // namespace
