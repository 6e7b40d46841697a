#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Builds the tree as developers, distributions and device builds do.

  matrix.py --source DIR --work DIR [--jobs N] [--only NAME...]

Each entry of ENTRIES configures a tree of its own under --work with
warnings as errors (a developer's build), builds it, runs its unit tests
where it says so, and checks the hardening of its wait-online where the build
is optimised. A further check configures the tree as a packager would, with no
option but the build type, and fails if any compile command has -Werror.
Entries run side by side within --jobs (default: the CPUs this process may
use). Each entry configures afresh (no cache of an earlier run), while its
build tree is kept, so a second run recompiles only what changed.
Exits 0 when every entry passed, 1 when one failed, 77 (skipped) when an
entry's compiler is missing and none failed.
"""
import argparse
import concurrent.futures
import dataclasses
import json
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SKIPPED = 77


@dataclasses.dataclass
class Entry:
    name: str
    cc: str
    cxx: str
    build_type: str
    unit: bool = False       # build the tests and run the unit tests
    sanitize: bool = False   # ASan and UBSan
    dpkg: bool = False       # Debian's dpkg-buildflags, as debhelper passes them


# GCC 12 is Debian 12's compiler; clang-15 the older Clang it offers and
# clang-19 the newest. Debug with GCC and the sanitizers is the test preset
# itself, and GCC's optimised build with its unit tests is the armhf
# workflow's (-Os and link-time optimisation, the device's build, the tests
# under qemu-arm). Unit tests run where they add what no other build covers:
# Clang, and Clang's sanitizers (its UBSan checks enum loads, its ASan needs
# its own detection); elsewhere the binaries are built.
ENTRIES = [
    Entry("gcc-release", "gcc", "g++", "Release"),
    Entry("gcc-relwithdebinfo", "gcc", "g++", "RelWithDebInfo"),
    Entry("gcc-minsizerel", "gcc", "g++", "MinSizeRel"),
    Entry("gcc-dpkg-buildflags", "gcc", "g++", "None", dpkg=True),
    Entry("clang-15-debug", "clang-15", "clang++-15", "Debug", unit=True),
    Entry("clang-15-release", "clang-15", "clang++-15", "Release"),
    Entry("clang-19-debug-sanitize", "clang-19", "clang++-19", "Debug", unit=True, sanitize=True),
    Entry("clang-19-release", "clang-19", "clang++-19", "Release"),
]

# Variables of the caller's environment that would change what an entry builds.
CLEARED = ("CC", "CXX", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "CMAKE_BUILD_TYPE",
           "CMAKE_GENERATOR", "DEB_BUILD_MAINT_OPTIONS", "DEB_CFLAGS_APPEND", "DEB_CXXFLAGS_APPEND")


def clean_env():
    env = {k: v for k, v in os.environ.items() if k not in CLEARED}
    env["LC_ALL"] = "C"
    return env


def dpkg_flags(env):
    """CFLAGS, CXXFLAGS and LDFLAGS as debhelper's cmake build hands them:
    CMake reads no CPPFLAGS, so they are appended to both compilers' flags."""
    def get(name):
        return subprocess.run(["dpkg-buildflags", "--get", name], capture_output=True, text=True,
                              env=env, check=True).stdout.strip()
    cppflags = get("CPPFLAGS")
    return {"CFLAGS": f"{get('CFLAGS')} {cppflags}", "CXXFLAGS": f"{get('CXXFLAGS')} {cppflags}",
            "LDFLAGS": get("LDFLAGS")}


class Step:
    """Runs the commands of one entry into its log, timing each."""

    def __init__(self, log, env):
        self.log = log
        self.env = env
        self.times = []

    def run(self, label, cmd, cwd=None):
        started = time.monotonic()
        with open(self.log, "a") as out:
            out.write(f"$ {' '.join(cmd)}\n")
            out.flush()
            result = subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT, env=self.env, cwd=cwd)
        self.times.append(f"{label} {time.monotonic() - started:.0f}s")
        return result.returncode == 0


