#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fails when a shared library exports a symbol outside its interface.

The symbols a library defines for others are read from its dynamic symbol
table with readelf; each must match the pattern given for the library.
"""
import argparse
import re
import subprocess
import sys


def exported(readelf, library):
    out = subprocess.run([readelf, "--dyn-syms", "-W", library], check=True,
                         capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) < 8 or not fields[0].endswith(":"):
            continue
        bind, ndx, name = fields[4], fields[6], fields[7]
        if ndx != "UND" and bind in ("GLOBAL", "WEAK") and fields[3] != "SECTION":
            names.append(name.split("@")[0])
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readelf", required=True)
    parser.add_argument("--allow", required=True, help="pattern every exported name must match")
    parser.add_argument("--expect", required=True, help="a name the library must export")
    parser.add_argument("library")
    args = parser.parse_args()
    names = exported(args.readelf, args.library)
    allow = re.compile(args.allow)
    stray = sorted(n for n in names if not allow.search(n))
    for name in stray:
        print(f"exports: {args.library}: {name} is not part of its interface")
    if args.expect not in names:
        print(f"exports: {args.library}: {args.expect} is missing")
        return 1
    if stray:
        return 1
    print(f"exports: {args.library}: {len(names)} symbols, all of its interface")
    return 0


if __name__ == "__main__":
    sys.exit(main())
