#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Splits a callgrind profile of wait-online into the reconciliation's walk
over the devices, the Linux service's share outside it, and the rest.

    service_share.py CALLGRIND_OUT

The walk is devices_are_same with everything it calls (the net_device_get_ifindex
reads of every pair of devices, which the tracker's design prescribes). The
service's share is every call of netd.h (net_init, net_deinit, the
net_device_* calls) with everything it calls, less those reads of the walk;
a call of netd.h never calls back into the tool, so nothing of the tool is in
it. Prints one markdown table row of instruction counts (millions):
total, walk, service outside the walk, of which subscribe and unsubscribe
calls, net_init, net_deinit, the rest."""
import re
import subprocess
import sys


def annotate(path, *args):
    return subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", *args, path],
                          capture_output=True, text=True, check=True).stdout


def count(line):
    return int(line.split()[0].replace(",", ""))


def main():
    path = sys.argv[1]
    total = walk = 0
    calls = {}
    for line in annotate(path).splitlines():
        if "PROGRAM TOTALS" in line:
            total = count(line)
        elif "???:devices_are_same(" in line:
            walk = count(line)
        elif m := re.search(r"\?\?\?:(net_[a-z0-9_]+) \[", line):
            calls[m.group(1)] = count(line)
    # The ifindex reads made by the walk: the caller arc devices_are_same ->
    # net_device_get_ifindex, in the block of the callee.
    in_walk = 0
    for block in annotate(path, "--tree=caller").split("\n\n"):
        if "*  ???:net_device_get_ifindex " in block:
            for line in block.splitlines():
                if "< ???:devices_are_same(" in line:
                    in_walk = count(line)
    service = sum(calls.values()) - in_walk
    subscriptions = sum(v for k, v in calls.items() if "subscribe" in k)
    rest = total - walk - service
    m = 1e6
    print(f"| {total / m:.1f} | {walk / m:.1f} | {service / m:.1f} | {subscriptions / m:.1f} | "
          f"{calls.get('net_init', 0) / m:.1f} | {calls.get('net_deinit', 0) / m:.1f} | {rest / m:.1f} |")


if __name__ == "__main__":
    main()
