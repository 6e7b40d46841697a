// SPDX-License-Identifier: MIT
// The contract's driver for the simulator: every change made through its
// control API, and its accounting of handles as the check after each case.
#include <glib.h>

#include <algorithm>
#include <map>
#include <memory>

#include "driver.h"
#include "netd/netd_values.h"
#include "netd_sim.h"

namespace contract {
namespace {

// Turns each step of a test case into an edit of a simulator device, mostly by handing
// netd_sim::change a lambda that alters the fields of the device with the given name.
// Configuration takes a detour: configure only stores it under the device's name, and add_device
// copies it into the new device, so configure has to come first. Tentative addresses arrive later,
// from a GLib timer that needs the default main loop to run. Construction and destruction both
// reset the simulator, whose state lives outside the driver object.
constexpr uint32_t LEASE_SECONDS = 300;

// Overwrites all four IPv4 fields, so a reconfiguration replaces the earlier settings instead of
// merging with them.
void apply(netd_sim::Device &d, const Ipv4Config &ipv4)
{
    d.ipv4_enabled = ipv4.enabled;
    d.ipv4_link_local_mode = ipv4.link_local_mode;
    d.ipv4_config_mode = ipv4.config_mode;
    d.ipv4_static = ipv4.statics;
}

void apply(netd_sim::Device &d, const Ipv6Config &ipv6)
{
    d.ipv6_enabled = ipv6.enabled;
    d.ipv6_config_mode = ipv6.config_mode;
    d.ipv6_ra_mode = ipv6.ra_mode;
    d.ipv6_static = ipv6.statics;
}

// How long a tentative address takes to become usable.
constexpr guint DAD_MS = 300;

class SimDriver : public Driver {
  public:
    SimDriver() { netd_sim::reset(); }
    ~SimDriver() override
    {
        for (const auto &t : tentative_) {
            // A timer that has fired has set its source to 0 and is skipped, as GLib has already
            // dropped its id. One still pending must go now, because it holds a raw pointer into
            // tentative_, which is about to be freed.
            if (t->source != 0)
                g_source_remove(t->source);
        }
        netd_sim::reset();
    }

    std::string unavailable() override { return ""; }

    void configure(const std::string &name, const Ipv4Config &ipv4, const Ipv6Config &ipv6) override
    {
        // A second call for the same name replaces both halves; a device already added is not
        // touched.
        configs_[name] = {ipv4, ipv6};
    }
    void prepare() override {}

    void add_device(const std::string &name, const std::string &bridge) override
    {
        netd_sim::Device d{.name = name, .bridge = bridge};
        auto config = configs_.find(name);
        // A name that was never configured gets default-constructed settings. The stored entry is
        // kept, so a device deleted and added again under the same name starts from it once more.
        apply(d, config != configs_.end() ? config->second.first : Ipv4Config{});
        apply(d, config != configs_.end() ? config->second.second : Ipv6Config{});
        netd_sim::add_device(d);
    }
    void add_device_at(const std::string &name, int32_t ifindex) override
    {
        // Stored configuration is not consulted here, even if there is some for this name.
        netd_sim::add_device({.name = name, .ifindex = ifindex});
    }
    void set_carrier(const std::string &name, bool carrier) override
    {
        netd_sim::change(name, [carrier](netd_sim::Device &d) {
            d.lowerstate = carrier ? NETD_LOWER_STATE_UP : NETD_LOWER_STATE_DOWN;
        });
    }
    void set_active(const std::string &name, bool active) override
    {
        netd_sim::change(name, [active](netd_sim::Device &d) { d.active = active; });
    }
    void set_bridge(const std::string &name, const std::string &bridge) override
    {
        netd_sim::change(name, [&](netd_sim::Device &d) { d.bridge = bridge; });
    }
    bool makes_switch_ports() override { return true; }
    void set_switch_port(const std::string &name, bool port) override
    {
        netd_sim::change(name, [port](netd_sim::Device &d) {
            d.type = port ? NETD_DEVICE_TYPE_SWITCH_PORT : NETD_DEVICE_TYPE_ETHERNET;
        });
    }
    void rename(const std::string &name, const std::string &new_name) override
    {
        // The entry in configs_ stays under the old name.
        netd_sim::change(name, [&](netd_sim::Device &d) { d.name = new_name; });
    }
    void delete_device(const std::string &name) override { netd_sim::remove_device(name); }

