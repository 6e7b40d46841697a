#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every source file of the project names its licence on its first line
(after a shebang line): `// SPDX-License-Identifier: MIT` in C and C++,
`# SPDX-License-Identifier: MIT` in CMake, shell, Python and gnuplot.

  spdx.py --source DIR          lists the files without the line; exit 1 if any
  spdx.py --source DIR --add    adds it as a new first line (after a shebang)
                                where it is missing, leaving the rest as it was

The files are the ones git tracks or would track in DIR (every file under it
without git).
.ci/ is left out: it is run by the machinery that tests submissions.
"""
import argparse
import os
import re
import subprocess
import sys

LICENCE = "SPDX-License-Identifier: MIT"
C_STYLE = re.compile(r"\.(c|cc|cpp|h|hh|hpp)$")
HASH_STYLE = re.compile(r"(^|/)CMakeLists\.txt$|\.(cmake|cmake\.in|py|sh|gp)$")
SKIPPED_DIRS = (".ci/", "build/", ".git/")


def tracked(source):
    result = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True)
    if result.returncode == 0:
        return [p for p in result.stdout.decode().split("\0") if p]
    files = []
    for directory, dirs, names in os.walk(source):
        dirs[:] = [d for d in dirs if d not in (".git", "build")]
        files += [os.path.relpath(os.path.join(directory, n), source) for n in names]
    return files


def marker(source, path):
    """The line the file must carry, or None when it is no source file."""
    if path.startswith(SKIPPED_DIRS):
        return None
    if C_STYLE.search(path):
        return "// " + LICENCE
    if HASH_STYLE.search(path):
        return "# " + LICENCE
    # Scripts without a suffix (the package's maintainer scripts).
    with open(os.path.join(source, path), "rb") as f:
        first = f.readline()
    if re.match(rb"#!\s*\S*/(env\s+)?(ba|da)?sh\b|#!\s*\S*python", first):
        return "# " + LICENCE
    return None


def lines_of(full):
    with open(full, encoding="utf-8") as f:
        return f.read().splitlines(keepends=True)


def place(lines):
    """Index of the line that must be the licence line: after a shebang."""
    return 1 if lines and lines[0].startswith("#!") else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--add", action="store_true")
    args = parser.parse_args()

    missing = []
    checked = 0
    for path in sorted(tracked(args.source)):
        full = os.path.join(args.source, path)
        if not os.path.isfile(full) or os.path.islink(full):
            continue
        line = marker(args.source, path)
        if line is None:
            continue
        checked += 1
        lines = lines_of(full)
        at = place(lines)
        if at < len(lines) and lines[at].rstrip("\n") == line:
            continue
        if not args.add:
            missing.append(path)
            continue
        lines.insert(at, line + "\n")
        with open(full, "w", encoding="utf-8") as f:
            f.writelines(lines)
        print(f"added: {path}")
    for path in missing:
        print(f"FAIL: {path} does not begin with the licence line")
    print(f"spdx: {checked} source files, {len(missing)} without the licence line")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
