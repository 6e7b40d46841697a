// SPDX-License-Identifier: MIT
// The fixture of the system's tests over the simulated service: it captures
// every log line the system emits, interleaved with the service calls made
// around it, and checks the simulator's accounting after each test. (The
// simulator's own tests have theirs, SimTest, in sim_test_support.h.)
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netd/netd.h"
#include "netd_sim.h"

class SystemTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the service client; the model should be set up before.
    void start_service();

    // A handle of the named active device, held by the fixture and released
    // at the end of the test. The calls made to get it are not recorded.
    net_device_t handle(const std::string &name);

    // Service calls ("ipv4_is_enabled(eth0)", the "net_device_" prefix
    // dropped, name look-ups left out) and log lines ("I text", "W text",
    // "E text" for GLib levels 64, 16 and 256), in the order they happened.
    std::vector<std::string> events();

    // Only the log lines, in the same form.
    std::vector<std::string> log_lines();

    // Forgets what happened so far.
    void clear_events();

  public:
    // Called by the log handler the fixture installs.
    void on_log(int glib_level, const char *text);

  private:
    void sync_journal();

    std::vector<std::string> events_;
    std::vector<std::string> logs_;
    size_t journal_seen_ = 0;
    std::vector<net_device_t> held_;
    bool started_ = false;
};