    void add_ipv4(const std::string &name, const std::string &address, uint32_t prefix,
                  int32_t origin) override
    {
        // Only a DHCP address gets a finite lifetime, 300 seconds; any other origin gets
        // UINT32_MAX.
        uint32_t lifetime = origin == NETD_ORIGIN_DHCP ? LEASE_SECONDS : UINT32_MAX;
        netd_sim::change(name, [&](netd_sim::Device &d) {
            d.ipv4_addresses.push_back({address, prefix, lifetime, origin});
        });
    }
    void remove_ipv4(const std::string &name, const std::string &address, uint32_t prefix) override
    {
        netd_sim::change(name, [&](netd_sim::Device &d) {
            // Compares the address as text and removes every match, so one call undoes two
            // identical adds, and a different prefix length or spelling leaves the entry in place.
            std::erase_if(d.ipv4_addresses, [&](const netd_sim::Ipv4Address &a) {
                return a.address == address && a.prefix_length == prefix;
            });
        });
    }
    void add_ipv6(const std::string &name, const std::string &address, uint32_t prefix,
                  int32_t origin) override
    {
        netd_sim::change(name, [&](netd_sim::Device &d) {
            d.ipv6_addresses.push_back({address, prefix, origin});
        });
    }
    void remove_ipv6(const std::string &name, const std::string &address, uint32_t prefix) override
    {
        netd_sim::change(name, [&](netd_sim::Device &d) {
            // Reaches only addresses already on the device: a tentative one still waiting for its
            // timer is added afterwards all the same.
            std::erase_if(d.ipv6_addresses, [&](const netd_sim::Ipv6Address &a) {
                return a.address == address && a.prefix_length == prefix;
            });
        });
    }

    // The service learns of the address only once it is usable.
    void add_tentative_ipv6(const std::string &name, const std::string &address, uint32_t prefix) override
    {
        // Each entry is allocated separately so that the pointer given to the timer stays valid
        // when the vector grows.
        auto &t = tentative_.emplace_back(std::make_unique<Tentative>(Tentative{name, {address, prefix}}));
        t->source = g_timeout_add(DAD_MS, on_usable, t.get());
    }
    void take_in() override {}

    bool reconfigure_ipv4(const std::string &name, const Ipv4Config &ipv4) override
    {
        netd_sim::change(name, [&](netd_sim::Device &d) { apply(d, ipv4); });
        return true;
    }
    bool reconfigure_ipv6(const std::string &name, const Ipv6Config &ipv6) override
    {
        netd_sim::change(name, [&](netd_sim::Device &d) { apply(d, ipv6); });
        return true;
    }

    int delivery_timeout_ms() override { return 1000; }
    std::vector<std::string> problems() override { return netd_sim::problems(); }

  private:
    struct Tentative {
        std::string name;
        netd_sim::Ipv6Address address;
        guint source = 0; // until the address is usable
    };

    static gboolean on_usable(gpointer data)
    {
        auto *t = static_cast<Tentative *>(data);
        // Cleared because returning G_SOURCE_REMOVE destroys the source, and the destructor must
        // not remove that id again.
        t->source = 0;
        netd_sim::change(t->name, [t](netd_sim::Device &d) { d.ipv6_addresses.push_back(t->address); });
        return G_SOURCE_REMOVE;
    }

    std::map<std::string, std::pair<Ipv4Config, Ipv6Config>> configs_;
    std::vector<std::unique_ptr<Tentative>> tentative_;
};

} // namespace

std::unique_ptr<Driver> make_driver()
{
    return std::make_unique<SimDriver>();
}

} // namespace contract
