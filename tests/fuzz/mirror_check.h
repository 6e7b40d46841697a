// SPDX-License-Identifier: MIT
// Building mirrors from fuzz input and checking what the mirror promises of
// itself, for the netlink and the diff harnesses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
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

// The service's walk over one datagram (message_fits, message_next), each
// message applied to the mirror as the socket source applies it.
void apply_datagram(Mirror *mirror, const Datagram &datagram, std::vector<MirrorChange> *changes);

std::string change_text(const MirrorChange &change);

// What a reader of the service sees of a link's usable addresses of one
// family: address, prefix, peer, flags, origin, in key order.
using Reported =
    std::vector<std::tuple<std::array<uint8_t, 16>, uint8_t, std::array<uint8_t, 4>, uint32_t, int32_t>>;
Reported reported(const Mirror &mirror, int32_t ifindex, int family);

// Both mirrors hold a link of this index, but not the same link
// (mirror_same_link): the diff tells the old one removed, a new one added.
bool replaced(const Mirror &before, const Mirror &after, int32_t ifindex);

// Keys match their records, and mirror_addresses returns exactly the usable
// addresses of a link and family in key order.
void check_mirror(const Mirror &mirror);
