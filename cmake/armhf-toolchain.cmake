# Cross build for the device: 32-bit ARM, hard-float, with Debian's cross compiler
# and the armhf multiarch libraries installed next to the native ones (no sysroot).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC notes on ARM wherever a type's argument passing changed in GCC 7.1; that
# matters only when linking with code built by an older GCC, which nothing here is.
set(CMAKE_C_FLAGS_INIT "-Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# pkg-config must see only the armhf .pc files; a PKG_CONFIG_PATH left in the
# environment for a native build would otherwise hand out x86_64 libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Host tools (python3, readelf) come from the build machine; libraries, headers
# and CMake packages such as GTest from the armhf multiarch directories, which
# CMAKE_LIBRARY_ARCHITECTURE selects.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The tests run under user-mode emulation. "-L /" makes qemu take the loader
# from /lib, that is from libc6:armhf, the same glibc build the armhf libraries
# were linked against (libc6-armhf-cross in /usr/arm-linux-gnueabihf is a
# different build, and loader and libc must match), and overrides any
# QEMU_LD_PREFIX in the environment.
find_program(WAIT_ONLINE_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${WAIT_ONLINE_QEMU_ARM};-L;/")
