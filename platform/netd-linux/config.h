// SPDX-License-Identifier: MIT
// The interface configuration file: one key-file group per interface-name pattern.
#pragma once

#include <glib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

constexpr const char DEFAULT_CONFIG_PATH[] = "/etc/netd/interfaces.conf";
constexpr const char CONFIG_PATH_VARIABLE[] = "NETD_INTERFACES_CONF";

enum class Ipv4Mode { DISABLED, STATIC, DHCP };
enum class Ipv6Mode { DISABLED, STATIC, LINK_LOCAL, STATELESS, STATEFUL };

struct StaticAddress {
    std::string text; // the kernel's text form, as inet_ntop writes it
    uint32_t prefix_length;
};

struct InterfaceConfig {
    bool ignore = false;
    Ipv4Mode ipv4 = Ipv4Mode::STATIC;
    std::vector<StaticAddress> ipv4_addresses;
    bool ipv4_link_local = false;
    Ipv6Mode ipv6 = Ipv6Mode::LINK_LOCAL;
    std::vector<StaticAddress> ipv6_addresses;
    bool ipv6_ra_address = true;
};

struct ConfigGroup {
    std::string pattern;
    InterfaceConfig config;
};

// The file named by NETD_INTERFACES_CONF, else the default path.
std::string config_path();

// Reads and checks the whole file. A missing file gives no groups. Only a
// regular file of at most 1 MiB is read; a group or key given twice, a
// localized key, a NUL byte, a group name that is not UTF-8 or begins or ends
// with a space are refused. On an error returns false with one message that
// names the file and, for a bad value, the group, the key and the value,
// quoted shortened.
bool config_load(const std::string &path, std::vector<ConfigGroup> *groups, std::string *error);

// The groups' patterns, each compiled once, for a file of tens of thousands
// of groups: one without wildcards is found by name, the others are tried in
// file order, up to the first exact match. GLib's matcher reads UTF-8 only,
// and a link name may be any bytes: each byte that is not UTF-8 becomes
// U+FFFD, one character for '?'.
class ConfigMatcher {
  public:
    ConfigMatcher() = default;
    explicit ConfigMatcher(const std::vector<ConfigGroup> &groups);
    // The index of the first group whose pattern matches the name; -1 for none.
    int first_match(const char *name) const;
    // Whether the pattern of group `index` matches the name.
    bool matches(size_t index, const char *name) const;
    // The groups whose patterns match none of the names, in file order.
    std::vector<int> matching_none(const std::vector<std::string> &names) const;

  private:
    struct PatternFree {
        void operator()(GPatternSpec *pattern) const { g_pattern_spec_free(pattern); }
    };
    struct Entry {
        std::string exact;                                   // a pattern without wildcards
        std::unique_ptr<GPatternSpec, PatternFree> compiled; // a pattern with wildcards
        char first = '\0';                                   // the pattern's first byte
        bool leading_wildcard = false;                       // which is '*' or '?'
    };
    std::vector<Entry> entries_;
    std::unordered_map<std::string, int> exact_; // its group
    // The groups with a wildcard: those that begin with a byte as (that
    // byte, the group), in byte and then file order, and those that begin
    // with a wildcard, in file order. A name is tried only against its own
    // byte's and the latter. (Flat, not a list per byte: the matcher is made
    // and moved at every start.)
    std::vector<std::pair<unsigned char, int>> wildcards_by_first_;
    std::vector<int> leading_wildcards_;

    // Tries group `index` for a name whose earliest match so far is *first
    // (-1 for none); true when the list being walked, in file order, can end.
    bool ends_walk(int index, const char *text, int *first) const;
};

// What an interface that no group names gets.
const InterfaceConfig &config_defaults(void);
