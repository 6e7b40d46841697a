// SPDX-License-Identifier: MIT
// The roles of a link, from its own link message and its master's.
#include "link_roles.h"

#include <fcntl.h>
#include <linux/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "netd/netd_values.h"

namespace {

// The kind of the link's master: the link's own IFLA_INFO_SLAVE_KIND, else
// the master's IFLA_INFO_KIND.
std::string master_kind(const LinkInfo &link, const LinkRecord *master)
{
    if (!link.slave_kind.empty())
        return link.slave_kind;
    return master != nullptr ? master->info.kind : std::string();
}

} // namespace

bool link_is_aggregate_port(const LinkInfo &link)
{
    // Bonding marks its ports IFF_SLAVE; team does not, but names itself as
    // their master's kind like bonding does.
    if (link.flags & IFF_SLAVE)
        return true;
    return link.master != 0 && (link.slave_kind == "bond" || link.slave_kind == "team");
}

const LinkRecord *link_bridge(const Mirror &mirror, const LinkInfo &link)
{
    if (link.master == 0)
        return nullptr;
    const LinkRecord *master = mirror_link(mirror, link.master);
    if (master == nullptr)
        return nullptr;
    std::string kind = master_kind(link, master);
    if (kind == "bridge")
        return master;
    // Every port of an openvswitch datapath has it as master, the bridge's own
    // internal port too; that one, of kind "openvswitch" itself, is the
    // bridge's face with the addresses, like a Linux bridge device.
    if (kind == "openvswitch" && link.kind != "openvswitch")
        return master;
    return nullptr;
}

int32_t link_type(const LinkInfo &link)
{
    return link.kind == "dsa" ? NETD_DEVICE_TYPE_SWITCH_PORT : NETD_DEVICE_TYPE_ETHERNET;
}

int link_ipv6_enabled(const LinkInfo &link, int32_t *enabled)
{
    switch (link.ipv6) {
    case KernelIpv6::ENABLED:
        *enabled = NETD_ENABLED;
        return 0;
    case KernelIpv6::DISABLED:
        *enabled = NETD_DISABLED;
        return 0;
    case KernelIpv6::NOT_GIVEN:
        break;
    }
    return link_ipv6_enabled_from_proc(link.name.c_str(), enabled);
}

int link_ipv6_enabled_from_proc(const char *name, int32_t *enabled)
{
    std::string path = std::string("/proc/sys/net/ipv6/conf/") + name + "/disable_ipv6";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    char text[16];
    ssize_t length = read(fd, text, sizeof(text) - 1);
    int err = errno;
    close(fd);
    if (length < 0)
        return -err;
    text[length] = '\0';
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (end == text)
        return -EIO;
    *enabled = value == 0 ? NETD_ENABLED : NETD_DISABLED;
    return 0;
}
