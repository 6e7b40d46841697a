# SPDX-License-Identifier: MIT
# Cross build for the device: 32-bit ARM, hard-float, with Debian's cross
# compiler. Without CMAKE_SYSROOT the libraries are Debian's armhf multiarch
# packages installed next to the native ones; with it, those of the sysroot
# (a device image's root file system), laid out as Debian's multiarch or as
# Yocto and Buildroot lay theirs out (usr/lib).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
# Selects the armhf multiarch directories (/usr/lib/arm-linux-gnueabihf) when
# libraries and CMake packages such as GTest are looked up; host programs such
# as python3 still come from the build machine.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC notes on ARM wherever a type's argument passing changed in GCC 7.1; that
# matters only when linking with code built by an older GCC, which nothing here is.
set(CMAKE_C_FLAGS_INIT "-Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# pkg-config must see only the target's .pc files; a PKG_CONFIG_PATH left in
# the environment for a native build would otherwise hand out x86_64
# libraries. With CMAKE_SYSROOT they are the sysroot's, and the paths they
# name are rewritten into it. The build machine's own /usr/lib/pkgconfig is
# not the target's, so it is searched only inside a sysroot.
set(pc_dirs "${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig")
if(CMAKE_SYSROOT)
  list(APPEND pc_dirs "${CMAKE_SYSROOT}/usr/lib/pkgconfig")
endif()
list(APPEND pc_dirs "${CMAKE_SYSROOT}/usr/share/pkgconfig")
string(REPLACE ";" ":" pc_dirs "${pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")

# The tests run under user-mode emulation; a build without tests needs no
# qemu-arm (tests/CMakeLists.txt says so when the tests are on and it is
# missing). At run time libc comes from /lib/arm-linux-gnueabihf (libc6:armhf),
# so the loader must be that glibc's too: "-L /" keeps qemu on the real root,
# where /lib/ld-linux-armhf.so.3 is libc6:armhf's, and overrides a
# QEMU_LD_PREFIX left in the environment. (-L /usr/arm-linux-gnueabihf would
# take the loader of libc6-armhf-cross, another glibc build.)
find_program(WAIT_ONLINE_QEMU_ARM qemu-arm)
if(WAIT_ONLINE_QEMU_ARM AND CMAKE_SYSROOT)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${WAIT_ONLINE_QEMU_ARM};-L;${CMAKE_SYSROOT}")
elseif(WAIT_ONLINE_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${WAIT_ONLINE_QEMU_ARM};-L;/")
endif()