def run_entry(entry, args, jobs):
    build = os.path.join(args.work, entry.name)
    log = os.path.join(args.work, entry.name + ".log")
    open(log, "w").close()
    missing = [c for c in (entry.cc, entry.cxx) if shutil.which(c) is None]
    if missing:
        return entry, "skipped", f"no {' '.join(missing)} (cmake/setup-debian.sh test installs it)"
    env = clean_env()
    if entry.dpkg:
        env.update(dpkg_flags(env))
    step = Step(log, env)
    configure = ["cmake", "--fresh", "-S", args.source, "-B", build, f"-DCMAKE_BUILD_TYPE={entry.build_type}",
                 f"-DCMAKE_C_COMPILER={entry.cc}", f"-DCMAKE_CXX_COMPILER={entry.cxx}",
                 "-DWAIT_ONLINE_WERROR=ON", "-DWAIT_ONLINE_MANPAGES=OFF",
                 f"-DBUILD_TESTING={'ON' if entry.unit else 'OFF'}",
                 f"-DWAIT_ONLINE_SANITIZE={'ON' if entry.sanitize else 'OFF'}"]
    if not step.run("configure", configure):
        return entry, "failed", f"configure failed ({', '.join(step.times)})"
    if not step.run("build", ["cmake", "--build", build, "--parallel", str(jobs)]):
        return entry, "failed", f"build failed ({', '.join(step.times)})"
    if entry.unit:
        if not step.run("unit", ["ctest", "--test-dir", build, "-L", "^unit$", "-j", str(jobs),
                                 "--output-on-failure", "--no-tests=error"]):
            return entry, "failed", f"unit tests failed ({', '.join(step.times)})"
    if entry.build_type != "Debug" and not entry.sanitize:
        binary = os.path.join(build, "src", "wait-online")
        if not step.run("hardening", [sys.executable, os.path.join(HERE, "hardening.py"), "check", binary]):
            return entry, "failed", f"wait-online is not hardened ({', '.join(step.times)})"
    return entry, "ok", ", ".join(step.times)


def check_plain(args):
    """A packager's configure: the build type alone. Its compile commands
    must have no -Werror, so that their compiler's new warnings stay warnings."""
    build = os.path.join(args.work, "plain")
    log = os.path.join(args.work, "plain.log")
    open(log, "w").close()
    step = Step(log, clean_env())
    if not step.run("configure", ["cmake", "--fresh", "-S", args.source, "-B", build,
                                  "-DCMAKE_BUILD_TYPE=Release"]):
        return "failed", "configure failed"
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    werror = [c["file"] for c in commands if re.search(r"(^|\s)-Werror(\s|$)", c["command"])]
    if not commands:
        return "failed", "no compile commands"
    if werror:
        return "failed", f"-Werror in {len(werror)} of {len(commands)} compile commands, e.g. {werror[0]}"
    return "ok", f"no -Werror in {len(commands)} compile commands"


def tail(path, lines=60):
    with open(path, errors="replace") as f:
        text = f.read().splitlines()
    errors = [line for line in text if re.search(r"\berror\b|FAIL|Failed", line)]
    return "\n".join((errors[:20] + ["..."] if errors else []) + text[-lines:])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--only", nargs="*", help="names of entries to run")
    args = parser.parse_args()
    args.source = os.path.abspath(args.source)
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)

    entries = [e for e in ENTRIES if not args.only or e.name in args.only]
    unknown = set(args.only or []) - {e.name for e in ENTRIES} - {"plain"}
    if unknown:
        parser.error(f"no entries {sorted(unknown)}; there are {[e.name for e in ENTRIES]}")
    # Side by side, each with a share of the jobs; the ones that build the
    # tests first, as they take longest.
    side_by_side = max(1, min(len(entries), args.jobs // 3))
    jobs = max(2, args.jobs // side_by_side)
    entries.sort(key=lambda e: not e.unit)
    started = time.monotonic()
    print(f"matrix: {len(entries)} entries, {side_by_side} at a time, {jobs} jobs each", flush=True)

    results = []
    if not args.only or "plain" in args.only:
        status, detail = check_plain(args)
        print(f"{status}: plain: {detail}", flush=True)
        results.append(("plain", status, os.path.join(args.work, "plain.log")))
    with concurrent.futures.ThreadPoolExecutor(side_by_side) as pool:
        for future in concurrent.futures.as_completed(
                [pool.submit(run_entry, e, args, jobs) for e in entries]):
            entry, status, detail = future.result()
            print(f"{status}: {entry.name} ({entry.cxx}, {entry.build_type}"
                  f"{', dpkg-buildflags' if entry.dpkg else ''}{', ASan+UBSan' if entry.sanitize else ''}"
                  f"{', unit tests' if entry.unit else ''}): {detail}", flush=True)
            results.append((entry.name, status, os.path.join(args.work, entry.name + ".log")))

    for name, status, log in results:
        if status == "failed":
            print(f"\n--- {name}: {log}\n{tail(log)}")
    failed = [n for n, s, _ in results if s == "failed"]
    skipped = [n for n, s, _ in results if s == "skipped"]
    print(f"matrix: {time.monotonic() - started:.0f}s in all")
    print(f"matrix: {len(results) - len(failed) - len(skipped)} passed, {len(failed)} failed, "
          f"{len(skipped)} skipped")
    if failed:
        return 1
    return SKIPPED if skipped else 0


if __name__ == "__main__":
    sys.exit(main())
