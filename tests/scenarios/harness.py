#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs wait-online-sim as a process on one scenario case of cases.py.

    harness.py --list
    harness.py --binary PATH [--emulator-arg=ARG ...] --case NAME

The process gets the case's scenario through NETD_SIM_SCENARIO and writes its
journal of service calls to a file named by NETD_SIM_JOURNAL. Signals of a
case are sent a given time after the main loop runs, which the journal shows:
the tool subscribes to the active-device set only after its signal sources
are installed. Exits 0 when every expectation of the case holds.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from cases import CASES  # noqa: E402

SOURCE_DIR = Path(__file__).resolve().parents[2]
LOOP_READY = "net_device_switching_subscribe_to_event("
READY_WAIT_SECONDS = 15
# Start-up under user-mode emulation is slower, and so is everything else.
EMULATOR_SLACK_SECONDS = 5
KILL_AFTER_SECONDS = 20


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

    elapsed = result["seconds"]
    if elapsed < case.min_seconds:
        problems.append(f"ended after {elapsed:.2f} s, before {case.min_seconds} s")
    if elapsed > result["max_seconds"]:
        problems.append(f"ended after {elapsed:.2f} s, later than {result['max_seconds']} s")
    return problems


def run(case, binary, emulator):
    max_seconds = case.max_seconds + (EMULATOR_SLACK_SECONDS if emulator else 0)
    with tempfile.TemporaryDirectory(prefix="wait-online-scenario-") as workdir:
        scenario = scenario_path(case, workdir)
        journal = os.path.join(workdir, "journal.txt")
        out_path = os.path.join(workdir, "stdout.txt")
        err_path = os.path.join(workdir, "stderr.txt")
        env = dict(os.environ, NETD_SIM_SCENARIO=scenario, NETD_SIM_JOURNAL=journal)
        env.pop("JOURNAL_STREAM", None)
        command = [*emulator, binary, *case.args]
        problems = []
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            start = time.monotonic()
            proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=err)
            try:
                if case.signals:
                    if not wait_until_ready(proc, journal, start + READY_WAIT_SECONDS):
                        problems.append("the main loop never ran, so no signal was sent")
                    else:
                        ready = time.monotonic()
                        for delay, name in case.signals:
                            time.sleep(max(0.0, ready + delay - time.monotonic()))
                            if proc.poll() is None:
                                proc.send_signal(getattr(signal, name))
                proc.wait(timeout=max(0.0, start + max_seconds + KILL_AFTER_SECONDS
                                      - time.monotonic()))
            except subprocess.TimeoutExpired:
                problems.append("still running: killed")
                proc.kill()
                proc.wait()
            elapsed = time.monotonic() - start
        result = {
            "exit": proc.returncode,
            "stdout": read_lines(out_path),
            "stderr": read_lines(err_path),
            "journal": read_lines(journal),
            "seconds": elapsed,
            "max_seconds": max_seconds,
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
            print(f"PASS {case.name} ({elapsed:.2f} s)")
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
