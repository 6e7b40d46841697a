# SPDX-License-Identifier: MIT
"""The Debian packages as a Debian user gets them: dpkg-buildpackage in a
fresh copy of the tree, natively or as a cross build (the cross and nocheck
profiles, as sbuild gives them).

  build(source, work, arch=None, check=True) -> {"changes", "dsc", "deb", "dbgsym": path}

check=False builds natively with the nocheck profile too: no tests built or run.

Raises PackageError, with the build's output, when the build fails."""
import glob
import os
import shutil
import subprocess
import time


class PackageError(Exception):
    pass


def source_files(source):
    """The tree's files as a clone has them, with the changes not yet
    committed: dpkg-source packs the whole directory it builds in, so build
    trees and caches must stay out of it."""
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True)
    if listed.returncode == 0:
        names = [n for n in listed.stdout.decode().split("\0") if n]
        # Deleted in the work tree, not yet in the index.
        return [n for n in names if os.path.lexists(os.path.join(source, n))]
    names = []
    for directory, dirs, files in os.walk(source):
        dirs[:] = [d for d in dirs if d not in (".git", "build")]
        names += [os.path.relpath(os.path.join(directory, f), source) for f in files]
    return names


def version(source):
    return subprocess.run(["dpkg-parsechangelog", "-l", os.path.join(source, "debian", "changelog"),
                           "-SVersion"], capture_output=True, text=True, check=True).stdout.strip()


def build(source, work, arch=None, check=True):
    shutil.rmtree(work, ignore_errors=True)
    package_version = version(source)
    tree = os.path.join(work, f"wait-online-{package_version}")
    for name in source_files(source):
        os.makedirs(os.path.join(tree, os.path.dirname(name)), exist_ok=True)
        shutil.copy2(os.path.join(source, name), os.path.join(tree, name), follow_symlinks=False)
    command = ["dpkg-buildpackage", "-us", "-uc"]
    if arch:
        command += [f"-a{arch}", "-Pcross,nocheck"]
    elif not check:
        command += ["-Pnocheck"]
    env = dict(os.environ, DEB_BUILD_OPTIONS=f"parallel={len(os.sched_getaffinity(0))}")
    started = time.monotonic()
    result = subprocess.run(command, cwd=tree, env=env, capture_output=True, text=True)
    if result.returncode != 0:
        raise PackageError(f"{' '.join(command)} exited with {result.returncode}\n"
                           f"{result.stdout[-20000:]}{result.stderr[-5000:]}")
    print(f"{' '.join(command)}: {time.monotonic() - started:.0f} s", flush=True)
    host = arch or subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                  check=True).stdout.strip()
    made = {"changes": f"wait-online_{package_version}_{host}.changes",
            "dsc": f"wait-online_{package_version}.dsc",
            "deb": f"wait-online_{package_version}_{host}.deb",
            "dbgsym": f"wait-online-dbgsym_{package_version}_{host}.deb"}
    made = {kind: os.path.join(work, name) for kind, name in made.items()}
    missing = [os.path.basename(p) for p in made.values() if not os.path.isfile(p)]
    if missing:
        raise PackageError(f"dpkg-buildpackage made no {', '.join(missing)}; it made "
                           f"{sorted(os.path.basename(p) for p in glob.glob(os.path.join(work, '*.*')))}")
    return made
