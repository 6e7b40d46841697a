// SPDX-License-Identifier: MIT
// Reading the configuration file safely, and the checks GKeyFile cannot make.
#include "config_file.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <unordered_set>
#include <string_view>

namespace {

// Loads a configuration file as bytes in bounded pieces, then walks the text line by line for what
// the key-file parser would accept silently, and words the reasons for both. Reading and checking
// are separate steps: the first touches the file system, the second only the string in memory. The
// walk uses small view helpers that trim blanks and pick out a group name without copying. Names
// and values taken from the file are escaped before they enter a reason, so it stays on one line.
// No state is kept between calls.
std::string errno_reason(int err)
{
    return g_strerror(err);
}

// Spelled out instead of calling isspace, so the result depends neither on the locale nor on the
// sign of char.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view strip_leading(std::string_view line)
{
    while (!line.empty() && is_space(line.front()))
        line.remove_prefix(1);
    return line;
}

std::string_view strip_trailing(std::string_view text)
{
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// A group line as GKeyFile reads it: "[name]", then at most blanks.
bool group_name(std::string_view line, std::string_view *name)
{
    if (line.empty() || line.front() != '[')
        return false;
    // The first ']' ends the name, so "[a]b]" leaves "b]" behind it and is no group line.
    size_t close = line.find(']');
    if (close == std::string_view::npos)
        return false;
    for (char c : line.substr(close + 1)) {
        if (c != ' ' && c != '\t')
            return false;
    }
    *name = line.substr(1, close - 1);
    return true;
}

// " (1 MiB)", " (64 KiB)": a limit as a reader knows it; "" for other sizes.
std::string size_in_words(size_t bytes)
{
    if (bytes != 0 && bytes % (1024 * 1024) == 0)
        return " (" + std::to_string(bytes / (1024 * 1024)) + " MiB)";
    // Reached only when the size is no whole number of MiB: 1572864 gives " (1536 KiB)", 1500
    // gives nothing.
    if (bytes != 0 && bytes % 1024 == 0)
        return " (" + std::to_string(bytes / 1024) + " KiB)";
    return "";
}

std::string line_problem(size_t number, std::string_view line, const std::string &reason)
{
    return "line " + std::to_string(number) + ": \"" + config_printable(std::string(line)) + "\" " + reason;
}

} // namespace

bool config_file_read(const std::string &path, std::string *text, bool *missing, std::string *reason,
                      size_t max_bytes)
{
    // Both outputs are reset first, so a missing file or a masked one leaves an empty text.
    text->clear();
    *missing = false;
    // Checked before the open, which could block on a FIFO or act on a device.
    struct stat st;
    // stat follows symbolic links: a link is judged by its target, and a dangling one counts as
    // missing.
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            *missing = true;
            return true;
        }
        *reason = errno_reason(errno);
        return false;
    }
    // A file masked by a link to /dev/null, as systemd masks one, is empty.
    if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3))
        return true;
    if (!S_ISREG(st.st_mode)) {
        *reason = "not a regular file";
        return false;
    }
    // O_NONBLOCK keeps the open from waiting should a FIFO have taken the path's place since the
    // stat; O_NOCTTY keeps a terminal from becoming the controlling one.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // The file was removed between the stat and the open, which is the same as never having
        // been there.
        if (errno == ENOENT) {
            *missing = true;
            return true;
        }
        *reason = errno_reason(errno);
        return false;
    }
    // The path may have been replaced since the stat.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *reason = "not a regular file";
        return false;
    }
    std::string too_big = "larger than " + std::to_string(max_bytes) + " bytes" + size_in_words(max_bytes);
    if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
        close(fd);
        *reason = too_big;
        return false;
    }
    // Read to one byte past the limit: the file may grow while it is read.
    // In pieces, so that memory follows the file's size, not the limit's.
    text->reserve(static_cast<size_t>(st.st_size) + 1);
    char piece[4096];
    while (text->size() <= max_bytes) {
        // With a limit of 1048576 and as many bytes held, this asks for one more byte; getting it
        // proves the file too large.
        size_t want = std::min(sizeof(piece), max_bytes + 1 - text->size());
        ssize_t n = read(fd, piece, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved before close, which may overwrite errno.
            int err = errno;
            close(fd);
            text->clear();
            *reason = errno_reason(err);
            return false;
        }
        if (n == 0)
            break;
        text->append(piece, static_cast<size_t>(n));
    }
    close(fd);
    // The size from fstat was within the limit, so the file grew during the read; the partial text
    // is dropped.
    if (text->size() > max_bytes) {
        text->clear();
        *reason = too_big;
        return false;
    }
    return true;
}

