// SPDX-License-Identifier: MIT
// The contract's driver for netd-linux: real kernel links in a network
// namespace of the test process's own (made at start, gone with the
// process), changed with ip(8); the configuration written to a file of its
// own that NETD_INTERFACES_CONF names. Needs root.
//
// A device is a veth link whose peer (name + "p") is ignored by the
// configuration: the peer's state is the device's carrier.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "driver.h"
#include "netd/netd_values.h"
#include "netlink_socket.h"

namespace contract {
namespace {

constexpr const char *LEASE_LIFETIME = "300";

// Runs ip with the given arguments and returns what it printed; a failure
// fails the case.
std::string ip(std::vector<std::string> args)
{
    args.insert(args.begin(), "ip");
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    g_autofree char *out = nullptr;
    g_autofree char *err = nullptr;
    g_autoptr(GError) error = nullptr;
    int status = 0;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
                      &status, &error)) {
        ADD_FAILURE() << "cannot run ip: " << error->message;
        return "";
    }
    if (!g_spawn_check_wait_status(status, nullptr)) {
        std::string line;
        for (size_t i = 0; i + 1 < argv.size(); i++)
            line += std::string(i ? " " : "") + argv[i];
        ADD_FAILURE() << line << ": " << (err != nullptr ? err : "");
    }
    return out != nullptr ? out : "";
}

// Waits until the kernel has set the link's operational state up. A new
// veth's carrier comes at once, but the state (and IFF_RUNNING with it) only
// when the kernel's deferred link watch runs, up to a second later: that late
// change would reach a case as a notification of its own.
void wait_operstate_up(const std::string &name)
{
    for (int attempt = 0; attempt < 300; attempt++) {
        if (ip({"-o", "link", "show", "dev", name}).find(" state UP ") != std::string::npos)
            return;
        g_usleep(10 * 1000);
    }
    ADD_FAILURE() << name << ": operational state not up after 3 s";
}

std::string join(const std::vector<std::string> &list)
{
    std::string out;
    for (const std::string &item : list)
        out += item + ";";
    return out;
}

// The configuration file's word for an IPv6 configuration mode.
const char *ipv6_mode_text(int32_t mode)
{
    switch (mode) {
    case NETD_IPV6_CONFIG_STATIC:
        return "static";
    case NETD_IPV6_CONFIG_LINK_LOCAL:
        return "link-local";
    case NETD_IPV6_CONFIG_STATELESS:
        return "stateless";
    default:
        return "stateful";
    }
}

class LinuxDriver : public Driver {
  public:
    LinuxDriver()
    {
        if (geteuid() != 0) {
            reason_ = "needs root for a network namespace of its own";
            return;
        }
        if (unshare(CLONE_NEWNET) != 0) {
            reason_ = std::string("cannot make a network namespace: ") + strerror(errno);
            return;
        }
        g_autoptr(GError) error = nullptr;
        g_autofree char *dir = g_dir_make_tmp("netd-contract-XXXXXX", &error);
        if (dir == nullptr) {
            reason_ = std::string("cannot make a directory: ") + error->message;
            return;
        }
        dir_ = dir;
        config_path_ = dir_ + "/interfaces.conf";
    }

    ~LinuxDriver() override
    {
        // The links go with the namespace, when the process ends.
        unsetenv("NETD_INTERFACES_CONF");
        if (!config_path_.empty())
            unlink(config_path_.c_str());
        if (!dir_.empty())
            rmdir(dir_.c_str());
    }

    std::string unavailable() override { return reason_; }

