#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the initramfs of the boot tests from the image's own busybox and
# modules: a second's work, so it is made for every run, not cached.
#   initrd.sh ROOTFS OUT
set -eu

root=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
kver=$(ls "$root/lib/modules" | head -n1)

# The initramfs: busybox, the modules that reach an ext4 root on virtio-blk
# over virtio-mmio (with their dependencies, in load order) and init.
ird=$out.d
mkdir -p "$ird/bin" "$ird/lib/modules"
cp "$root/bin/busybox" "$ird/bin/busybox"
moddir=$root/lib/modules/$kver
: >"$ird/modules"
add_module() {
    line=$(grep -E "(^|/)$1\.ko(\.xz)?:" "$moddir/modules.dep" | head -n1) || true
    [ -n "$line" ] || return 0
    # Dependencies first; sh has no local variables, so the line is read
    # again after them.
    for dep in ${line#*:}; do
        add_module "$(basename "${dep%.xz}" .ko)"
    done
    line=$(grep -E "(^|/)$1\.ko(\.xz)?:" "$moddir/modules.dep" | head -n1)
    file=${line%%:*}
    grep -qx "$file" "$ird/modules" && return 0
    mkdir -p "$ird/lib/modules/$(dirname "$file")"
    cp "$moddir/$file" "$ird/lib/modules/$file"
    echo "$file" >>"$ird/modules"
}
# ext4 asks for crc32c, which the generic one provides. The NIC's driver is
# loaded here too, so that the links exist before udev starts.
for m in crc32c_generic virtio_mmio virtio_blk ext4 virtio_net; do
    add_module "$m"
done
cp "$here/guest/init" "$ird/init"
chmod 0755 "$ird/init" "$ird/bin/busybox"
(cd "$ird" && find . | cpio -o -H newc --quiet | gzip -1) >"$out"
rm -rf "$ird"

