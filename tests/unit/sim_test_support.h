// SPDX-License-Identifier: MIT
// What the simulator's own tests share: a fixture that starts and ends each
// test with a reset simulator, fresh handles of its devices, a recorder of
// every notification of a device, a handler that counts, scenario files and
// a main-loop runner. The system's tests use system_fixture.h instead,
// whose fixture (SystemTest) also captures the log, holds its handles to the
// end and fails a test that leaves a problem: the simulator's tests make
// problems on purpose.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "netd/netd.h"
#include "netd_sim.h"

namespace sim_unit {

class SimTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Handles of every active device, in model order; the storage released.
    static std::vector<net_device_t> active_devices();

    // A fresh handle of the named device; the other handles released.
    static net_device_t handle(const std::string &name);
};

// What a Recorder records for a configuration event.
std::string ipv4_event(int event_id);
std::string ipv6_event(int event_id);

// Subscribes to every notification of one device and records what arrives.
struct Recorder {
    std::vector<std::string> seen;
    std::vector<net_device_t> address_devices;
    std::vector<net_subscription_t> subs;
    net_device_t device = nullptr;

    static Recorder &of(void *data) { return *static_cast<Recorder *>(data); }

    void subscribe_switching();
    void subscribe_device(net_device_t d);
};

// A configuration event handler that counts its calls and, from inside
// each, calls into the service.
struct Counter {
    int calls = 0;
    bool nested = false; // called from inside a service call
    net_device_t device = nullptr;
};

void on_counted(int, void *data);

// A scenario file of these contents; the caller removes it.
std::string write_temp(const std::string &contents);

// Runs the default main context until done() or the deadline.
bool run_until(const std::function<bool()> &done, int timeout_ms);

} // namespace sim_unit
