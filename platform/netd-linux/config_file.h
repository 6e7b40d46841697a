// SPDX-License-Identifier: MIT
// The configuration file as bytes: read without blocking and within a size
// limit, checked for what GKeyFile lets through silently, and quoted safely
// in messages.
#pragma once

#include <cstddef>
#include <string>

// A larger file is refused without being read.
constexpr size_t CONFIG_MAX_BYTES = 1024 * 1024;
// The bytes of a value, group or key name that a message quotes.
constexpr size_t CONFIG_QUOTE_BYTES = 64;

// Reads the whole file into *text. A file that does not exist sets *missing
// and is no error; /dev/null reads as an empty file. A FIFO, another device
// or a directory is refused without being opened; so is a file larger than
// max_bytes. On an error returns false with the reason. (The service reads
// connman's records the same way.)
bool config_file_read(const std::string &path, std::string *text, bool *missing, std::string *reason,
                      size_t max_bytes = CONFIG_MAX_BYTES);

// What GKeyFile would merge, drop or cut silently: a NUL byte, a group given
// twice, a key given twice in a group, a localized key ("key[locale]"); and
// a line that is neither a group, a key=value pair nor a comment. On the
// first one returns false with the reason.
bool config_file_check(const std::string &text, std::string *reason);

// The text as it can be shown on one line: control bytes and bytes that are
// not UTF-8 written as \xNN, cut after max bytes of the original with "...".
std::string config_printable(const std::string &text, size_t max = CONFIG_QUOTE_BYTES);

// The reason for a bad entry: group [G], key K: "V" is REASON.
std::string config_entry_problem(const std::string &group, const std::string &key, const std::string &value,
                                 const std::string &reason);
