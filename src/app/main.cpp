// SPDX-License-Identifier: MIT
// Entry point: start-up, the main loop, its three ways of ending, teardown.
#include <glib-unix.h>
#include <glib.h>

#include <netd.h>
#include <vexolog.h>

#include <csignal>
#include <cstring>

#include "app/app.h"
#include "log/log.h"
#include "tracker/tracker.h"

namespace {

constexpr guint ONLINE_TIMEOUT_SECONDS = 10;

// Null until main creates the loop and again once main releases it, so app_quit can test it at any
// time without touching a freed loop.
GMainLoop *main_loop = nullptr;
bool quit_requested = false;

gboolean on_online_timeout(gpointer)
{
    log_msg(LOG_WARNING, nullptr, "Timed out waiting for online");
    app_quit();
    return G_SOURCE_REMOVE;
}

// GLib dispatches this from the main loop, not from the signal handler itself, so logging and
// app_quit's plain flag are fine here.
gboolean on_termination_signal(gpointer)
{
    log_msg(LOG_WARNING, nullptr, "Caught termination signal, exiting prematurely...");
    app_quit();
    return G_SOURCE_REMOVE;
}

} // namespace

void app_quit(void)
{
    if (quit_requested)
        return;
    quit_requested = true;
    log_msg(LOG_DEBUG, nullptr, "Quitting the application with success");
    // No loop once main has released it: the request is recorded, nothing more.
    if (main_loop != nullptr && g_main_loop_is_running(main_loop))
        g_main_loop_quit(main_loop);
}

int main(int argc, char **argv)
{
    // Comes before the first log_msg, so the lines about -d and a failing net_init already go
    // through the new handler, and before net_init, so that nothing it opens can land on a closed
    // descriptor 0-2.
    vexo_log_stdout();

    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-d") == 0) {
            log_enable_debug();
            log_msg(LOG_INFO, nullptr, "Debug mode enabled");
        }
    }

    int err = net_init();
    if (err != 0) {
        log_msg(LOG_ERROR, nullptr, "net_init failed. Error code (%i)", err);
        online_tracker_stop();
        return 1;
    }

    main_loop = g_main_loop_new(nullptr, FALSE);
    if (main_loop == nullptr) {
        log_msg(LOG_ERROR, nullptr, "Failed to create main loop.");
        online_tracker_stop();
        net_deinit();
        return 1;
    }

    g_unix_signal_add(SIGTERM, on_termination_signal, nullptr);
    g_unix_signal_add(SIGINT, on_termination_signal, nullptr);
    g_unix_signal_add(SIGHUP, on_termination_signal, nullptr);

    if (!online_tracker_start(app_quit)) {
        g_main_loop_unref(main_loop);
        // Cleared before the tracker stops: an app_quit call during teardown then finds no loop
        // and only records the request.
        main_loop = nullptr;
        online_tracker_stop();
        net_deinit();
        return 1;
    }

    // The wait counts from here, the end of the tracker's start.
    g_timeout_add_seconds(ONLINE_TIMEOUT_SECONDS, on_online_timeout, nullptr);

    // Returns once app_quit stops the loop; timeout, signal and tracker completion all go through
    // it, so each ends with exit status 0.
    g_main_loop_run(main_loop);

    g_main_loop_unref(main_loop);
    main_loop = nullptr;
    online_tracker_stop();
    net_deinit();
    return 0;
}
