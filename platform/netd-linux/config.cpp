// SPDX-License-Identifier: MIT
// Parsing and checking the interface configuration with GKeyFile.
#include "config.h"

#include <arpa/inet.h>
#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unordered_set>

#include "config_file.h"

namespace {

// The readers below fill this in where they fail and return false; config_load turns it into the
// error text. After a true return it holds nothing of use.
struct Problem {
    std::string group, key, value, reason;
};

// One accepted spelling and the value it stands for. The match is by strcmp, so case counts:
// "DHCP" is refused where "dhcp" is taken.
template <typename T> struct Choice {
    const char *text;
    T value;
};

constexpr Choice<Ipv4Mode> IPV4_MODES[] = {
    {"disabled", Ipv4Mode::DISABLED}, {"static", Ipv4Mode::STATIC}, {"dhcp", Ipv4Mode::DHCP}};
constexpr Choice<Ipv6Mode> IPV6_MODES[] = {{"disabled", Ipv6Mode::DISABLED},
                                           {"static", Ipv6Mode::STATIC},
                                           {"link-local", Ipv6Mode::LINK_LOCAL},
                                           {"stateless", Ipv6Mode::STATELESS},
                                           {"stateful", Ipv6Mode::STATEFUL}};
constexpr Choice<bool> BOOLEANS[] = {{"true", true}, {"false", false}};

// Leaves *out alone when nothing matches, so a refused text never overwrites the value already
// there.
template <typename T, size_t N> bool choose(const Choice<T> (&choices)[N], const char *text, T *out)
{
    for (const auto &choice : choices) {
        if (strcmp(choice.text, text) == 0) {
            *out = choice.value;
            return true;
        }
    }
    return false;
}

// Builds the reason from the same table that choose searches, so the two cannot drift apart:
// BOOLEANS gives "not one of true, false".
template <typename T, size_t N> std::string one_of(const Choice<T> (&choices)[N])
{
    std::string out = "not one of";
    for (size_t i = 0; i < N; i++)
        out += std::string(i == 0 ? " " : ", ") + choices[i].text;
    return out;
}

// "address" or "address/prefix"; written back as inet_ntop writes it, so
// that it compares byte for byte with the addresses the kernel reports.
bool parse_address(int family, const char *item, StaticAddress *out)
{
    uint32_t max_prefix = family == AF_INET ? 32 : 128;
    std::string address = item;
    uint32_t prefix = max_prefix;
    size_t slash = address.find('/');
    if (slash != std::string::npos) {
        std::string digits = address.substr(slash + 1);
        address.resize(slash);
        if (digits.empty() || digits.size() > 3 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        prefix = static_cast<uint32_t>(strtoul(digits.c_str(), nullptr, 10));
        if (prefix > max_prefix)
            return false;
    }
    // Both buffers are sized for IPv6; an IPv4 address fills just the first four bytes.
    unsigned char bytes[16];
    char text[INET6_ADDRSTRLEN];
    // The round trip gives the canonical spelling: "2001:DB8:0::1" is stored as "2001:db8::1".
    if (inet_pton(family, address.c_str(), bytes) != 1 ||
        inet_ntop(family, bytes, text, sizeof(text)) == nullptr)
        return false;
    *out = StaticAddress{text, prefix};
    return true;
}

// A value that GKeyFile cannot read as text: a bad escape, or bytes that are not UTF-8.
void unreadable(GKeyFile *file, const char *group, const char *key, Problem *problem)
{
    // g_key_file_get_value returns the raw text without decoding escapes, so it can still quote a
    // value that the string getters refused.
    g_autofree char *value = g_key_file_get_value(file, group, key, nullptr);
    *problem = {group, key, value != nullptr ? value : "", "not valid key-file text"};
}

// A key's position here is its bit in KeySet. The spellings must agree with those read_group
// passes on: a name missing from this table always counts as absent, and its setting would keep
// the default.
constexpr const char *KNOWN_KEYS[] = {"ignore", "ipv4",           "ipv4-addresses", "ipv4-link-local",
                                      "ipv6",   "ipv6-addresses", "ipv6-ra-address"};

// The keys of KNOWN_KEYS that a group has, as bits by index.
using KeySet = unsigned;

bool has(KeySet present, const char *key)
{
    for (size_t i = 0; i < std::size(KNOWN_KEYS); i++) {
        if (strcmp(KNOWN_KEYS[i], key) == 0)
            return present & (1u << i);
    }
    return false;
}

// An absent key succeeds and leaves *out at its default. The table comes as a pointer to the
// array, because an array passed by value to an auto parameter would decay and lose the length
// that choose and one_of deduce.
bool read_choice_key(GKeyFile *file, const char *group, KeySet present, const char *key, Problem *problem,
                     auto choices, auto *out)
{
    if (!has(present, key))
        return true;
    g_autoptr(GError) error = nullptr;
    g_autofree char *raw = g_key_file_get_string(file, group, key, &error);
    // GLib may hand out a value and an error together (a trailing backslash).
    if (error != nullptr) {
        unreadable(file, group, key, problem);
        return false;
    }
    // Strips in place after GLib has decoded escapes, so a space written as \s at either end is
    // dropped too.
    g_strstrip(raw);
    if (choose(*choices, raw, out))
        return true;
    *problem = {group, key, raw, one_of(*choices)};
    return false;
}

// Items are separated by semicolons, GKeyFile's default. As with read_choice_key, an absent key
// leaves *out untouched, while a key with an empty value succeeds with an empty list.
bool read_address_key(GKeyFile *file, const char *group, KeySet present, const char *key, int family,
                      Problem *problem, std::vector<StaticAddress> *out)
{
    if (!has(present, key))
        return true;
    gsize count = 0;
    g_autoptr(GError) error = nullptr;
    g_auto(GStrv) items = g_key_file_get_string_list(file, group, key, &count, &error);
    if (error != nullptr) {
        unreadable(file, group, key, problem);
        return false;
    }
    // Cleared only once the list could be read. If a later item is bad, *out keeps the items
    // before it; config_load then drops the whole group.
    out->clear();
    for (gsize i = 0; i < count; i++) {
        g_strstrip(items[i]);
        StaticAddress address;
        if (!parse_address(family, items[i], &address)) {
            *problem = {group, key, items[i],
                        family == AF_INET ? "not an IPv4 address" : "not an IPv6 address"};
            return false;
        }
        out->push_back(address);
    }
    return true;
}

// The group's keys are listed once: a file of tens of thousands of groups
// is read without asking for each of the seven keys of each group.
bool read_group(GKeyFile *file, const char *group, InterfaceConfig *config, Problem *problem)
{
    g_auto(GStrv) keys = g_key_file_get_keys(file, group, nullptr, nullptr);
    KeySet present = 0;
    for (char **key = keys; key != nullptr && *key != nullptr; key++) {
        // The table's size stands for "not found", since no index reaches it; the inner loop stops
        // as soon as known changes.
        size_t known = std::size(KNOWN_KEYS);
        for (size_t i = 0; i < std::size(KNOWN_KEYS) && known == std::size(KNOWN_KEYS); i++) {
            if (strcmp(KNOWN_KEYS[i], *key) == 0)
                known = i;
        }
        if (known == std::size(KNOWN_KEYS)) {
            g_autofree char *value = g_key_file_get_value(file, group, *key, nullptr);
            *problem = {group, *key, value != nullptr ? value : "", "not a known key"};
            return false;
        }
        present |= 1u << known;
    }
    // The chain stops at the first bad value, so with several the one reported follows this order,
    // not the file's. Unknown keys were already refused above, before any value is looked at.
    return read_choice_key(file, group, present, "ignore", problem, &BOOLEANS, &config->ignore) &&
           read_choice_key(file, group, present, "ipv4", problem, &IPV4_MODES, &config->ipv4) &&
           read_address_key(file, group, present, "ipv4-addresses", AF_INET, problem,
                            &config->ipv4_addresses) &&
           read_choice_key(file, group, present, "ipv4-link-local", problem, &BOOLEANS,
                           &config->ipv4_link_local) &&
           read_choice_key(file, group, present, "ipv6", problem, &IPV6_MODES, &config->ipv6) &&
           read_address_key(file, group, present, "ipv6-addresses", AF_INET6, problem,
                            &config->ipv6_addresses) &&
           read_choice_key(file, group, present, "ipv6-ra-address", problem, &BOOLEANS,
                           &config->ipv6_ra_address);
}

// A group name that can never be matched, or that GLib's matcher cannot take.
bool group_name_problem(const char *name, std::string *reason)
{
    // The length also guards the white space test: for an empty name, name[length - 1] would lie
    // outside the string.
    size_t length = strlen(name);
    if (!g_utf8_validate(name, static_cast<gssize>(length), nullptr)) {
        *reason = "group [" + config_printable(name) + "] is not UTF-8 text";
        return true;
    }
    // Interface names hold no white space, so no name can match such a group.
    if (length > 0 && (g_ascii_isspace(name[0]) || g_ascii_isspace(name[length - 1]))) {
        *reason = "group [" + config_printable(name) + "] begins or ends with a space, so it can never match";
        return true;
    }
    return false;
}

} // namespace

std::string config_path()
{
    // A variable set to the empty string counts as unset.
    const char *path = getenv(CONFIG_PATH_VARIABLE);
    return path != nullptr && *path != '\0' ? path : DEFAULT_CONFIG_PATH;
}

// All or nothing: on false *groups is empty and *error says why. On true the groups stand in file
// order, which ConfigMatcher relies on for precedence.
bool config_load(const std::string &path, std::vector<ConfigGroup> *groups, std::string *error)
{
    groups->clear();
    const std::string invalid = "Invalid configuration in " + path + ": ";
    std::string text;
    bool missing = false;
    std::string reason;
    if (!config_file_read(path, &text, &missing, &reason)) {
        *error = invalid + reason;
        return false;
    }
    // No file is a valid configuration without groups, not an error.
    if (missing)
        return true;
    // Runs on the raw text before GLib parses it, so its complaint is the one reported when both
    // would object.
    if (!config_file_check(text, &reason)) {
        *error = invalid + reason;
        return false;
    }

    g_autoptr(GKeyFile) file = g_key_file_new();
    g_autoptr(GError) gerror = nullptr;
    if (!g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, &gerror)) {
        // GLib's message quotes the line it stopped at, whatever its length.
        *error = invalid + config_printable(gerror->message, 4 * CONFIG_QUOTE_BYTES);
        return false;
    }

