#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that ELF executables carry the hardening the build gives them.

  hardening.py check BINARY... [--readelf R]
      each binary is a position-independent executable, with full RELRO
      (a GNU_RELRO segment and immediate binding), a stack protector
      (__stack_chk_fail imported) and fortified libc calls (an __*_chk import)
  hardening.py fixture --cc CC [--readelf R] --work DIR
      the check itself: fixture.c built hardened passes, and built without
      each property in turn fails naming exactly that property

It reads the files with readelf, which reads every architecture's ELF.
"""
import argparse
import os
import re
import subprocess
import sys

PROPERTIES = ("PIE", "RELRO", "BIND_NOW", "stack protector", "fortified calls")


def readelf(tool, path, *options):
    result = subprocess.run([tool, "-W", *options, path], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{tool} {' '.join(options)} {path}: {result.stderr.strip()}")
    return result.stdout


def imported(tool, path):
    """The undefined (imported) dynamic symbols, without their versions."""
    names = set()
    for line in readelf(tool, path, "--dyn-syms").splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == "UND":
            names.add(fields[7].split("@")[0])
    return names


def missing(tool, path):
    """The hardening properties that the executable lacks, and what it has."""
    header = readelf(tool, path, "--file-header")
    segments = readelf(tool, path, "--program-headers")
    dynamic = readelf(tool, path, "--dynamic")
    symbols = imported(tool, path)
    fortified = sorted(s for s in symbols if re.fullmatch(r"__\w+_chk", s) and s != "__stack_chk_fail")

    lacks = []
    # A PIE is a shared object with an interpreter; linkers also mark it in FLAGS_1.
    if not (re.search(r"Type:\s+DYN", header) and "INTERP" in segments):
        lacks.append("PIE")
    if not re.search(r"^\s*GNU_RELRO\s", segments, re.M):
        lacks.append("RELRO")
    if not (re.search(r"\(BIND_NOW\)", dynamic) or re.search(r"\(FLAGS\)\s.*\bBIND_NOW\b", dynamic)
            or re.search(r"\(FLAGS_1\)\s.*\bNOW\b", dynamic)):
        lacks.append("BIND_NOW")
    if "__stack_chk_fail" not in symbols:
        lacks.append("stack protector")
    if not fortified:
        lacks.append("fortified calls")
    return lacks, fortified


def cmd_check(args):
    bad = 0
    for path in args.binaries:
        lacks, fortified = missing(args.readelf, path)
        if lacks:
            print(f"FAIL: {path} lacks: {', '.join(lacks)}")
            bad += 1
        else:
            print(f"{path}: PIE, full RELRO (BIND_NOW), stack protector, "
                  f"fortified calls ({', '.join(fortified)})")
    return 1 if bad else 0


HARDENED = ["-O2", "-fPIE", "-pie", "-fstack-protector-strong", "-D_FORTIFY_SOURCE=2",
            "-Wl,-z,relro", "-Wl,-z,now"]
# (name, flags added after the hardened ones, the properties it must lack)
VARIANTS = [
    ("hardened", [], []),
    ("no PIE", ["-fno-pie", "-no-pie"], ["PIE"]),
    ("no RELRO", ["-Wl,-z,norelro"], ["RELRO"]),
    ("lazy binding", ["-Wl,-z,lazy"], ["BIND_NOW"]),
    ("no stack protector", ["-fno-stack-protector"], ["stack protector"]),
    ("not fortified", ["-U_FORTIFY_SOURCE"], ["fortified calls"]),
    ("none", ["-fno-pie", "-no-pie", "-Wl,-z,norelro", "-Wl,-z,lazy", "-fno-stack-protector",
              "-U_FORTIFY_SOURCE"], list(PROPERTIES)),
]


def cmd_fixture(args):
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixture.c")
    os.makedirs(args.work, exist_ok=True)
    failures = 0
    for name, flags, expected in VARIANTS:
        out = os.path.join(args.work, re.sub(r"\W+", "-", name))
        build = subprocess.run([args.cc, *HARDENED, *flags, "-o", out, source],
                               capture_output=True, text=True)
        if build.returncode != 0:
            print(f"FAIL: {name}: {args.cc} failed:\n{build.stderr}")
            failures += 1
            continue
        lacks, _ = missing(args.readelf, out)
        verdict = "ok" if lacks == expected else "FAIL"
        failures += verdict == "FAIL"
        print(f"{verdict}: {name}: lacks {lacks or 'nothing'}, expected {expected or 'nothing'}")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    check = sub.add_parser("check")
    check.add_argument("binaries", nargs="+")
    check.add_argument("--readelf", default="readelf")
    fixture = sub.add_parser("fixture")
    fixture.add_argument("--cc", required=True)
    fixture.add_argument("--readelf", default="readelf")
    fixture.add_argument("--work", required=True)
    args = parser.parse_args()
    try:
        return {"check": cmd_check, "fixture": cmd_fixture}[args.command](args)
    except RuntimeError as error:
        print(f"FAIL: {error}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
