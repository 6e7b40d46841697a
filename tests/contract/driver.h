// SPDX-License-Identifier: MIT
// What the contract cases need from a libnetd implementation's world: making
// the changes the service must report. One driver per implementation; the
// cases see only this and netd.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "netd/netd_values.h"

namespace contract {

// A device's configuration, in the service's own values.
struct Ipv4Config {
    int32_t enabled = NETD_ENABLED;
    int32_t link_local_mode = NETD_IPV4_LINK_LOCAL_NOT_NEEDED;
    int32_t config_mode = NETD_IPV4_CONFIG_STATIC;
    std::vector<std::string> statics{};
};

struct Ipv6Config {
    int32_t enabled = NETD_ENABLED;
    int32_t config_mode = NETD_IPV6_CONFIG_LINK_LOCAL;
    int32_t ra_mode = NETD_IPV6_RA_NO_ADDRESS;
    std::vector<std::string> statics{};
};

class Driver {
  public:
    virtual ~Driver() = default;

    // Empty when the driver can run here; otherwise the reason, for the skip line.
    virtual std::string unavailable() = 0;

    // Before net_init only: what a device's configuration will be.
    virtual void configure(const std::string &name, const Ipv4Config &ipv4, const Ipv6Config &ipv6) = 0;
    // Whatever must be in place before net_init (the configuration written).
    virtual void prepare() = 0;

    // A device that is active, has carrier and no address; with bridge, a
    // member of that (inactive) bridge.
    virtual void add_device(const std::string &name, const std::string &bridge = "") = 0;
    // The same at a given interface index, which no live device has.
    virtual void add_device_at(const std::string &name, int32_t ifindex) = 0;
    virtual void set_carrier(const std::string &name, bool carrier) = 0;
    virtual void set_active(const std::string &name, bool active) = 0;
    // Into that (inactive) bridge, or out of any with "".
    virtual void set_bridge(const std::string &name, const std::string &bridge) = 0;
    // Whether this world can make a device a switch port, and the change.
    virtual bool makes_switch_ports() = 0;
    virtual void set_switch_port(const std::string &name, bool port) = 0;
    // The device keeps everything but its name.
    virtual void rename(const std::string &name, const std::string &new_name) = 0;
    virtual void delete_device(const std::string &name) = 0;
    // origin as the service reports it: NETD_ORIGIN_STATIC, NETD_ORIGIN_DHCP (a
    // lease), NETD_ORIGIN_LINK_LOCAL (the address must be in 169.254.0.0/16 or
    // fe80::/10) or, for IPv6, NETD_ORIGIN_SLAAC.
    virtual void add_ipv4(const std::string &name, const std::string &address, uint32_t prefix,
                          int32_t origin) = 0;
    virtual void remove_ipv4(const std::string &name, const std::string &address, uint32_t prefix) = 0;
    virtual void add_ipv6(const std::string &name, const std::string &address, uint32_t prefix,
                          int32_t origin) = 0;
    virtual void remove_ipv6(const std::string &name, const std::string &address, uint32_t prefix) = 0;
    // A static IPv6 address whose duplicate detection has just begun: usable,
    // without a further step, well within the delivery timeout.
    virtual void add_tentative_ipv6(const std::string &name, const std::string &address, uint32_t prefix) = 0;

    // Lets the service take in the changes made so far (its reads answer
    // with them, their notifications are queued) without delivering any
    // notification: a case may then cancel a subscription whose notification
    // is already queued.
    virtual void take_in() = 0;

    // A configuration change while the service runs. False when this service
    // cannot make that change (netd-linux reads its configuration only at
    // net_init; the kernel's IPv6 switch is its one "enabled" change): then
    // nothing changed.
    virtual bool reconfigure_ipv4(const std::string &name, const Ipv4Config &ipv4) = 0;
    virtual bool reconfigure_ipv6(const std::string &name, const Ipv6Config &ipv6) = 0;

    // How long a change may take to reach the service's notifications.
    virtual int delivery_timeout_ms() = 0;
    // Misuse the implementation has seen (handles leaked, released twice...);
    // empty where it keeps no such account.
    virtual std::vector<std::string> problems() = 0;
};

std::unique_ptr<Driver> make_driver();

} // namespace contract
