#!/bin/sh
# SPDX-License-Identifier: MIT
# The hand-made answer: ask `ip` every 100 ms, give up after 100 tries (about 10 s).
#   poll.sh DEV       until DEV has an IPv4 address
#   poll.sh -c COUNT  until COUNT IPv4 addresses of global scope exist
if [ "$1" = -c ]; then
    for _ in $(seq 100); do
        [ "$(ip -4 -o addr show scope global | wc -l)" -ge "$2" ] && exit 0
        sleep 0.1
    done
else
    for _ in $(seq 100); do
        ip -4 addr show dev "$1" | grep -q inet && exit 0
        sleep 0.1
    done
fi
exit 1