    g_auto(GStrv) names = g_key_file_get_groups(file, nullptr);
    for (char **name = names; *name != nullptr; name++) {
        if (group_name_problem(*name, &reason)) {
            *error = invalid + reason;
            groups->clear();
            return false;
        }
        // The config starts from InterfaceConfig's own defaults, and read_group overwrites only
        // what the group's keys set.
        ConfigGroup group{*name, {}};
        Problem problem;
        if (!read_group(file, *name, &group.config, &problem)) {
            *error =
                invalid + config_entry_problem(problem.group, problem.key, problem.value, problem.reason);
            // One bad group discards the good ones before it: a valid [eth0] followed by a faulty
            // [wlan0] loads neither.
            groups->clear();
            return false;
        }
        groups->push_back(std::move(group));
    }
    return true;
}

namespace {

// The name as GLib's matcher can take it; repaired points to the copy if one was needed.
const char *utf8_name(const char *name, char **repaired)
{
    *repaired = g_utf8_validate(name, -1, nullptr) ? nullptr : g_utf8_make_valid(name, -1);
    // The result points into either name or the copy, so the caller must keep both alive while
    // using it and must free the copy with g_free.
    return *repaired != nullptr ? *repaired : name;
}

} // namespace

// Sorts the patterns by how they can be looked up, keeping each one's position in groups as its
// index. For [eth0], [wl*], [*], exact_ gets eth0 with 0, wildcards_by_first_ gets 'w' with 1, and
// leading_wildcards_ gets 2.
ConfigMatcher::ConfigMatcher(const std::vector<ConfigGroup> &groups)
{
    entries_.reserve(groups.size());
    for (size_t i = 0; i < groups.size(); i++) {
        const std::string &pattern = groups[i].pattern;
        Entry entry;
        int index = static_cast<int>(i);
        if (pattern.find_first_of("*?") == std::string::npos) {
            entry.exact = pattern;
            exact_.emplace(pattern, index);
        } else {
            entry.compiled.reset(g_pattern_spec_new(pattern.c_str()));
            // pattern[0] exists, because a pattern reaching this branch holds at least one
            // wildcard.
            entry.first = pattern[0];
            entry.leading_wildcard = pattern[0] == '*' || pattern[0] == '?';
            if (entry.leading_wildcard)
                leading_wildcards_.push_back(index);
            else
                wildcards_by_first_.emplace_back(static_cast<unsigned char>(pattern[0]), index);
        }
        // Every group gets an entry, so an index into entries_ is also the index into groups.
        entries_.push_back(std::move(entry));
    }
    // Pairs sort by byte and then by index, so patterns sharing a first byte stay in file order.
    // The search and the early stop in first_match need both.
    std::sort(wildcards_by_first_.begin(), wildcards_by_first_.end());
}

