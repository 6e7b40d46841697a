// SPDX-License-Identifier: MIT
// net_init and net_deinit: the scenario is loaded at start, and what was
// leaked or violated is reported at the end, or at exit on the paths that
// never reach net_deinit.
#include <cerrno>
#include <cstdlib>

#include "sim_internal.h"

using namespace netd_sim::detail;

namespace {

void on_exit_report()
{
    report_problems();
    Sim &s = sim();
    if (s.journal_file != nullptr) {
        fclose(s.journal_file);
        s.journal_file = nullptr;
    }
}

void install_exit_report()
{
    Sim &s = sim();
    if (s.exit_report_installed)
        return;
    s.exit_report_installed = true;
    atexit(on_exit_report);
}

} // namespace

extern "C" int net_init(void)
{
    Sim &s = sim();
    open_journal_file();
    install_exit_report();

    // Without a scenario the model is whatever the control API set up. The
    // scenario is loaded once: a later net_init (a retry, a restart or a
    // second one) keeps its model, failure counts and accounting.
    const char *path = getenv("NETD_SIM_SCENARIO");
    std::string error;
    bool loaded = true;
    if (path != nullptr && !s.scenario_loaded) {
        netd_sim::reset();
        loaded = load_scenario(path, error);
        s.scenario_loaded = loaded;
    }

    std::string label = journal_call("net_init()");
    if (!loaded) {
        fprintf(stderr, "netd-sim: %s\n", error.c_str());
        return -EINVAL;
    }
    if (s.initialized)
        add_violation("second net_init: " + label + " without net_deinit");
    if (const netd_sim::Failure *f = injected_failure("net_init", nullptr)) {
        if (f->code != 0)
            return f->code;
    }
    s.initialized = true;
    s.closed = false;
    if (!s.timeline_started) {
        s.timeline_started = true;
        start_timeline();
    }
    return 0;
}

extern "C" void net_deinit(void)
{
    Sim &s = sim();
    std::string label = journal_call("net_deinit()");
    if (!s.initialized)
        add_violation("net_deinit without net_init: " + label);
    s.initialized = false;
    s.closed = true;
    stop_timeline();
    drop_notifications();
    report_problems();
}
