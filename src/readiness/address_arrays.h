// SPDX-License-Identifier: MIT
// Walks over the service's NULL-terminated address arrays, shared by both
// readiness checks. A NULL array, which a successful read may hand out,
// counts as empty.
#pragma once

#include <cstdint>
#include <cstring>

template <typename Entry> bool array_is_empty(Entry *const *array)
{
    return array == nullptr || array[0] == nullptr;
}

// Whether any entry was obtained the given way; the walk stops at the first.
template <typename Entry> bool has_origin(Entry *const *addresses, int32_t origin)
{
    for (Entry *const *entry = addresses; entry != nullptr && *entry != nullptr; entry++) {
        if ((*entry)->origin == origin)
            return true;
    }
    return false;
}

template <typename Entry> bool has_address_text(Entry *const *addresses, const char *text)
{
    for (Entry *const *entry = addresses; *entry != nullptr; entry++) {
        if (strcmp((*entry)->address, text) == 0)
            return true;
    }
    return false;
}

// Every configured address text has a byte-wise equal address text; the
// first one missing ends the walk. Origins play no part, and one address
// may serve any number of configured entries.
template <typename Config, typename Address>
bool static_addresses_present(Config *const *configs, Address *const *addresses)
{
    if (array_is_empty(configs))
        return true;
    if (array_is_empty(addresses))
        return false;
    for (Config *const *config = configs; *config != nullptr; config++) {
        if (!has_address_text(addresses, (*config)->address))
            return false;
    }
    return true;
}
