// SPDX-License-Identifier: MIT
/* libvexolog: where the process's GLib log output goes. */
#ifndef VEXOLOG_VEXOLOG_H
#define VEXOLOG_VEXOLOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sends every GLib log message, whatever its level, to standard output, one
 * line per message, written at once. When standard output is the systemd
 * journal the line carries the sd-daemon priority prefix. An output that
 * takes nothing never holds the caller for more than a short bound: lines it
 * does not take are dropped and counted, and the count is said once it takes
 * data again. Also fills closed descriptors 0-2 and ignores SIGPIPE. */
void vexo_log_stdout(void);

#ifdef __cplusplus
}
#endif

#endif