    void configure(const std::string &name, const Ipv4Config &ipv4, const Ipv6Config &ipv6) override
    {
        ipv6_[name] = ipv6;
        std::string &group = groups_[name];
        group = "[" + name + "]\n";
        group += std::string("ipv4=") +
                 (!ipv4.enabled                               ? "disabled"
                  : ipv4.config_mode == NETD_IPV4_CONFIG_DHCP ? "dhcp"
                                                              : "static") +
                 "\n";
        group += "ipv4-addresses=" + join(ipv4.statics) + "\n";
        group += std::string("ipv4-link-local=") +
                 (ipv4.link_local_mode == NETD_IPV4_LINK_LOCAL_NEEDED ? "true" : "false") + "\n";
        group +=
            std::string("ipv6=") + (!ipv6.enabled ? "disabled" : ipv6_mode_text(ipv6.config_mode)) + "\n";
        group += "ipv6-addresses=" + join(ipv6.statics) + "\n";
        group += std::string("ipv6-ra-address=") +
                 (ipv6.ra_mode == NETD_IPV6_RA_STATELESS ? "true" : "false") + "\n";
    }

    void prepare() override
    {
        // The peers first: the first group that matches a name wins.
        std::string text = "[*p]\nignore=true\n";
        for (const auto &[name, group] : groups_)
            text += group;
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(g_file_set_contents(config_path_.c_str(), text.c_str(), -1, &error)) << error->message;
        setenv("NETD_INTERFACES_CONF", config_path_.c_str(), 1);
    }

    void add_device(const std::string &name, const std::string &bridge) override
    {
        add_veth(name, {});
        if (!bridge.empty())
            set_bridge(name, bridge);
        bring_up(name);
    }
    void add_device_at(const std::string &name, int32_t ifindex) override
    {
        add_veth(name, {"index", std::to_string(ifindex)});
        bring_up(name);
    }
    void set_carrier(const std::string &name, bool carrier) override
    {
        ip({"link", "set", peers_.at(name), carrier ? "up" : "down"});
    }
    void set_active(const std::string &name, bool active) override
    {
        ip({"link", "set", name, active ? "up" : "down"});
    }
    void set_bridge(const std::string &name, const std::string &bridge) override
    {
        if (bridge.empty()) {
            ip({"link", "set", name, "nomaster"});
            return;
        }
        if (bridges_.insert(bridge).second)
            ip({"link", "add", bridge, "type", "bridge"});
        ip({"link", "set", name, "master", bridge});
    }
    // A switch port is a DSA user port, which only a switch's driver makes.
    bool makes_switch_ports() override { return false; }
    void set_switch_port(const std::string &, bool) override {}
    // The kernels this runs on rename a link that is up; an older one
    // refuses (EBUSY), and the case fails saying so.
    void rename(const std::string &name, const std::string &new_name) override
    {
        ip({"link", "set", name, "name", new_name});
        peers_[new_name] = peers_.at(name);
        peers_.erase(name);
    }
    void delete_device(const std::string &name) override { ip({"link", "del", name}); }

    void add_ipv4(const std::string &name, const std::string &address, uint32_t prefix,
                  int32_t origin) override
    {
        add("-4", name, address, prefix, origin);
    }
    void remove_ipv4(const std::string &name, const std::string &address, uint32_t prefix) override
    {
        ip({"-4", "addr", "del", address + "/" + std::to_string(prefix), "dev", name});
    }
    void add_ipv6(const std::string &name, const std::string &address, uint32_t prefix,
                  int32_t origin) override
    {
        add("-6", name, address, prefix, origin);
    }
    void remove_ipv6(const std::string &name, const std::string &address, uint32_t prefix) override
    {
        ip({"-6", "addr", "del", address + "/" + std::to_string(prefix), "dev", name});
    }

    // Duplicate detection on: one probe, a second apart.
    void add_tentative_ipv6(const std::string &name, const std::string &address, uint32_t prefix) override
    {
        write_sysctl("net/ipv6/conf/" + name + "/accept_dad", "1");
        write_sysctl("net/ipv6/conf/" + name + "/dad_transmits", "1");
        ip({"-6", "addr", "add", address + "/" + std::to_string(prefix), "dev", name});
    }

