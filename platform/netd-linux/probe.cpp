// SPDX-License-Identifier: MIT
// netd-linux-probe: runs the Linux service and shows what it reports.
//
// Prints one line per notification ("event active", "event device NAME",
// "event ipv4 NAME", "event ipv6 NAME"). Reads commands from standard input:
// "dump" prints the state as one JSON line: for every active device its
// values, its addresses read now, and its addresses as last read when a
// notification came ("notified"), which differ when a notification was
// missed; "quit" or the end of input exits.
//
// netd-linux-probe --capture prints the kernel's messages as test cases
// instead (probe_capture.h).
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "netd/netd.h"
#include "netd/netd_values.h"
#include "probe_capture.h"
#include "receive.h"

namespace {

// An active device under watch and its three subscriptions. The handlers get its address as their
// data, so it is held by pointer and must not move or be deleted while a subscription is left.
struct Watched {
    net_device_t device = nullptr;
    // In the order device, IPv4, IPv6: unwatch cancels each slot with the function of its own
    // kind.
    net_subscription_t subs[3] = {};
    std::string notified_ipv4, notified_ipv6;
};

GMainLoop *loop = nullptr;
net_subscription_t active_sub = nullptr;
// Keyed by the index each link had when it was listed. The map owns what it points to, and entries
// leave it through unwatch.
std::map<int32_t, Watched *> watched;
// Input read but not yet run, up to an incomplete last line.
GString *input = nullptr;
guint input_source = 0;

const char *name_of(net_device_t device)
{
    const char *name = "?";
    net_device_get_name(device, &name);
    return name;
}

// A failed read gives "null" and a device without addresses "[]", so a dump tells the two apart.
std::string ipv4_json(net_device_t device)
{
    net_ipv4_address_t **list = nullptr;
    if (net_device_ipv4_get_addresses(device, &list) != 0)
        return "null";
    std::string out = "[";
    for (auto **a = list; *a != nullptr; a++) {
        // Only the first entry has a == list, so two entries come out as [e1,e2].
        out += a == list ? "" : ",";
        g_autofree char *entry =
            g_strdup_printf("{\"address\":\"%s\",\"prefix\":%u,\"lifetime\":%u,\"origin\":%d}", (*a)->address,
                            (*a)->prefix_length, (*a)->valid_lifetime, (*a)->origin);
        out += entry;
    }
    net_device_ipv4_address_array_free(list);
    return out + "]";
}

std::string ipv6_json(net_device_t device)
{
    net_ipv6_address_t **list = nullptr;
    if (net_device_ipv6_get_addresses(device, &list) != 0)
        return "null";
    std::string out = "[";
    for (auto **a = list; *a != nullptr; a++) {
        out += a == list ? "" : ",";
        g_autofree char *entry = g_strdup_printf("{\"address\":\"%s\",\"prefix\":%u,\"origin\":%d}",
                                                 (*a)->address, (*a)->prefix_length, (*a)->origin);
        out += entry;
    }
    net_device_ipv6_address_array_free(list);
    return out + "]";
}

void on_device_event(int, void *data)
{
    printf("event device %s\n", name_of(static_cast<Watched *>(data)->device));
    // Output to a pipe is held back in blocks; flushing lets the reader see the event at once.
    fflush(stdout);
}

void on_ipv4_event(net_device_t device, int, void *data)
{
    static_cast<Watched *>(data)->notified_ipv4 = ipv4_json(device);
    printf("event ipv4 %s\n", name_of(device));
    fflush(stdout);
}

void on_ipv6_event(net_device_t device, int, void *data)
{
    static_cast<Watched *>(data)->notified_ipv6 = ipv6_json(device);
    printf("event ipv6 %s\n", name_of(device));
    fflush(stdout);
}

// Unsubscribes before deleting, since the handlers use w.
void unwatch(Watched *w)
{
    net_device_event_unsubscribe(w->subs[0]);
    net_device_ipv4_event_address_unsubscribe(w->subs[1]);
    net_device_ipv6_event_address_unsubscribe(w->subs[2]);
    net_device_free(w->device);
    delete w;
}

// Brings the watch list in line with the active devices. Entries still active move from watched to
// now with their subscriptions and last notified addresses intact, new devices get a fresh entry,
// and whatever is left in watched is dropped. If the list cannot be read, the old one stays.
void watch_active(void)
{
    net_device_t *devices = nullptr;
    if (net_device_switching_get_active_devices(&devices) != 0)
        return;
    std::map<int32_t, Watched *> now;
    for (net_device_t *d = devices; *d != nullptr; d++) {
        int32_t ifindex = 0;
        net_device_get_ifindex(*d, &ifindex);
        // A watched link deleted meanwhile no longer has its index, even when
        // a new link took it.
        auto it = watched.find(ifindex);
        int32_t watched_index = 0;
        if (it != watched.end())
            net_device_get_ifindex(it->second->device, &watched_index);
        // Say index 7 was watched, its link was deleted and a new link got 7. The old handle no
        // longer reports 7, so the new link gets its own entry below and the old one stays in
        // watched to be dropped.
        if (it != watched.end() && watched_index == ifindex) {
            now[ifindex] = it->second;
            watched.erase(it);
            // The kept entry has a handle already, so this one is released; a new entry takes its
            // handle over instead.
            net_device_free(*d);
            continue;
        }
        auto *w = new Watched;
        w->device = *d;
        // Read before any notification, so that a dump has something to compare from the start.
        w->notified_ipv4 = ipv4_json(*d);
        w->notified_ipv6 = ipv6_json(*d);
        net_device_event_subscribe(*d, NETD_EVENT_NONE, on_device_event, w, &w->subs[0]);
        net_device_ipv4_event_address_subscribe(*d, NETD_EVENT_NONE, on_ipv4_event, w, &w->subs[1]);
        net_device_ipv6_event_address_subscribe(*d, NETD_EVENT_NONE, on_ipv6_event, w, &w->subs[2]);
        now[ifindex] = w;
    }
    // Frees the array alone: each handle in it was kept or released above.
    g_free(devices);
    for (auto &[ifindex, w] : watched)
        unwatch(w);
    watched = std::move(now);
}

void on_active_changed(int, void *)
{
    printf("event active\n");
    fflush(stdout);
    watch_active();
}

void dump(void)
{
    std::string out = "{\"overruns\":" + std::to_string(receive_overrun_count()) + ",\"devices\":[";
    bool first = true;
    for (auto &[ifindex, w] : watched) {
        // A value its getter does not set shows as -1.
        int32_t lower = -1, zombie = -1, type = -1, v4 = -1, v6 = -1;
        char *bridge = nullptr;
        net_device_get_lowerstate(w->device, &lower);
        net_device_is_zombified(w->device, &zombie);
        net_device_get_type(w->device, &type);
        net_device_get_part_of_bridge(w->device, &bridge);
        net_device_ipv4_is_enabled(w->device, &v4);
        net_device_ipv6_is_enabled(w->device, &v6);
        g_autofree char *head = g_strdup_printf("{\"name\":\"%s\",\"ifindex\":%d,\"lowerstate\":%d,"
                                                "\"zombified\":%d,\"type\":%d,\"bridge\":\"%s\","
                                                "\"ipv4_enabled\":%d,\"ipv6_enabled\":%d,",
                                                name_of(w->device), ifindex, lower, zombie, type,
                                                bridge != nullptr ? bridge : "", v4, v6);
        free(bridge);
        // head ends in a comma, so the address members follow it directly. The first two are read
        // now, the notified ones are the stored text.
        out += std::string(first ? "" : ",") + head + "\"ipv4\":" + ipv4_json(w->device) +
               ",\"ipv6\":" + ipv6_json(w->device) + ",\"notified_ipv4\":" + w->notified_ipv4 +
               ",\"notified_ipv6\":" + w->notified_ipv6 + "}";
        first = false;
    }
    printf("%s]}\n", out.c_str());
    fflush(stdout);
}

// A command may arrive in pieces: "du" stays in input until "mp" and a newline complete it. One
// read may also bring several commands, which run in order.
gboolean on_input(gint fd, GIOCondition, gpointer)
{
    char chunk[256];
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n <= 0) {
        // Returning G_SOURCE_REMOVE destroys the source, so main must not remove it by this id
        // again.
        input_source = 0;
        g_main_loop_quit(loop);
        return G_SOURCE_REMOVE;
    }
    g_string_append_len(input, chunk, n);
    char *newline;
    while ((newline = strchr(input->str, '\n')) != nullptr) {
        std::string line(input->str, newline - input->str);
        g_string_erase(input, 0, newline - input->str + 1);
        // Other lines are ignored. After "quit", lines already buffered still run before the loop
        // ends.
        if (line == "dump")
            dump();
        else if (line == "quit")
            g_main_loop_quit(loop);
    }
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--capture") == 0)
        return capture_messages();
    int err = net_init();
    if (err != 0) {
        fprintf(stderr, "net_init failed (%d)\n", err);
        return 1;
    }
    // A null context is the default one, where the service delivers its notifications.
    loop = g_main_loop_new(nullptr, FALSE);
    input = g_string_new(nullptr);
    // Subscribed before the first listing, so a change just after that listing is still reported.
    net_device_switching_subscribe_to_event(NETD_EVENT_NONE, on_active_changed, nullptr, &active_sub);
    watch_active();
    input_source = g_unix_fd_add(STDIN_FILENO, G_IO_IN, on_input, nullptr);
    // Printed once the subscriptions are in place, so whoever drives the probe can wait for it
    // before changing links.
    printf("ready\n");
    fflush(stdout);
    g_main_loop_run(loop);

    if (input_source != 0)
        g_source_remove(input_source);
    // Everything is cancelled and released before net_deinit, which frees the memory that
    // subscription handles point to.
    for (auto &[ifindex, w] : watched)
        unwatch(w);
    watched.clear();
    net_device_switching_event_unsubscribe(active_sub);
    net_deinit();
    g_string_free(input, TRUE);
    g_main_loop_unref(loop);
    return 0;
}
