#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs wait-online-sim as a process on one scenario case of cases.py.

    harness.py --list
    harness.py --binary PATH [--emulator-arg=ARG ...] --case NAME

The process gets the case's scenario through NETD_SIM_SCENARIO and writes its
journal of service calls to a file named by NETD_SIM_JOURNAL. Signals of a
case are sent a given time after the main loop runs, which the journal shows:
the tool subscribes to the active-device set only after its signal sources
are installed. Standard output is a file, unless the case asks for an output
that takes nothing (a full pipe, a full journal socket), one whose reader
comes back late or has gone, or none at all. Exits 0 when every expectation
of the case holds.
"""

import argparse
import fcntl
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from cases import CASES  # noqa: E402

SOURCE_DIR = Path(__file__).resolve().parents[2]
LOOP_READY = "net_device_switching_subscribe_to_event("
READY_WAIT_SECONDS = 15
# Start-up under user-mode emulation is slower, and so is everything else.
EMULATOR_SLACK_SECONDS = 5
EMULATOR_SIGNAL_SLACK_SECONDS = 0.4
KILL_AFTER_SECONDS = 20
# Filler of a full output; the tool's own lines never hold it.
FILLER = b"x"


def scenario_path(case, workdir):
    if isinstance(case.scenario, str):
        return str(SOURCE_DIR / case.scenario)
    path = Path(workdir) / "scenario.json"
    if isinstance(case.scenario, bytes):
        path.write_bytes(case.scenario)
    else:
        path.write_text(json.dumps(case.scenario if case.scenario is not None else {}, indent=1))
    return str(path)


def read_lines(path):
    try:
        return Path(path).read_text(errors="replace").splitlines()
    except FileNotFoundError:
        return []


def wait_until_ready(proc, journal, deadline):
    """True once the journal shows the running loop; False if the process
    ended or the deadline passed first."""
    while time.monotonic() < deadline:
        if any(line.startswith(LOOP_READY) for line in read_lines(journal)):
            return True
        if proc.poll() is not None:
            return False
        time.sleep(0.01)
    return False


def subsequence_missing(lines, wanted):
    """The first wanted line not found after the previous one, or None."""
    position = 0
    for line in wanted:
        try:
            position = lines.index(line, position) + 1
        except ValueError:
            return line
    return None


def check(case, result, scenario):
    problems = []

    def expand(lines):
        return [line.replace("{scenario}", scenario) for line in lines]

    if result["exit"] != case.exit:
        problems.append(f"exit status {result['exit']}, expected {case.exit}")
    out = result["stdout"]
    if case.stdout is not None and out != expand(case.stdout):
        problems.append(f"stdout is not exactly {expand(case.stdout)!r}")
    if case.ends is not None:
        ends, may_follow = expand(case.ends), expand(case.may_follow)
        last = len(out)
        while last > 0 and out[last - 1] in may_follow:
            last -= 1
        if out[:last][-len(ends):] != ends:
            followed = f" (then any of {may_follow!r})" if may_follow else ""
            problems.append(f"stdout does not end with {ends!r}{followed}")
    for pattern in case.matches:
        if not any(re.search(pattern, line) for line in out):
            problems.append(f"no stdout line matches {pattern!r}")
    missing = subsequence_missing(out, expand(case.contains))
    if missing is not None:
        problems.append(f"stdout lacks {missing!r} (in the order {expand(case.contains)!r})")
    for line in expand(case.absent):
        if line in out:
            problems.append(f"stdout has {line!r}")
    for line, n in case.count.items():
        if out.count(line) != n:
            problems.append(f"stdout has {line!r} {out.count(line)} times, expected {n}")

    # Anything the simulator reports (leaks, misuse) or a sanitizer prints
    # lands here; only the case's own expected lines may.
    if result["stderr"] != expand(case.stderr):
        problems.append(f"stderr is not exactly {expand(case.stderr)!r}")

    journal = result["journal"]
    if case.journal is not None and journal != case.journal:
        problems.append(f"journal is not exactly {case.journal!r}")
    for call in case.journal_absent:
        if call in journal:
            problems.append(f"journal has {call!r}")
    if case.exit == 0 and (not journal or journal[-1] != "net_deinit()"):
        problems.append("journal does not end with net_deinit()")

    after = result["after_signal"]
    if case.max_after_signal is not None and after is not None and after > result["max_after_signal"]:
        problems.append(f"ended {after:.3f} s after the last signal, later than "
                        f"{result['max_after_signal']} s")

    elapsed = result["seconds"]
    since = "the main loop ran" if case.timed_from_loop else "the start"
    if elapsed < case.min_seconds:
        problems.append(f"ended {elapsed:.3f} s after {since}, before {case.min_seconds} s")
    if elapsed > result["max_seconds"]:
        problems.append(f"ended {elapsed:.3f} s after {since}, later than {result['max_seconds']} s")
    return problems


def fill(fd):
    """Writes FILLER into a pipe or socket until it takes no more."""
    os.set_blocking(fd, False)
    for size in (4096, 1):
        try:
            while True:
                os.write(fd, FILLER * size)
        except BlockingIOError:
            pass
    os.set_blocking(fd, True)


def read_until(fd, into, stop_at):
    """Reads fd into `into` as it comes until stop_at, then no more."""
    os.set_blocking(fd, False)
    while time.monotonic() < stop_at:
        if not select.select([fd], [], [], max(0.0, stop_at - time.monotonic()))[0]:
            continue
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            continue
        if not chunk:
            return
        into.extend(chunk)


def drain(fd, into, start_at, stop):
    """From start_at on, reads fd into `into` until its end, or until stop is
    set and nothing more comes."""
    time.sleep(max(0.0, start_at - time.monotonic()))
    os.set_blocking(fd, False)
    while True:
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            if stop.is_set():
                return
            time.sleep(0.005)
            continue
        if not chunk:
            return
        into.extend(chunk)


class Output:
    """Standard output of the process as the case asks for it; lines() is
    what the tool wrote there, the filler left out."""

    def __init__(self, case, out_path, env):
        self.kind = case.stdout_to
        self.reader_at = case.reader_at
        self.fd = None  # the process's end
        self.ours = None  # the end read here
        self.data = bytearray()
        self.stop = threading.Event()
        self.reader = None
        self.preexec = None
        self.out_path = out_path
        self.file = None
        if self.kind == "file":
            self.file = open(out_path, "wb")
            self.fd = self.file.fileno()
        elif self.kind in ("full_pipe", "late_reader", "vanished_reader"):
            self.ours, self.fd = os.pipe()
            if self.kind == "vanished_reader":
                os.close(self.ours)
                self.ours = None
            else:
                fill(self.fd)
        elif self.kind == "stalled_reader":
            self.ours, self.fd = os.pipe()
            fcntl.fcntl(self.fd, fcntl.F_SETPIPE_SZ, 4096)
        elif self.kind == "full_journal_socket":
            mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
            theirs.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
            mine.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            self.ours, self.fd = mine.detach(), theirs.detach()
            fill(self.fd)
            st = os.fstat(self.fd)
            env["JOURNAL_STREAM"] = f"{st.st_dev}:{st.st_ino}"
        elif self.kind == "closed":
            self.fd = subprocess.DEVNULL
            self.preexec = lambda: os.close(1)
        else:
            raise ValueError(f"no output kind {self.kind!r}")

    def started(self, ready_at):
        """The process runs and holds its end; ready_at is when its loop ran."""
        if self.kind != "file" and isinstance(self.fd, int) and self.fd >= 0:
            os.close(self.fd)
            self.fd = None
        if self.kind == "late_reader":
            self.reader = threading.Thread(
                target=drain, args=(self.ours, self.data, ready_at + self.reader_at, self.stop),
                daemon=True)
            self.reader.start()
        if self.kind == "stalled_reader":
            self.reader = threading.Thread(
                target=read_until, args=(self.ours, self.data, ready_at + self.reader_at), daemon=True)
            self.reader.start()

    def lines(self):
        if self.kind == "file":
            self.file.close()
            return read_lines(self.out_path)
        self.stop.set()
        if self.reader is not None:
            self.reader.join(timeout=5)
        if self.ours is not None and self.kind != "late_reader":
            drain(self.ours, self.data, 0, self.stop)
        if self.ours is not None:
            os.close(self.ours)
            self.ours = None
        return bytes(self.data).lstrip(FILLER).decode(errors="replace").splitlines()


def wait_exit(proc, deadline):
    """The moment the process ended. Popen.wait polls with sleeps of up to
    50 ms, too coarse for a bound of 0.1 s; a pidfd says it at once."""
    pidfd = os.pidfd_open(proc.pid)
    try:
        readable, _, _ = select.select([pidfd], [], [], max(0.0, deadline - time.monotonic()))
        ended = time.monotonic()
    finally:
        os.close(pidfd)
    if not readable:
        raise subprocess.TimeoutExpired(proc.args, deadline)
    proc.wait()
    return ended


def run(case, binary, emulator):
    max_seconds = case.max_seconds + (EMULATOR_SLACK_SECONDS if emulator else 0)
    max_after_signal = None
    if case.max_after_signal is not None:
        max_after_signal = case.max_after_signal + (EMULATOR_SIGNAL_SLACK_SECONDS if emulator else 0)
    with tempfile.TemporaryDirectory(prefix="wait-online-scenario-") as workdir:
        scenario = scenario_path(case, workdir)
        journal = os.path.join(workdir, "journal.txt")
        out_path = os.path.join(workdir, "stdout.txt")
        err_path = os.path.join(workdir, "stderr.txt")
        env = dict(os.environ, NETD_SIM_SCENARIO=scenario, NETD_SIM_JOURNAL=journal)
        env.pop("JOURNAL_STREAM", None)
        command = [*emulator, binary, *case.args]
        problems = []
        output = Output(case, out_path, env)
        signalled = None
        with open(err_path, "wb") as err:
            start = time.monotonic()
            proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=output.fd,
                                    stderr=err, preexec_fn=output.preexec)
            ready = None
            if case.signals or case.timed_from_loop or case.stdout_to in ("late_reader", "stalled_reader"):
                if wait_until_ready(proc, journal, start + READY_WAIT_SECONDS):
                    ready = time.monotonic()
                else:
                    problems.append("the main loop never ran, so no signal was sent")
            output.started(ready if ready is not None else start)
            try:
                if ready is not None:
                    for delay, name in case.signals:
                        time.sleep(max(0.0, ready + delay - time.monotonic()))
                        if proc.poll() is None:
                            proc.send_signal(getattr(signal, name))
                            signalled = time.monotonic()
                ended = wait_exit(proc, start + max_seconds + KILL_AFTER_SECONDS)
            except subprocess.TimeoutExpired:
                problems.append("still running: killed")
                proc.kill()
                proc.wait()
                ended = time.monotonic()
            elapsed = ended - (ready if case.timed_from_loop and ready is not None else start)
        result = {
            "exit": proc.returncode,
            "stdout": output.lines(),
            "stderr": read_lines(err_path),
            "journal": read_lines(journal),
            "seconds": elapsed,
            "max_seconds": max_seconds,
            "after_signal": ended - signalled if signalled is not None else None,
            "max_after_signal": max_after_signal,
        }
        problems += check(case, result, scenario)
        if problems:
            print(f"FAIL {case.name}: {' '.join(command)}")
            for p in problems:
                print(f"  - {p}")
            print(f"  exit {result['exit']} after {elapsed:.2f} s")
            for stream in ("stdout", "stderr"):
                print(f"  {stream}:")
                for line in result[stream][:200]:
                    print(f"    |{line}")
            print(f"  journal ({len(result['journal'])} calls, last 30):")
            for line in result["journal"][-30:]:
                print(f"    |{line}")
        else:
            after = f", {result['after_signal']:.3f} s after the signal" if signalled else ""
            print(f"PASS {case.name} ({elapsed:.2f} s{after})")
        return not problems


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true", help="print the case names")
    parser.add_argument("--binary", help="the wait-online-sim executable")
    parser.add_argument("--emulator-arg", action="append", default=[],
                        help="one word of the command that runs the binary (e.g. qemu-arm)")
    parser.add_argument("--case", help="the case to run")
    args = parser.parse_args()

    names = [c.name for c in CASES]
    if len(set(names)) != len(names):
        sys.exit("duplicate case names in cases.py")
    if args.list:
        print("\n".join(names))
        return 0
    if not args.binary or not args.case:
        parser.error("--binary and --case are required")
    case = next((c for c in CASES if c.name == args.case), None)
    if case is None:
        parser.error(f"no case {args.case!r}")
    if not os.path.isfile(args.binary):
        print(f"FAIL {case.name}: no binary {args.binary}")
        print("0 passed, 1 failed")
        return 1
    ok = run(case, args.binary, [a for a in args.emulator_arg if a])
    print(f"{int(ok)} passed, {int(not ok)} failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
