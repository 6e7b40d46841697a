// SPDX-License-Identifier: MIT
/* libvexolog: where the process's GLib log output goes. */
#ifndef VEXOLOG_VEXOLOG_H
#define VEXOLOG_VEXOLOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sends every GLib log message, whatever its level, to standard output, one
 * flushed line per message. When standard output is the systemd journal the
 * line carries the sd-daemon priority prefix. */
void vexo_log_stdout(void);

#ifdef __cplusplus
}
#endif

#endif
