// SPDX-License-Identifier: MIT
// Building mirrors from fuzz input and checking what the mirror promises of
// itself, for the netlink and the diff harnesses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mirror.h"

// The datagram in a buffer of exactly its own size, as aligned as the
// socket's, so that a read past its end is caught.
struct Datagram {
    std::unique_ptr<uint8_t[]> bytes;
    size_t length;
    Datagram(const uint8_t *data, size_t size) : bytes(new uint8_t[size > 0 ? size : 1]), length(size)
    {
        if (size > 0)
            memcpy(bytes.get(), data, size);
    }
};

std::string change_text(const MirrorChange &change);

// Keys match their records, and mirror_addresses returns exactly the usable
// addresses of a link and family in key order.
void check_mirror(const Mirror &mirror);
