// SPDX-License-Identifier: MIT
// Plays a scenario's timeline: each step runs at its time, counted in
// milliseconds from net_init, from a timeout on the default main context.
#include <algorithm>
#include <exception>

#include "sim_internal.h"

namespace netd_sim::detail {

namespace {

gint64 elapsed_ms()
{
    return (g_get_monotonic_time() - sim().timeline_start) / 1000;
}

void schedule_next_step();

gboolean on_timeline_step(gpointer)
{
    Sim &s = sim();
    // GLib drops this source when the callback returns, so its id is forgotten first; a
    // stop_timeline called by an action then does not remove it a second time.
    s.timeline_source = 0;
    // The clock is read again for each step, so steps that fall due while earlier ones run are
    // played in this same callback.
    while (s.next_step < s.timeline.size() && s.timeline[s.next_step].at_ms <= elapsed_ms()) {
        // Copied and counted before it runs, so the action stays valid if the timeline is replaced
        // meanwhile.
        Step step = s.timeline[s.next_step++];
        try {
            // An exception also ends the remaining repeats, but later steps still play.
            for (unsigned i = 0; i < step.repeat; i++)
                step.action();
        } catch (const std::exception &e) {
            fprintf(stderr, "netd-sim: scenario step at %lld ms (%s): %s\n",
                    static_cast<long long>(step.at_ms), step.verb, e.what());
        }
    }
    schedule_next_step();
    return G_SOURCE_REMOVE;
}

void schedule_next_step()
{
    Sim &s = sim();
    if (s.next_step >= s.timeline.size())
        return;
    // An overdue step would give a negative delay, which as a guint would be a very long wait.
    gint64 delay = std::max<gint64>(0, s.timeline[s.next_step].at_ms - elapsed_ms());
    s.timeline_source = g_timeout_add(static_cast<guint>(delay), on_timeline_step, nullptr);
}

} // namespace

void start_timeline()
{
    Sim &s = sim();
    // Prevents a restart from leaving two timeouts pending.
    stop_timeline();
    s.timeline_start = g_get_monotonic_time();
    s.next_step = 0;
    schedule_next_step();
}

void stop_timeline()
{
    Sim &s = sim();
    if (s.timeline_source != 0) {
        g_source_remove(s.timeline_source);
        s.timeline_source = 0;
    }
}

} // namespace netd_sim::detail