bool config_file_check(const std::string &text, std::string *reason)
{
    // Views into text, which outlives them: the groups hashed, for tens of
    // thousands of them; a group's few keys in a tree, cleared at each group.
    std::unordered_set<std::string_view> groups;
    std::set<std::string_view> keys;
    std::string group;
    bool in_group = false;
    std::string_view rest = text;
    // Counts every line from 1, including the blank lines and comments that are skipped below.
    for (size_t number = 1; !rest.empty(); number++) {
        size_t end = rest.find('\n');
        std::string_view raw = rest.substr(0, end);
        // A last line without a newline takes all that is left, which ends the loop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        std::string_view line = strip_leading(raw);
        // Accepts files with CRLF line ends; otherwise the '\r' would count as part of the value
        // quoted in a message.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        size_t equals = line.find('=');
        // A line starting with '=' has no key, and one starting with '[' can only be a group, so
        // "[a]=b" is refused further down.
        bool is_key = equals != std::string_view::npos && equals > 0 && line.front() != '[';
        std::string_view name;
        // Tested before comments are skipped, so a NUL byte in a comment is refused too.
        if (line.find('\0') != std::string_view::npos) {
            if (is_key && in_group) {
                std::string_view value = strip_leading(line.substr(equals + 1));
                *reason = config_entry_problem(group, std::string(strip_trailing(line.substr(0, equals))),
                                               std::string(value), "not text: it holds a NUL byte");
            } else {
                *reason = line_problem(number, line, "holds a NUL byte");
            }
            return false;
        }
        if (line.empty() || line.front() == '#')
            continue;
        if (group_name(line, &name)) {
            if (!groups.emplace(name).second) {
                *reason = "group [" + config_printable(std::string(name)) + "] is given twice";
                return false;
            }
            group = name;
            in_group = true;
            // Keys need to be unique only within their group.
            keys.clear();
            continue;
        }
        if (!is_key) {
            *reason = line_problem(number, line, "is not a group, a key=value pair or a comment");
            return false;
        }
        // Before the first group GKeyFile refuses the file itself.
        if (!in_group)
            continue;
        // The first '=' splits the line: "a = b=c" has the key "a" and the value "b=c".
        std::string_view key = strip_trailing(line.substr(0, equals));
        // Called only when a message needs the value, so good lines cost no copy.
        auto value = [&] { return std::string(strip_leading(line.substr(equals + 1))); };
        if (key.find('[') != std::string::npos) {
            *reason = config_entry_problem(group, std::string(key), value(),
                                           "a localized value, which this file does not take");
            return false;
        }
        if (!keys.insert(key).second) {
            *reason = config_entry_problem(group, std::string(key), value(), "a second value for the key");
            return false;
        }
    }
    return true;
}

std::string config_printable(const std::string &text, size_t max)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        // Tested only where a character starts: with max 64, a three-byte character at offset 63
        // is kept whole and the cut follows at 66. A text of exactly max bytes gets no dots.
        if (i >= max) {
            out += "...";
            break;
        }
        const char *p = text.data() + i;
        gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(text.size() - i));
        // -1 marks an invalid sequence and -2 an incomplete one. One byte is escaped and decoding
        // resumes at the next, so valid text after a bad byte stays readable.
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || c < 0x20 || c == 0x7f) {
            char escaped[5];
            // Without the cast a negative char would be sign-extended and print as ffffffe9
            // instead of e9.
            snprintf(escaped, sizeof(escaped), "\\x%02x", static_cast<unsigned char>(*p));
            out += escaped;
            i++;
            continue;
        }
        size_t length = static_cast<size_t>(g_utf8_next_char(p) - p);
        out.append(p, length);
        i += length;
    }
    return out;
}

std::string config_entry_problem(const std::string &group, const std::string &key, const std::string &value,
                                 const std::string &reason)
{
    // Each part is shortened on its own, so a long value cannot push out the group or key. The
    // reason is inserted as given and has to read on after "is".
    return "group [" + config_printable(group) + "], key " + config_printable(key) + ": \"" +
           config_printable(value) + "\" is " + reason;
}
