// SPDX-License-Identifier: MIT
// The online evaluation.
#include "tracker/evaluation.h"

#include "log/log.h"
#include "netd/netd_values.h"
#include "tracker/device_record.h"

void (*done_callback)(void) = nullptr;

// Each path returns G_SOURCE_REMOVE, which drops the idle source after one run; a later change has
// to schedule a new one.
gboolean evaluate_online(gpointer)
{
    if (tracked_devices == nullptr) {
        log_msg(LOG_DEBUG, nullptr, "Network is not yet online");
        return G_SOURCE_REMOVE;
    }

    // Counts the devices that are up, not zombified and ready. With three tracked, one down, one
    // zombified and one ready, it ends at 1 and the network is online.
    int counted = 0;
    for (GList *l = tracked_devices; l != nullptr; l = l->next) {
        auto *record = static_cast<DeviceRecord *>(l->data);

        int32_t lower_state = 0;
        // A failed read ends the whole evaluation without a verdict, even if the other devices are
        // ready.
        int err = net_device_get_lowerstate(record->device, &lower_state);
        if (err != 0) {
            log_msg(LOG_ERROR, record->device, "Failed to get device lower state (%i)!", err);
            return G_SOURCE_REMOVE;
        }
        if (lower_state == NETD_LOWER_STATE_DOWN) {
            log_msg(LOG_DEBUG, record->device, "Device lower state down, ignoring");
            continue;
        }

        int32_t zombified = 0;
        err = net_device_is_zombified(record->device, &zombified);
        if (err != 0) {
            log_msg(LOG_ERROR, record->device, "Failed to get zombified state (%i)!", err);
            return G_SOURCE_REMOVE;
        }
        if (zombified == NETD_ZOMBIFIED) {
            log_msg(LOG_DEBUG, record->device, "Device zombified, ignoring");
            continue;
        }

        // These flags are stored results, first set when add_device creates the record; nothing is
        // read again here. One unready device settles the verdict, so the rest are not looked at.
        if (!record->ipv4_online || !record->ipv6_online) {
            log_msg(LOG_DEBUG, nullptr, "Network is not yet online");
            return G_SOURCE_REMOVE;
        }
        counted++;
    }

    // Every device down or zombified: no verdict either way.
    if (counted == 0)
        return G_SOURCE_REMOVE;

    log_msg(LOG_DEBUG, nullptr, "Network is online");
    if (done_callback != nullptr)
        done_callback();
    return G_SOURCE_REMOVE;
}
