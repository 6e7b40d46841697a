#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian 12 armhf system the boot tests start, once per package
# list: a root tree and the armmp kernel.
#   image.sh CACHE_DIR OUT_DIR
# CACHE_DIR keeps mmdebstrap's downloaded packages between builds; OUT_DIR
# receives rootfs/ and vmlinuz. Needs root and qemu-arm in binfmt_misc
# (boot_test.py sets that up).
set -eu

cache=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
packages=$(grep -v '^#' "$here/packages" | paste -sd, -)
mirror=${WAIT_ONLINE_BOOT_MIRROR:-http://deb.debian.org/debian}

rm -rf "$out.tmp"
mkdir -p "$cache/apt" "$out.tmp"

# update-initramfs under qemu-user takes minutes and its result is not used:
# the boot uses the small one of initrd.sh. It is diverted before the kernel is
# installed. The apt timers would reach for the network: masked.
mmdebstrap --mode=root --variant=minbase --architectures=armhf \
    --include="$packages" \
    --skip=essential/unlink \
    --setup-hook='mkdir -p "$1"/var/cache/apt/archives/' \
    --setup-hook="sync-in '$cache/apt' /var/cache/apt/archives/" \
    --essential-hook='chroot "$1" dpkg-divert --local --rename --add /usr/sbin/update-initramfs' \
    --essential-hook='ln -sf /bin/true "$1"/usr/sbin/update-initramfs' \
    --customize-hook="sync-out /var/cache/apt/archives '$cache/apt'" \
    --customize-hook='rm -f "$1"/var/cache/apt/archives/*.deb' \
    --customize-hook='chroot "$1" systemctl mask apt-daily.timer apt-daily-upgrade.timer systemd-timesyncd.service' \
    --customize-hook='echo wo-guest > "$1"/etc/hostname' \
    --customize-hook='chroot "$1" passwd -d root' \
    bookworm "$out.tmp/rootfs" "$mirror"

root=$out.tmp/rootfs
kver=$(ls "$root/lib/modules" | head -n1)
cp "$root/boot/vmlinuz-$kver" "$out.tmp/vmlinuz"

rm -rf "$out"
mv "$out.tmp" "$out"
