#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The phases of a reaction, from kernel tracepoints.

    timeline.py SPAWN_LINES PERF_SCRIPT

SPAWN_LINES: spawn's output, one line per run. PERF_SCRIPT: `perf script -F
pid,tid,time,event,trace` of a `perf record -k mono -a -e
sched:sched_switch,sched:sched_process_exit,syscalls:sys_enter_exit_group`
taken over those runs. Prints the median of each phase, in microseconds:

  wake    the notification → the program's main thread is on a CPU
  work    → its exit_group
  exit    → its last thread has torn the process down and is off the CPU
  reap    → spawn, woken by the pidfd, takes the exit's time
"""
import re
import statistics
import sys

EVENT = re.compile(r"^\s*(-?\d+)/(-?\d+)\s+([\d.]+):\s+(\S+):\s*(.*)$")


def load_events(path):
    events = []
    for line in open(path):
        m = EVENT.match(line)
        if m:
            pid, tid, t, name, trace = m.groups()
            events.append((int(float(t) * 1e9), int(pid), int(tid), name, trace))
    events.sort()
    return events


def phases(run, events):
    pid, notice, exit_at = run["pid"], run["notice"], run["exit"]
    t_run = t_exit_group = t_dead = t_gone = None
    dead_tid = None
    for t, epid, tid, name, trace in events:
        if t < notice or t > exit_at:
            continue
        if name == "sched:sched_switch":
            if t_run is None and f"next_pid={pid} " in trace:
                t_run = t
            if dead_tid is not None and f"prev_pid={dead_tid} " in trace:
                t_gone = t
                break
        elif name == "syscalls:sys_enter_exit_group" and tid == pid and t_exit_group is None:
            t_exit_group = t
        elif name == "sched:sched_process_exit" and epid == pid and "group_dead=1" in trace.replace("true", "1"):
            t_dead, dead_tid = t, tid
    if t_exit_group is None or t_gone is None:
        return None
    # Already on a CPU when the notification came: no wake-up to wait for.
    if t_run is None or t_run > t_exit_group:
        t_run = notice
    return {
        "wake": (t_run - notice) / 1e3,
        "work": (t_exit_group - t_run) / 1e3,
        "exit": (t_gone - t_exit_group) / 1e3,
        "reap": (exit_at - t_gone) / 1e3,
    }


def main():
    runs = [{k: int(v) for k, v in (f.split("=", 1) for f in line.split())} for line in open(sys.argv[1]) if "pid=" in line]
    events = load_events(sys.argv[2])
    found = [p for p in (phases(r, events) for r in runs) if p]
    if not found:
        print("no run could be followed through the tracepoints")
        return
    print(f"{len(found)} of {len(runs)} runs: " + ", ".join(
        f"{k} {statistics.median(p[k] for p in found):.0f}" for k in ("wake", "work", "exit", "reap")) +
        f" µs; total {statistics.median(sum(p.values()) for p in found):.0f} µs")


if __name__ == "__main__":
    main()
