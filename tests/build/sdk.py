#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Builds the tree as a device's SDK does, and checks what the image gets.

  sdk.py --source DIR --work DIR

The SDK is made here from the armhf packages installed on this machine: a
sysroot laid out as Yocto and Buildroot lay theirs out (usr/lib,
usr/lib/pkgconfig, usr/share/pkgconfig) with GLib, libmnl and systemd's
pkg-config file only (no json-glib, no GoogleTest), and a toolchain file of
the kind such an SDK ships (the compiler's --sysroot in the flags, the find
root path on the sysroot, pkg-config set up through the environment with
PKG_CONFIG_SYSROOT_DIR). Then, with BUILD_TESTING=OFF:

  linux   the project's own service: configured with the default prefix,
          installed with DESTDIR and --prefix /usr
  device  against a vendor libnetd and libvexolog staged in the sysroot (the
          project's own shared libraries, installed there as a vendor's
          would be), with an absolute CMAKE_INSTALL_LIBEXECDIR and --strip;
          and the same with the project's toolchain file and CMAKE_SYSROOT

Each image must hold exactly what it needs: the binary, the unit in the
image's own unit directory, the man pages naming the installed paths, the
examples of its platform; nothing of the tests, the simulator or the tools,
and no path of the build machine. Exit 77 (skipped) without the cross
compiler or the armhf libraries."""
import argparse
import glob
import gzip
import json
import os
import re
import shutil
import subprocess
import sys

SKIPPED = 77
TRIPLET = "arm-linux-gnueabihf"
MULTIARCH = f"/usr/lib/{TRIPLET}"
# The unit directory of a merged-/usr image, which the build machine (Debian
# 12: /lib/systemd/system) does not have: the unit must go where the image's
# systemd.pc says.
IMAGE_UNITDIR = "/usr/lib/systemd/system"

# What the sysroot gets from this machine's armhf packages.
# The C++ runtime as an image has it, for a vendor libnetd written in C++.
LIBRARIES = ["libglib-2.0.so*", "libpcre2-8.so*", "libmnl.so*", "libstdc++.so.6*", "libgcc_s.so.1"]
HEADERS = ["/usr/include/glib-2.0", "/usr/include/libmnl"]
PKGCONFIG = ["glib-2.0.pc", "libpcre2-8.pc", "libmnl.pc"]

TOOLCHAIN = """\
# The SDK's own toolchain file: the compiler carries the sysroot in its
# flags, CMake looks for libraries and headers in the sysroot alone.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER {triplet}-gcc)
set(CMAKE_CXX_COMPILER {triplet}-g++)
set(CMAKE_C_FLAGS_INIT "--sysroot={sysroot} -march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "--sysroot={sysroot} -march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CMAKE_EXE_LINKER_FLAGS_INIT "--sysroot={sysroot} -Wl,-rpath-link,{sysroot}/usr/lib")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "--sysroot={sysroot} -Wl,-rpath-link,{sysroot}/usr/lib")
set(CMAKE_FIND_ROOT_PATH {sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
"""

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, flush=True)


def run(cmd, env, log):
    with open(log, "a") as out:
        out.write(f"$ {' '.join(cmd)}\n")
        out.flush()
        result = subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT, env=env)
    if result.returncode != 0:
        with open(log) as f:
            fail(f"{' '.join(cmd)} exited with {result.returncode}:\n" + "".join(f.readlines()[-40:]))
    return result.returncode == 0


def make_sysroot(sysroot):
    shutil.rmtree(sysroot, ignore_errors=True)
    lib = os.path.join(sysroot, "usr/lib")
    os.makedirs(os.path.join(lib, "pkgconfig"))
    os.makedirs(os.path.join(sysroot, "usr/include"))
    os.makedirs(os.path.join(sysroot, "usr/share/pkgconfig"))
    for pattern in LIBRARIES:
        for path in glob.glob(os.path.join(MULTIARCH, pattern)):
            shutil.copy2(path, lib, follow_symlinks=False)
    for path in HEADERS:
        shutil.copytree(path, os.path.join(sysroot, path.lstrip("/")))
    shutil.copytree(os.path.join(MULTIARCH, "glib-2.0"), os.path.join(lib, "glib-2.0"))
    for name in PKGCONFIG:
        with open(os.path.join(MULTIARCH, "pkgconfig", name)) as f:
            text = f.read()
        with open(os.path.join(lib, "pkgconfig", name), "w") as f:
            f.write(text.replace(f"/lib/{TRIPLET}", "/lib"))
    # systemd's own file, as a merged-/usr image has it.
    with open("/usr/share/pkgconfig/systemd.pc") as f:
        text = f.read()
    with open(os.path.join(sysroot, "usr/share/pkgconfig/systemd.pc"), "w") as f:
        f.write(re.sub(r"^root_prefix=.*$", "root_prefix=/usr", text, flags=re.M))


def sdk_env(sysroot):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("PKG_CONFIG", "CC", "CXX", "CFLAGS", "CXXFLAGS", "LDFLAGS", "CMAKE_"))}
    pc = f"{sysroot}/usr/lib/pkgconfig:{sysroot}/usr/share/pkgconfig"
    # As an SDK's environment script sets them; LIBDIR stands for the SDK's
    # own pkg-config, which knows no directory of the build machine.
    env.update(PKG_CONFIG_SYSROOT_DIR=sysroot, PKG_CONFIG_PATH=pc, PKG_CONFIG_LIBDIR=pc, LC_ALL="C")
    return env


def image_files(root):
    found = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            found["/" + os.path.relpath(path, root)] = path
    return found


def readelf(args, path):
    return subprocess.run(["readelf"] + args + [path], capture_output=True, text=True).stdout


def page_text(path):
    """A page's roff with its font changes and escapes taken out."""
    with gzip.open(path, "rt") as f:
        roff = f.read()
    return re.sub(r"\\f[BIRP]", "", roff).replace("\\-", "-").replace("\\&", "").replace("\\_", "_")


def check_image(name, root, expected, work, command):
    """The image holds exactly the expected files; the unit and the pages
    name the installed paths and nothing of the build machine."""
    found = image_files(root)
    for path in sorted(set(expected) - set(found)):
        fail(f"{name}: the image lacks {path}")
    for path in sorted(set(found) - set(expected)):
        fail(f"{name}: the image has {path}, which it does not need")
    binary = found.get(command)
    if binary:
        header = readelf(["-h", "-d"], binary)
        if not re.search(r"Class: +ELF32", header) or not re.search(r"Machine: +ARM", header):
            fail(f"{name}: {command} is not a 32-bit ARM binary")
    texts = {}
    for path, full in found.items():
        if path.endswith(".gz"):
            texts[path] = page_text(full)
        elif path != command:
            with open(full, errors="replace") as f:
                texts[path] = f.read()
    for path, text in texts.items():
        if work in text:
            fail(f"{name}: {path} names the build machine's {work}")
    unit = texts.get(f"{IMAGE_UNITDIR}/wait-online.service", "")
    if f"ExecStart={command}\n" not in unit:
        fail(f"{name}: the unit does not start {command}")
    page = texts.get("/usr/share/man/man8/wait-online.8.gz", "")
    for path in (command, f"{IMAGE_UNITDIR}/wait-online.service"):
        if path not in page:
            fail(f"{name}: wait-online(8) does not name {path}")
    for prefix in ("/usr/local/", "/lib/systemd/system/wait-online"):
        for line in page.splitlines():
            if prefix in line and f"/usr{prefix}" not in line:
                fail(f"{name}: wait-online(8) names a path that the image does not have: {line}")
    return texts, found


def check_built(name, build):
    """Only what the shipped binary needs was compiled."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        compiled = [c["file"] for c in json.load(f)]
    for part in ("/platform/netd-sim/", "/tests/", "/probe.cpp", "device-abi-check.cpp"):
        extra = [c for c in compiled if part in c]
        if extra:
            fail(f"{name}: a build without tests compiled {extra[0]} ({len(extra)} such files)")
    for tool in ("src/wait-online-sim", "platform/netd-linux/netd-linux-probe"):
        if os.path.exists(os.path.join(build, tool)):
            fail(f"{name}: a build without tests made {tool}")


def linux_build(args, env, toolchain):
    """The project's own service, configured with the default prefix and
    installed to /usr: the pages must name /usr."""
    build = os.path.join(args.work, "linux")
    image = os.path.join(args.work, "image-linux")
    log = os.path.join(args.work, "linux.log")
    open(log, "w").close()
    shutil.rmtree(image, ignore_errors=True)
    if not (run(["cmake", "--fresh", "-S", args.source, "-B", build, f"--toolchain={toolchain}",
                 "-DBUILD_TESTING=OFF", "-DCMAKE_BUILD_TYPE=MinSizeRel"], env, log)
            and run(["cmake", "--build", build, "-j", str(args.jobs)], env, log)
            and run(["cmake", "--install", build, "--prefix", "/usr"], dict(env, DESTDIR=image), log)):
        return None
    check_built("linux", build)
    command = "/usr/libexec/wait-online"
    expected = {command, f"{IMAGE_UNITDIR}/wait-online.service",
                "/usr/share/doc/wait-online/examples/debug.conf",
                "/usr/share/doc/wait-online/examples/uplink.conf",
                "/usr/share/doc/wait-online/examples/interfaces.conf",
                "/usr/share/man/man8/wait-online.8.gz", "/usr/share/man/man5/netd-interfaces.conf.5.gz"}
    texts, _ = check_image("linux", image, expected, args.work, command)
    if "netd-interfaces.conf" not in texts.get("/usr/share/man/man8/wait-online.8.gz", ""):
        fail("linux: wait-online(8) does not point to netd-interfaces.conf(5)")
    return build


def stage_vendor_libraries(args, env, linux_tree, sysroot):
    """libnetd and libvexolog in the sysroot as a vendor's packages put them:
    the project's shared libraries, headers and .pc files under /usr."""
    log = os.path.join(args.work, "vendor.log")
    open(log, "w").close()
    if not run(["cmake", "--build", linux_tree, "-j", str(args.jobs), "--target", "libnetd-linux",
                "libvexolog"], env, log):
        return False
    for component in ("libnetd-linux", "libvexolog"):
        if not run(["cmake", "--install", linux_tree, "--component", component, "--prefix", "/usr"],
                   dict(env, DESTDIR=sysroot), log):
            return False
    return True


def device_build(args, name, env, configure):
    """A device build (configured with CONFIGURE besides), installed stripped."""
    build = os.path.join(args.work, name)
    image = os.path.join(args.work, f"image-{name}")
    log = os.path.join(args.work, f"{name}.log")
    open(log, "w").close()
    shutil.rmtree(image, ignore_errors=True)
    libexec = "/usr/lib/wait-online"
    if not (run(["cmake", "--fresh", "-S", args.source, "-B", build, "-DBUILD_TESTING=OFF",
                 "-DCMAKE_BUILD_TYPE=MinSizeRel", "-DWAIT_ONLINE_PLATFORM=device",
                 "-DCMAKE_INSTALL_PREFIX=/usr", f"-DCMAKE_INSTALL_LIBEXECDIR={libexec}"] + configure,
                env, log)
            and run(["cmake", "--build", build, "-j", str(args.jobs)], env, log)
            and run(["cmake", "--install", build, "--strip"], dict(env, DESTDIR=image), log)):
        return
    check_built(name, build)
    command = f"{libexec}/wait-online"
    expected = {command, f"{IMAGE_UNITDIR}/wait-online.service",
                "/usr/share/doc/wait-online/examples/debug.conf",
                "/usr/share/doc/wait-online/examples/uplink.conf", "/usr/share/man/man8/wait-online.8.gz"}
    texts, found = check_image(name, image, expected, args.work, command)
    page = texts.get("/usr/share/man/man8/wait-online.8.gz", "")
    if "device build" not in page:
        fail(f"{name}: wait-online(8) does not say that this is a device build")
    for word in ("netd-interfaces.conf", "rtnetlink", "interfaces.conf", "NETD_INTERFACES_CONF"):
        if word in page:
            fail(f"{name}: wait-online(8) mentions {word}, which belongs to the Linux service")
    if "netd-interfaces.conf" in texts.get(f"{IMAGE_UNITDIR}/wait-online.service", ""):
        fail(f"{name}: the unit's Documentation= names netd-interfaces.conf(5)")
    if command in found:
        binary = found[command]
        sections = readelf(["-S", "-W"], binary)
        for section in (".symtab", ".comment"):
            if f" {section} " in sections:
                fail(f"{name}: the stripped install left {section} in {command}")
        needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", readelf(["-d"], binary)))
        for library in ("libnetd.so.0", "libvexolog.so.0"):
            if library not in needed:
                fail(f"{name}: {command} does not link the vendor's {library}: {sorted(needed)}")
        if "libmnl.so.0" in needed:
            fail(f"{name}: {command} links libmnl, which only the project's own service uses")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    args = parser.parse_args()
    args.source = os.path.abspath(args.source)
    args.work = os.path.abspath(args.work)
    missing = [t for t in (f"{TRIPLET}-g++", "pkg-config", "readelf") if not shutil.which(t)]
    missing += [p for p in [os.path.join(MULTIARCH, "pkgconfig", n) for n in PKGCONFIG] + HEADERS
                if not os.path.exists(p)]
    if missing:
        print(f"skipped: missing {', '.join(missing)} (cmake/setup-debian.sh test installs them)")
        return SKIPPED
    os.makedirs(args.work, exist_ok=True)

    sysroot = os.path.join(args.work, "sysroot")
    make_sysroot(sysroot)
    toolchain = os.path.join(args.work, "sdk-toolchain.cmake")
    with open(toolchain, "w") as f:
        f.write(TOOLCHAIN.format(triplet=TRIPLET, sysroot=sysroot))
    env = sdk_env(sysroot)

    linux_tree = linux_build(args, env, toolchain)
    if linux_tree and stage_vendor_libraries(args, env, linux_tree, sysroot):
        device_build(args, "device", env, [f"--toolchain={toolchain}"])
        # The same with the project's own toolchain file and the sysroot as
        # CMAKE_SYSROOT, as the README builds for a device image: it finds
        # the .pc files of a Yocto-shaped sysroot itself.
        plain = {k: v for k, v in env.items() if not k.startswith("PKG_CONFIG")}
        device_build(args, "device-project-toolchain", plain,
                     [f"--toolchain={os.path.join(args.source, 'cmake', 'armhf-toolchain.cmake')}",
                      f"-DCMAKE_SYSROOT={sysroot}"])
    if failures:
        print(f"sdk: {len(failures)} problem(s); logs in {args.work}")
        return 1
    print("sdk: each image holds exactly what it needs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
