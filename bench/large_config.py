#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""wait-online with a configuration near its 1 MiB limit and hundreds of links.

    sudo bench/large_config.py [--runs N] [--links N] [--binary PATH]...

Makes a network namespace (wob-large-PID) with N ifb links (bench0...), IPv6
off in it, and a configuration of as many groups as fit under 1 MiB: half
of them names of links that are not there, half patterns with a wildcard
that match none, then one "[bench*]" group whose static IPv4 address never
comes, so that every run waits for the timeout. Each binary runs N times with
-d; for each run it prints, from the exec: when the first verdict came (the
end of the start-up: the configuration read, the links dumped, every link
decided and judged once), when the timeout's warning came, and when the
process ended. Nothing is sent anywhere; the namespace goes at the end,
whatever happens.
"""
import argparse
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

LIMIT = 1024 * 1024


def sh(*args):
    subprocess.run(args, check=True, capture_output=True)


def configuration(links):
    tail = "[bench*]\nipv4-addresses=198.51.100.1/24\n"
    parts = []
    size = len(tail)
    n = 0
    while True:
        group = f"[dev{n:05d}]\nipv4=dhcp\n" if n % 2 == 0 else f"[grp{n:05d}-*]\nipv6=disabled\n"
        if size + len(group) > LIMIT:
            break
        parts.append(group)
        size += len(group)
        n += 1
    return "".join(parts) + tail, n + 1


def run_once(namespace, binary, conf):
    env = dict(os.environ, NETD_INTERFACES_CONF=conf)
    env.pop("JOURNAL_STREAM", None)
    start = time.monotonic()
    proc = subprocess.Popen(["ip", "netns", "exec", namespace, binary, "-d"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env)
    verdict = timeout = None
    pending = b""
    for chunk in iter(lambda: os.read(proc.stdout.fileno(), 65536), b""):
        now = time.monotonic() - start
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for line in lines:
            if verdict is None and line == b"Network is not yet online":
                verdict = now
            if timeout is None and line.endswith(b"Timed out waiting for online"):
                timeout = now
    pidfd = os.pidfd_open(proc.pid)
    select.select([pidfd], [], [], 30)
    ended = time.monotonic() - start
    os.close(pidfd)
    proc.wait()
    return verdict, timeout, ended, proc.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--links", type=int, default=300)
    parser.add_argument("--binary", action="append", default=[])
    args = parser.parse_args()
    binaries = args.binary or ["build/release/src/wait-online"]
    if os.geteuid() != 0:
        sys.exit("large_config.py needs root (a network namespace)")
    namespace = f"wob-large-{os.getpid()}"
    work = tempfile.mkdtemp(prefix="wob-large-")
    sh("ip", "netns", "add", namespace)
    try:
        sh("ip", "netns", "exec", namespace, "sh", "-c",
           "echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6")
        batch = os.path.join(work, "links")
        with open(batch, "w") as f:
            for i in range(args.links):
                f.write(f"link add bench{i} type ifb\nlink set bench{i} up\n")
        sh("ip", "-n", namespace, "-batch", batch)
        text, groups = configuration(args.links)
        conf = os.path.join(work, "interfaces.conf")
        with open(conf, "w") as f:
            f.write(text)
        print(f"{groups} groups in {len(text)} bytes, {args.links} links, {args.runs} runs of each binary")
        for binary in binaries:
            rows = [run_once(namespace, binary, conf) for _ in range(args.runs)]
            for verdict, timeout, ended, status in rows:
                print(f"{binary}: first verdict {verdict:.3f} s, timeout {timeout:.3f} s, exit {ended:.3f} s,"
                      f" status {status}" if verdict is not None and timeout is not None
                      else f"{binary}: status {status}, exit {ended:.3f} s, lines missing")
            ends = [r[2] for r in rows]
            starts = [r[0] for r in rows if r[0] is not None]
            if starts:
                print(f"{binary}: start-up median {statistics.median(starts):.3f} s "
                      f"({min(starts):.3f}-{max(starts):.3f}), exit median {statistics.median(ends):.3f} s "
                      f"({min(ends):.3f}-{max(ends):.3f})")
    finally:
        subprocess.run(["ip", "netns", "del", namespace], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
