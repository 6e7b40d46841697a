#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs what building and testing wait-online needs on Debian 12.
#   setup-debian.sh main   the native build of the tools
#   setup-debian.sh test   that, plus the test tools and the armhf cross build
set -eu

what=${1:-test}
sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo

native="cmake g++ make pkg-config libglib2.0-dev libmnl-dev libjson-glib-dev scdoc"
# bench/run.sh: its counters, timer, plot and profiler (its peer, systemd, is in
# tests); bench/bind_now.sh: hyperfine.
bench="linux-perf time gnuplot-nox valgrind hyperfine"
tests="libgtest-dev libgmock-dev python3 iproute2 dnsmasq-base isc-dhcp-client radvd util-linux systemd man-db groff-base dpkg-dev clang-format"
# tests/fuzz: Clang and its libFuzzer runtime (Debian 12's clang is clang-14).
fuzz="clang libclang-rt-14-dev"
# tests/build: Debian 12's older and newest Clang (with the newest one's
# sanitizer runtimes) for the build matrix. tests/install: the Debian source
# package's build (debhelper; dpkg-dev is in tests) and lintian.
builds="clang-15 clang-19 libclang-rt-19-dev debhelper lintian"
# The cross compiler alone: crossbuild-essential-armhf would add dpkg-cross and its
# Perl modules, which this build never uses. qemu-user runs the armhf tests.
armhf_host="g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user"
# tests/boot: an armhf image (mmdebstrap, run under qemu-user through
# binfmt_misc) booted under qemu-system-arm.
boot="mmdebstrap arch-test qemu-system-arm qemu-user-static binfmt-support e2fsprogs cpio"
# pkgconf:armhf gives arm-linux-gnueabihf-pkg-config, which the Debian
# package's cross build (dpkg-buildpackage -aarmhf) reads the .pc files with.
armhf_libs="libglib2.0-dev:armhf libmnl-dev:armhf libjson-glib-dev:armhf libgtest-dev:armhf libgmock-dev:armhf libstdc++6:armhf pkgconf:armhf"

missing() {
    for p in "$@"; do
        dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || echo "$p"
    done
}

install() {
    # shellcheck disable=SC2046
    set -- $(missing "$@")
    [ $# -eq 0 ] && return 0
    $sudo apt-get update -q
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@"
}

case "$what" in
main) install $native ;;
test)
    # The armhf packages are then missing, so install runs the apt-get update
    # that fetches the armhf package lists.
    if ! dpkg --print-foreign-architectures | grep -qx armhf; then
        $sudo dpkg --add-architecture armhf
    fi
    install $native $tests $fuzz $builds $bench $armhf_host $armhf_libs $boot
    ;;
*) echo "usage: $0 main|test" >&2; exit 2 ;;
esac
