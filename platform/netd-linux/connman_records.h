// SPDX-License-Identifier: MIT
// connman's records of the services it manages, for the one fact the kernel
// cannot give: which permanent IPv4 address is connman's DHCP lease.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "netlink_message.h"

// What a service's record says of its IPv4 side.
struct ConnmanRecord {
    std::string ident; // the hardware address in the service's name, as connman writes it
    bool dhcp_lease = false;
    std::array<uint8_t, 4> last_address{}; // the lease, when dhcp_lease
};

// The records' folder: NETD_CONNMAN_STORAGE, else connman's own.
std::string connman_storage_path(void);

// A service's name ("ethernet_525400123456_cable", "wifi_<mac>_<ssid>_managed_psk")
// with the hardware address it names; false for a name of another shape.
bool connman_service_ident(const std::string &service, std::string *ident);

// A record's text read into *record: a lease when its group, named for the
// service, has IPv4.method=dhcp and an IPv4 address in IPv4.DHCP.LastAddress.
// False for a name of another shape or a text that is not a key file.
bool connman_record_parse(const std::string &service, const std::string &text, ConnmanRecord *record);

// net_init: reads every service's record and watches the folder, so that a
// record written later re-classes the addresses it names. Without the folder
// (no connman) nothing is read or watched.
void connman_records_start(void);
// net_deinit.
void connman_records_stop(void);

// Whether the record of a service on this link (named for its current or
// its permanent hardware address) holds this IPv4 address as its DHCP lease.
bool connman_lease_recorded(const LinkInfo &link, const AddressInfo &address);
