#!/bin/sh
# SPDX-License-Identifier: MIT
# Becomes systemd-networkd without systemd as PID 1. Run it in a network
# namespace and a private mount namespace of its own:
#   ip netns exec NS unshare -m --propagation private start.sh FILE.network...
set -eu
# A read-only /sys tells networkd that there is no udev to wait for.
mount -o remount,ro /sys
mount -t tmpfs -o mode=0755 tmpfs /run/systemd
# No system bus either: networkd must not claim its name on the host's.
if [ -d /run/dbus ]; then
    mount -t tmpfs -o mode=0755 tmpfs /run/dbus
fi
mkdir -p /run/systemd/network
cp "$@" /run/systemd/network/
exec /lib/systemd/systemd-networkd
