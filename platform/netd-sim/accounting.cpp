// SPDX-License-Identifier: MIT
// Accounting of everything handed out: which pointer is what, who handed it
// out, who released it, and the violations seen on the way.
#include <algorithm>

#include "sim_internal.h"

// GCC defines __SANITIZE_ADDRESS__ under -fsanitize=address; Clang never
// does, it answers __has_feature instead.
#if defined(__SANITIZE_ADDRESS__)
#define NETD_SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Nested rather than joined with && in the #elif: a preprocessor that lacks __has_feature could
// not parse its call there, even behind the defined() test.
#define NETD_SIM_ASAN 1
#endif
#endif

#ifdef NETD_SIM_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace netd_sim::detail {

namespace {

// A released handle or array stays allocated, and under ASan unreadable, so
// that the caller's own use of it after release is caught too.
void set_poisoned(const Block &block, bool poisoned)
{
#ifdef NETD_SIM_ASAN
    if (poisoned)
        ASAN_POISON_MEMORY_REGION(block.memory, block.size);
    else
        ASAN_UNPOISON_MEMORY_REGION(block.memory, block.size);
#else
    (void)block;
    (void)poisoned;
#endif
}

// The subscription flag decides two things: whether hand_out_item also lists the item in the
// subscriptions, and whether its leak reads "never cancelled" or "never released".
struct KindInfo {
    Kind kind;
    const char *text;
    bool subscription;
};

// Each new Kind needs a row: without one, kind_text gives "?" and is_subscription gives false, so
// a subscription of that kind would be left out of the subscriptions list.
const KindInfo KINDS[] = {
    {Kind::device, "device handle", false},
    {Kind::switching_sub, "active-device subscription", true},
    {Kind::device_sub, "device event subscription", true},
    {Kind::ipv4_address_sub, "IPv4 address subscription", true},
    {Kind::ipv6_address_sub, "IPv6 address subscription", true},
    {Kind::ipv4_event_sub, "IPv4 event subscription", true},
    {Kind::ipv6_event_sub, "IPv6 event subscription", true},
    {Kind::ipv4_addresses, "IPv4 address array", false},
    {Kind::ipv4_configs, "IPv4 static config array", false},
    {Kind::ipv6_addresses, "IPv6 address array", false},
    {Kind::ipv6_configs, "IPv6 static config array", false},
};

const KindInfo *info_of(Kind kind)
{
    for (const KindInfo &info : KINDS) {
        if (info.kind == kind)
            return &info;
    }
    return nullptr;
}

// A device handle of eth0 handed out by F reads "device handle of eth0 from F"; with no device
// name, "device handle from F".
std::string describe_item(const Item &item)
{
    std::string text = kind_text(item.kind);
    if (!item.device_name.empty())
        text += " of " + item.device_name;
    return text + " from " + item.handed_out_by;
}

std::string pointer_text(const void *pointer)
{
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%p", pointer);
    return buffer;
}

// The item behind a pointer that is not NULL, or nullptr after recording
// that the service never handed it out.
Item *handed_out_item(const void *pointer, const std::string &label)
{
    Item *item = find_item(pointer);
    if (item == nullptr)
        add_violation("unknown pointer: " + label + " given " + pointer_text(pointer) +
                      ", which the service never handed out");
    return item;
}

} // namespace

const char *kind_text(Kind kind)
{
    const KindInfo *info = info_of(kind);
    return info != nullptr ? info->text : "?";
}

bool is_subscription(Kind kind)
{
    const KindInfo *info = info_of(kind);
    return info != nullptr && info->subscription;
}

// The map takes ownership, while handed_out and subscriptions keep plain pointers to the same
// Item. The key is what lookups compare with later, and must be new: storing under one already
// present would destroy an Item the lists still point to.
Item *hand_out_item(std::unique_ptr<Item> item, const void *key, const std::string &label)
{
    Sim &s = sim();
    Item *raw = item.get();
    raw->handed_out_by = label;
    s.items[key] = std::move(item);
    s.handed_out.push_back(raw);
    if (is_subscription(raw->kind))
        s.subscriptions.push_back(raw);
    return raw;
}

// Released items are found too, since they stay in the map until forget_accounting; that is how a
// second release is told from a pointer never handed out.
Item *find_item(const void *pointer)
{
    auto &items = sim().items;
    auto found = items.find(pointer);
    return found == items.end() ? nullptr : found->second.get();
}