// True means the walk can stop: either this pattern matched and is now *first, or it stands after
// the best match so far. Since indices rise along a walk, nothing later could win.
bool ConfigMatcher::ends_walk(int index, const char *text, int *first) const
{
    if (*first >= 0 && index > *first)
        return true;
    if (!g_pattern_spec_match_string(entries_[static_cast<size_t>(index)].compiled.get(), text))
        return false;
    *first = index;
    return true;
}

// Returns the index of the earliest matching group, or -1. File order beats exactness: with
// [eth*], [wlan0], [eth0], [*] and the name eth0, the exact lookup gives 2, the 'e' walk lowers it
// to 0, and the last walk stops at 3 without trying it.
int ConfigMatcher::first_match(const char *name) const
{
    g_autofree char *repaired = nullptr;
    const char *text = utf8_name(name, &repaired);
    auto exact = exact_.find(text);
    int first = exact != exact_.end() ? exact->second : -1;
    // A pattern that begins with a byte other than the name's cannot match it.
    // The two lists are each in file order: the earliest match of either wins.
    auto byte = static_cast<unsigned char>(text[0]);
    // Index 0 is the smallest possible, so the search lands on the first pair with this byte.
    for (auto it = std::lower_bound(wildcards_by_first_.begin(), wildcards_by_first_.end(),
                                    std::make_pair(byte, 0));
         it != wildcards_by_first_.end() && it->first == byte; ++it) {
        if (ends_walk(it->second, text, &first))
            break;
    }
    for (int index : leading_wildcards_) {
        if (ends_walk(index, text, &first))
            break;
    }
    return first;
}

