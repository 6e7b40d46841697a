// SPDX-License-Identifier: MIT
// The configuration parser: the input is the whole file. Oracles: the
// sanitizers (and GLib, which aborts on what it cannot take); a refused file
// gives one message naming the file; an accepted one holds only addresses in
// the kernel's text form with prefix lengths in range, and every group can
// be matched against link names, its own pattern and bytes that are not
// UTF-8 among them.
#include <arpa/inet.h>
#include <glib.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "config.h"
#include "fuzz_check.h"

namespace {

void check_addresses(const std::vector<StaticAddress> &list, int family, const std::string &group)
{
    for (const StaticAddress &a : list) {
        unsigned char bytes[16];
        char text[INET6_ADDRSTRLEN];
        FUZZ_CHECK(inet_pton(family, a.text.c_str(), bytes) == 1 &&
                       inet_ntop(family, bytes, text, sizeof(text)) != nullptr && a.text == text,
                   "group [%s]: address \"%s\" is not in the kernel's text form", group.c_str(),
                   a.text.c_str());
        FUZZ_CHECK(a.prefix_length <= (family == AF_INET ? 32u : 128u), "group [%s]: prefix length %u",
                   group.c_str(), a.prefix_length);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_input_path("interfaces.conf");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &path = fuzz_input_path("interfaces.conf");
    fuzz_write_input(path, data, size);

    std::vector<ConfigGroup> groups;
    std::string error;
    if (!config_load(path, &groups, &error)) {
        std::string prefix = "Invalid configuration in " + path + ": ";
        FUZZ_CHECK(error.compare(0, prefix.size(), prefix) == 0, "message \"%s\" does not name the file",
                   error.c_str());
        FUZZ_CHECK(groups.empty(), "a refused file left %zu groups", groups.size());
        return 0;
    }
    FUZZ_CHECK(error.empty(), "an accepted file with the message \"%s\"", error.c_str());

    ConfigMatcher matcher(groups);
    for (size_t i = 0; i < groups.size(); i++) {
        const ConfigGroup &group = groups[i];
        check_addresses(group.config.ipv4_addresses, AF_INET, group.pattern);
        check_addresses(group.config.ipv6_addresses, AF_INET6, group.pattern);
        // Every pattern matches its own text ('*' and '?' stand for
        // themselves too): its group or an earlier one is the first match.
        int first = matcher.first_match(group.pattern.c_str());
        FUZZ_CHECK(first >= 0 && static_cast<size_t>(first) <= i,
                   "group [%s] is matched by none up to its own", group.pattern.c_str());
    }
    // The first match is the first group whose pattern GLib's own matcher
    // matches, whichever way the matcher found it.
    for (const char *name : {"eth0", "", "\xff\xfe", "e\xc3"}) {
        g_autofree char *repaired =
            g_utf8_validate(name, -1, nullptr) ? nullptr : g_utf8_make_valid(name, -1);
        const char *text = repaired != nullptr ? repaired : name;
        int expected = -1;
        for (size_t i = 0; i < groups.size(); i++) {
            bool simple = g_pattern_match_simple(groups[i].pattern.c_str(), text);
            FUZZ_CHECK(matcher.matches(i, name) == simple, "[%s] and \"%s\": the matcher and GLib differ",
                       groups[i].pattern.c_str(), text);
            if (simple && expected < 0)
                expected = static_cast<int>(i);
        }
        FUZZ_CHECK(matcher.first_match(name) == expected, "\"%s\": first match %d, not %d", text,
                   matcher.first_match(name), expected);
    }
    return 0;
}