// Records no violation, whatever the pointer, and still names the device of a released item.
std::string journal_name(const void *pointer)
{
    if (pointer == nullptr)
        return "NULL";
    const Item *item = find_item(pointer);
    return item != nullptr ? item->device_name : "?";
}

void add_violation(const std::string &text)
{
    sim().violations.push_back(text);
}

// The checks stop at the first failure, so a call adds at most one violation; on nullptr it is
// already recorded. The kind comes before the release state: a released item of another kind is
// told as a wrong handle.
Item *usable_item(const void *pointer, Kind kind, const std::string &label)
{
    if (pointer == nullptr) {
        add_violation("null handle: " + label);
        return nullptr;
    }
    Item *item = handed_out_item(pointer, label);
    if (item == nullptr)
        return nullptr;
    if (item->kind != kind) {
        add_violation("wrong handle: " + label + " given the " + describe_item(*item));
        return nullptr;
    }
    if (item->released()) {
        add_violation("use after release: " + label + " given the " + describe_item(*item) +
                      ", released by " + item->released_by);
        return nullptr;
    }
    return item;
}

// Unlike in usable_item, NULL is let through without a violation. The item comes back still
// unreleased: the state changes only with mark_released.
Item *releasable_item(const void *pointer, std::initializer_list<Kind> kinds, const std::string &label)
{
    if (pointer == nullptr)
        return nullptr;
    Item *item = handed_out_item(pointer, label);
    if (item == nullptr)
        return nullptr;
    if (std::find(kinds.begin(), kinds.end(), item->kind) == kinds.end()) {
        add_violation("wrong release function: " + label + " given the " + describe_item(*item));
        return nullptr;
    }
    if (item->released()) {
        add_violation("double release: " + label + " of the " + describe_item(*item) +
                      ", already released by " + item->released_by);
        return nullptr;
    }
    return item;
}

// The label is kept for the messages of a later use or second release. The blocks are freed only
// in forget_accounting.
void mark_released(Item *item, const std::string &label)
{
    item->released_by = label;
    for (const Block &block : item->blocks)
        set_poisoned(block, true);
}

// Lines follow the order of handing out. Each item appended to held matches the line at the same
// index, provided that held was passed in empty.
std::vector<std::string> leak_lines(std::vector<const Item *> *held)
{
    std::vector<std::string> lines;
    for (const Item *item : sim().handed_out) {
        if (item->released())
            continue;
        lines.push_back("leak: " + describe_item(*item) +
                        (is_subscription(item->kind) ? ", never cancelled" : ", never released"));
        if (held != nullptr)
            held->push_back(item);
    }
    return lines;
}

void forget_accounting()
{
    Sim &s = sim();
    for (auto &entry : s.items) {
        for (const Block &block : entry.second->blocks) {
            // Lifted before the memory goes back to the allocator, so that no poisoning set by
            // hand outlives the block.
            set_poisoned(block, false);
            g_free(block.memory);
        }
    }
    // This destroys the Items, so the lists of plain pointers to them must be emptied along with
    // it.
    s.items.clear();
    s.handed_out.clear();
    s.subscriptions.clear();
    s.violations.clear();
    // Goes back with the list: left at 3, it would keep the next three violations from being
    // printed.
    s.violations_reported = 0;
    // A new Item could get the address of an old one, and its leak would then pass for already
    // reported.
    s.leaks_reported.clear();
}

// Can be called repeatedly, printing only what is new: after two violations the counter is 2, and
// a third is printed alone next time.
void report_problems()
{
    Sim &s = sim();
    for (; s.violations_reported < s.violations.size(); s.violations_reported++)
        fprintf(stderr, "netd-sim: %s\n", s.violations[s.violations_reported].c_str());

    std::vector<const Item *> held;
    std::vector<std::string> lines = leak_lines(&held);
    for (size_t i = 0; i < held.size(); i++) {
        auto &reported = s.leaks_reported;
        // Compared by item, not by text, since two leaks can have the same wording.
        if (std::find(reported.begin(), reported.end(), held[i]) != reported.end())
            continue;
        fprintf(stderr, "netd-sim: %s\n", lines[i].c_str());
        reported.push_back(held[i]);
    }
    fflush(stderr);
}

} // namespace netd_sim::detail

namespace netd_sim {

// Leaves the reported marks alone, so each call gives the full list, violations first. Whatever is
// still held at that moment counts as a leak.
std::vector<std::string> problems()
{
    std::vector<std::string> lines = detail::sim().violations;
    for (std::string &line : detail::leak_lines())
        lines.push_back(std::move(line));
    return lines;
}

} // namespace netd_sim