// Tests one group alone, whatever comes before it, so it can be true for a group that first_match
// passes over. The index is not checked and must be below the number of groups.
bool ConfigMatcher::matches(size_t index, const char *name) const
{
    g_autofree char *repaired = nullptr;
    const char *text = utf8_name(name, &repaired);
    const Entry &entry = entries_[index];
    return entry.compiled != nullptr ? g_pattern_spec_match_string(entry.compiled.get(), text)
                                     : entry.exact == text;
}

// Returns, in file order, the groups that match no name at all. Precedence plays no part: with
// [*], [eth0] and the name eth0, neither is returned, though first_match picks only [*]. With no
// names, every group is returned.
std::vector<int> ConfigMatcher::matching_none(const std::vector<std::string> &names) const
{
    std::unordered_set<std::string> exact_names;
    std::vector<std::string> by_first[256];
    std::vector<std::string> all;
    for (const std::string &name : names) {
        g_autofree char *repaired = nullptr;
        std::string text = utf8_name(name.c_str(), &repaired);
        exact_names.insert(text);
        // Copied here before the move on the next line, which leaves text unspecified.
        by_first[static_cast<unsigned char>(text[0])].push_back(text);
        all.push_back(std::move(text));
    }
    std::vector<int> out;
    for (size_t i = 0; i < entries_.size(); i++) {
        const Entry &entry = entries_[i];
        bool matched = false;
        if (entry.compiled == nullptr) {
            matched = exact_names.contains(entry.exact);
        } else {
            // As in first_match: a pattern that begins with a byte is tried
            // only against the names that begin with it.
            const std::vector<std::string> &candidates =
                entry.leading_wildcard ? all : by_first[static_cast<unsigned char>(entry.first)];
            for (size_t n = 0; n < candidates.size() && !matched; n++)
                matched = g_pattern_spec_match_string(entry.compiled.get(), candidates[n].c_str());
        }
        if (!matched)
            out.push_back(static_cast<int>(i));
    }
    return out;
}

const InterfaceConfig &config_defaults(void)
{
    // Built once, on the first call, and kept for the rest of the program, so callers may hold the
    // reference.
    static const InterfaceConfig defaults;
    return defaults;
}
