// SPDX-License-Identifier: MIT
// The interface configuration file: one key-file group per interface-name pattern.
#pragma once

#include <cstdint>
#include <string>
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

// The first group whose pattern matches the name, else the defaults.
const InterfaceConfig &config_for(const std::vector<ConfigGroup> &groups, const char *name);
