#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every C and C++ file of the project is in the project's code format
(.clang-format at the root): names each file that clang-format would change,
exit 1 if any, 77 when clang-format is missing.

  format.py --source DIR [--clang-format PATH]
"""
import argparse
import shutil
import subprocess
import sys

from spdx import C_STYLE, SKIPPED_DIRS, tracked

SKIPPED = 77


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--clang-format", default="clang-format")
    args = parser.parse_args()
    tool = shutil.which(args.clang_format)
    if tool is None:
        print(f"SKIP format: {args.clang_format} is not installed")
        return SKIPPED
    files = sorted(p for p in tracked(args.source) if C_STYLE.search(p) and not p.startswith(SKIPPED_DIRS))
    unformatted = []
    for path in files:
        result = subprocess.run([tool, "--dry-run", "-Werror", path], cwd=args.source, capture_output=True)
        if result.returncode != 0:
            unformatted.append(path)
    for path in unformatted:
        print(f"not in the code format: {path} (clang-format -i {path})")
    print(f"format: {len(files)} files, {len(unformatted)} not in the code format")
    return 1 if unformatted else 0


if __name__ == "__main__":
    sys.exit(main())