    // The kernel sends some messages from its work queue, after ip has
    // returned (a nodad address's among them): wait for the change to reach
    // the service's socket, then one iteration, in which the socket's source
    // alone is ready, reads it and queues its notifications.
    void take_in() override
    {
        pollfd socket{.fd = netlink_fd(), .events = POLLIN, .revents = 0};
        if (poll(&socket, 1, delivery_timeout_ms()) != 1) {
            ADD_FAILURE() << "the kernel's message did not reach the service's socket";
            return;
        }
        g_main_context_iteration(nullptr, FALSE);
    }

    // The configuration is read once, at net_init; what changes while the
    // service runs is the kernel's IPv6 switch of the link.
    bool reconfigure_ipv4(const std::string &, const Ipv4Config &) override { return false; }
    bool reconfigure_ipv6(const std::string &name, const Ipv6Config &ipv6) override
    {
        Ipv6Config now = ipv6_[name];
        now.enabled = ipv6.enabled;
        if (now.config_mode != ipv6.config_mode || now.ra_mode != ipv6.ra_mode || now.statics != ipv6.statics)
            return false;
        write_sysctl("net/ipv6/conf/" + name + "/disable_ipv6", ipv6.enabled == NETD_ENABLED ? "0" : "1");
        ipv6_[name] = now;
        return true;
    }

    int delivery_timeout_ms() override { return 3000; }
    std::vector<std::string> problems() override { return {}; }

  private:
    void add_veth(const std::string &name, const std::vector<std::string> &index)
    {
        std::string peer = name + "p";
        std::vector<std::string> args = {"link", "add", name};
        args.insert(args.end(), index.begin(), index.end());
        args.insert(args.end(), {"type", "veth", "peer", "name", peer});
        ip(args);
        peers_[name] = peer;
        // Only the addresses a case adds: no link-local one of the kernel's.
        ip({"link", "set", name, "addrgenmode", "none"});
        ip({"link", "set", peer, "addrgenmode", "none"});
    }

    void bring_up(const std::string &name)
    {
        ip({"link", "set", peers_.at(name), "up"});
        ip({"link", "set", name, "up"});
        wait_operstate_up(name);
    }

    // In the test's own namespace: /proc/sys/net is the opener's. Written in
    // place (no temporary file to rename, as /proc has none).
    static void write_sysctl(const std::string &key, const char *value)
    {
        std::string path = "/proc/sys/" + key;
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ssize_t length = static_cast<ssize_t>(strlen(value));
        EXPECT_TRUE(fd >= 0 && write(fd, value, strlen(value)) == length) << path << ": " << strerror(errno);
        if (fd >= 0)
            close(fd);
    }

    static void add(const char *family, const std::string &name, const std::string &address, uint32_t prefix,
                    int32_t origin)
    {
        std::vector<std::string> args = {family, "addr", "add", address + "/" + std::to_string(prefix),
                                         "dev",  name};
        if (family == std::string("-6"))
            args.push_back("nodad");
        // A lease is an address with a finite lifetime, and so is an address
        // of user-space SLAAC: an IPv6 lease is a /128, SLAAC forms a /64.
        // A link-local address is told by its prefix.
        if (origin == NETD_ORIGIN_DHCP || origin == NETD_ORIGIN_SLAAC)
            args.insert(args.end(), {"valid_lft", LEASE_LIFETIME, "preferred_lft", LEASE_LIFETIME});
        ip(args);
    }

    std::string reason_;
    std::string dir_;
    std::string config_path_;
    std::map<std::string, std::string> groups_;
    std::map<std::string, Ipv6Config> ipv6_;   // each device's; enabled follows the kernel's switch
    std::map<std::string, std::string> peers_; // the peer that is a device's carrier
    std::set<std::string> bridges_;
};

} // namespace

std::unique_ptr<Driver> make_driver()
{
    return std::make_unique<LinuxDriver>();
}

} // namespace contract
