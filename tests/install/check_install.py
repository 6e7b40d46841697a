#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks what `cmake --install` and the Debian package put on a device.

One subcommand per ctest test:
  install install the build into a DESTDIR (the fixture of the next three)
  tree    the DESTDIR holds exactly the expected files
  unit    systemd-analyze verify on the installed unit: alone, enabled next to the
          real targets, and with the debug and uplink drop-ins; the unit has the
          wait-online shape
  security  systemd-analyze security, offline, of the installed unit (3.0 at most) and
          with the sandbox drop-in (the score that the drop-in and wait-online(8) state)
  man     both pages render without a warning and have a NAME line; the log lines and
          keys that they document exist in the sources
  config  the installed binary's service accepts every configuration that the page
          shows and the example file, and rejects broken ones as the page says
  deb     the source and binary packages that dpkg-buildpackage makes from a copy of
          the tree (natively, or with --arch as a cross build with the cross and
          nocheck profiles): metadata, files, the debug symbols, the same checks on
          the extracted tree, the binary's hardening, lintian on the source and
          binary packages, and install, removal, reinstall and purge in a scratch root
"""
import argparse
import glob
import gzip
import os
import re
import selectors
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

import debian_package

PREFIX = "/usr"
COMMAND = "/usr/libexec/wait-online"
# Where systemd's pkg-config file puts units on Debian 12.
UNIT = "/lib/systemd/system/wait-online.service"
DROP_IN = "/usr/share/doc/wait-online/examples/debug.conf"
UPLINK_DROP_IN = "/usr/share/doc/wait-online/examples/uplink.conf"
SANDBOX_DROP_IN = "/usr/share/doc/wait-online/examples/sandbox.conf"
EXAMPLE_CONF = "/usr/share/doc/wait-online/examples/interfaces.conf"
PAGE_8 = "/usr/share/man/man8/wait-online.8.gz"
PAGE_5 = "/usr/share/man/man5/netd-interfaces.conf.5.gz"
COPYRIGHT = "/usr/share/doc/wait-online/copyright"
CHANGELOG = "/usr/share/doc/wait-online/changelog.gz"
OVERRIDES = "/usr/share/lintian/overrides/wait-online"

# Every file that an install puts under the prefix, and what it must be.
INSTALLED_FILES = {
    COMMAND: "executable",
    UNIT: "text",
    DROP_IN: "text",
    UPLINK_DROP_IN: "text",
    SANDBOX_DROP_IN: "text",
    EXAMPLE_CONF: "text",
    PAGE_8: "gzip",
    PAGE_5: "gzip",
}
# The Debian package adds what debhelper installs from debian/.
PACKAGE_FILES = dict(INSTALLED_FILES, **{
    COPYRIGHT: "text",
    CHANGELOG: "gzip",
    OVERRIDES: "text",
})

# The shape that other wait-online services have: (section, key, how, value).
# "is": the last assignment; "has": one of the words of all assignments.
UNIT_SHAPE = [
    ("Unit", "DefaultDependencies", "is", "no"),
    ("Unit", "Conflicts", "has", "shutdown.target"),
    ("Unit", "Before", "has", "shutdown.target"),
    ("Unit", "Before", "has", "network-online.target"),
    ("Service", "Type", "is", "oneshot"),
    ("Service", "RemainAfterExit", "is", "yes"),
    ("Service", "StandardOutput", "is", "journal"),
    ("Install", "WantedBy", "has", "network-online.target"),
]

# Targets that the unit is ordered against; copied from this machine so that
# verify sees the real ones and finds ordering cycles.
HOST_TARGETS = ["network-online.target", "network.target", "shutdown.target"]

# Configurations that the service must refuse: (file text, group, key, value).
# The page promises one message naming the file, the group, the key and the value.
BROKEN_CONFIGS = [
    ("[eth0]\nipv4=dhcp4\n", "eth0", "ipv4", "dhcp4"),
    ("[eth1]\nipv6=static\nipv6-addresses=2001:db8::zz\n", "eth1", "ipv6-addresses", "2001:db8::zz"),
    ("[eth2]\nipv4-addresses=198.51.100.300\n", "eth2", "ipv4-addresses", "198.51.100.300"),
    ("[nomatch*]\nignore=perhaps\n", "nomatch*", "ignore", "perhaps"),
    ("[eth3]\nipv4=dhcp\ntimeout=5\n", "eth3", "timeout", "5"),
    # A second value would hide the bad first one; a translation would be dropped.
    ("[eth4]\nipv4=bad\nipv4=dhcp\n", "eth4", "ipv4", "dhcp"),
    ("[eth5]\nipv4[de]=dhcp\n", "eth5", "ipv4[de]", "dhcp"),
    ("ipv4=dhcp\n", None, None, None),
]

# ELF e_machine of the binary, by Debian architecture.
ELF_MACHINES = {"amd64": 62, "i386": 3, "armhf": 40, "arm64": 183}

# Exit status that ctest reports as a skipped test (SKIP_RETURN_CODE).
SKIPPED = 77

HARDENING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "hardening.py")

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def finish(name):
    if failures:
        print(f"{name}: {len(failures)} problem(s)")
        return 1
    print(f"{name}: all checks passed")
    return 0


def run(cmd, env=None, cwd=None, check=True):
    """Runs a command; on failure records it with its output."""
    result = subprocess.run(cmd, env=env, cwd=cwd, capture_output=True, text=True)
    if check and result.returncode != 0:
        fail(f"{' '.join(cmd)} exited with {result.returncode}\n{result.stdout}{result.stderr}")
    return result


def at(root, path):
    return os.path.join(root, path.lstrip("/"))


def env_with(**values):
    env = dict(os.environ)
    env.update(values)
    return env


# --- the installed tree ----------------------------------------------------

def files_under(root):
    found = set()
    for directory, _, names in os.walk(root):
        for name in names:
            found.add("/" + os.path.relpath(os.path.join(directory, name), root))
    return found


def elf_machine(path):
    with open(path, "rb") as f:
        header = f.read(20)
    byte_order = "<" if header[5] == 1 else ">"
    return struct.unpack(byte_order + "H", header[18:20])[0]


def check_files(root, expected, arch=None):
    found = files_under(root)
    for path in sorted(set(expected) - found):
        fail(f"missing: {path}")
    for path in sorted(found - set(expected)):
        fail(f"not expected: {path}")
    for path, kind in expected.items():
        full = at(root, path)
        if not os.path.isfile(full):
            continue
        with open(full, "rb") as f:
            head = f.read(4)
        if kind == "executable":
            if head != b"\x7fELF":
                fail(f"{path} is not an ELF binary")
            elif arch in ELF_MACHINES and elf_machine(full) != ELF_MACHINES[arch]:
                fail(f"{path} is built for ELF machine {elf_machine(full)}, not {arch}")
            if not os.access(full, os.X_OK):
                fail(f"{path} is not executable")
        elif kind == "gzip":
            if head[:2] != b"\x1f\x8b":
                fail(f"{path} is not gzip-compressed")
        elif kind == "text":
            with open(full, "rb") as f:
                data = f.read()
            if not data or b"\0" in data or b"@WAIT_ONLINE" in data:
                fail(f"{path} is empty, binary or has an unreplaced placeholder")


def cmd_install(args):
    shutil.rmtree(args.root, ignore_errors=True)
    run(["cmake", "--install", args.build, "--prefix", PREFIX], env=env_with(DESTDIR=args.root))
    return finish("install")


def cmd_tree(args):
    check_files(args.root, INSTALLED_FILES, run(["dpkg", "--print-architecture"]).stdout.strip())
    return finish("tree")


# --- the systemd unit ------------------------------------------------------

def parse_unit(path):
    """[(section, key, value)] in file order, repeats kept, as systemd reads them."""
    entries = []
    section = None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
                continue
            key, _, value = line.partition("=")
            entries.append((section, key.strip(), value.strip()))
    return entries


def exec_start(*unit_files):
    """The commands that systemd runs after the files are merged in order: an
    empty ExecStart= clears the ones before it."""
    commands = []
    for path in unit_files:
        for section, key, value in parse_unit(path):
            if section == "Service" and key == "ExecStart":
                commands = [] if value == "" else commands + [value]
    return commands


def verify(root, units, man=True):
    """systemd-analyze verify inside root. It exits 0 on unknown keys and
    similar mistakes, so any output at all is a failure."""
    cmd = ["systemd-analyze", "verify", f"--root={root}"]
    if not man:
        cmd.append("--man=no")
    # The Documentation= pages are looked up with man: in the tree itself.
    result = run(cmd + units, env=env_with(MANPATH=at(root, "/usr/share/man")), check=False)
    if result.returncode != 0 or result.stdout or result.stderr:
        fail(f"systemd-analyze verify {' '.join(units)} in {root}: exit {result.returncode}\n"
             f"{result.stdout}{result.stderr}")


def check_unit(root):
    unit = at(root, UNIT)
    if not os.path.isfile(unit):
        fail(f"no unit at {UNIT}")
        return
    verify(root, [UNIT])

    entries = parse_unit(unit)
    for section, key, how, value in UNIT_SHAPE:
        values = [v for s, k, v in entries if s == section and k == key]
        if how == "is":
            ok = bool(values) and values[-1] == value
        else:
            ok = value in " ".join(values).split()
        if not ok:
            wanted = "be" if how == "is" else "hold"
            fail(f"[{section}] {key}= should {wanted} {value}; it has {values}")
    if exec_start(unit) != [COMMAND]:
        fail(f"ExecStart= should be {COMMAND} alone (no -d), is {exec_start(unit)}")

    with tempfile.TemporaryDirectory() as scratch:
        shutil.copytree(root, scratch, symlinks=True, dirs_exist_ok=True)
        # Enabling hooks the unit into network-online.target, as its users do.
        run(["systemctl", f"--root={scratch}", "enable", "wait-online.service"])
        link = at(scratch, "/etc/systemd/system/network-online.target.wants/wait-online.service")
        if not os.path.islink(link) or os.readlink(link) != UNIT:
            fail("enabling did not link the unit into network-online.target.wants")
        copied = []
        os.makedirs(at(scratch, "/usr/lib/systemd/system"), exist_ok=True)
        for target in HOST_TARGETS:
            source = os.path.join("/usr/lib/systemd/system", target)
            if os.path.isfile(source):
                shutil.copy(source, at(scratch, "/usr/lib/systemd/system"))
                copied.append(target)
        if "network-online.target" in copied:
            # Starting the target pulls the enabled unit in: a cycle shows here.
            verify(scratch, [UNIT, "/usr/lib/systemd/system/network-online.target"], man=False)
        else:
            print("note: this machine has no network-online.target; ordering not checked")

        drop_in_dir = at(scratch, "/etc/systemd/system/wait-online.service.d")
        os.makedirs(drop_in_dir)
        shutil.copy(at(root, DROP_IN), drop_in_dir)
        verify(scratch, [UNIT])
        merged = exec_start(unit, os.path.join(drop_in_dir, "debug.conf"))
        if merged != [COMMAND + " -d"]:
            fail(f"with the debug drop-in, ExecStart= should be '{COMMAND} -d' alone, is {merged}")

        shutil.copy(at(root, UPLINK_DROP_IN), drop_in_dir)
        verify(scratch, [UNIT])
        check_uplink_drop_in(unit, os.path.join(drop_in_dir, "uplink.conf"))


def seconds(value):
    """A systemd time span such as 45s, 1min 30s or a bare 45."""
    units = {"": 1, "s": 1, "sec": 1, "min": 60, "m": 60}
    parts = re.findall(r"(\d+)\s*([a-z]*)", value)
    if not parts or any(u not in units for _, u in parts):
        fail(f"cannot read the time span {value!r}")
        return 0
    return sum(int(n) * units[u] for n, u in parts)


def check_uplink_drop_in(unit, drop_in):
    """The uplink drop-in waits for the example's interface, lets the command
    start after its bound whatever udevadm says, and raises the unit's start
    guard by that bound, so that the guard never cuts the wait short."""
    pre = [v for s, k, v in parse_unit(drop_in) if s == "Service" and k == "ExecStartPre"]
    m = re.fullmatch(r"-udevadm wait --timeout=(\d+) /sys/class/net/eth0", pre[0]) if len(pre) == 1 else None
    if not m:
        fail(f"the uplink drop-in should have one ExecStartPre=-udevadm wait --timeout=N /sys/class/net/eth0, "
             f"has {pre}")
        return
    guard = [v for s, k, v in parse_unit(unit) if s == "Service" and k == "TimeoutStartSec"]
    raised = [v for s, k, v in parse_unit(drop_in) if s == "Service" and k == "TimeoutStartSec"]
    if not guard or not raised:
        fail(f"TimeoutStartSec= in the unit {guard} and in the uplink drop-in {raised}")
        return
    if seconds(raised[-1]) != seconds(guard[-1]) + int(m.group(1)):
        fail(f"the uplink drop-in's TimeoutStartSec={raised[-1]} is not the unit's {guard[-1]} "
             f"plus the {m.group(1)} s of udevadm wait")


def cmd_unit(args):
    check_unit(args.root)
    return finish("unit")


# --- the unit's sandbox ----------------------------------------------------

# The most exposure that the unit as shipped may have, on systemd-analyze
# security's scale of 0 (safe) to 10 (unsafe).
SHIPPED_EXPOSURE = 3.0


def exposure(root):
    """systemd-analyze security --offline of the unit in root, drop-ins in
    root's /etc included: (overall exposure, the whole output)."""
    result = run(["systemd-analyze", "security", "--offline=yes", f"--root={root}", "--no-pager",
                  "wait-online.service"], check=False)
    m = re.search(r"Overall exposure level for wait-online\.service: (\d+\.\d)", result.stdout)
    if result.returncode != 0 or not m:
        fail(f"systemd-analyze security --offline in {root}: exit {result.returncode}\n"
             f"{result.stdout}{result.stderr}")
        return None, result.stdout
    return float(m.group(1)), result.stdout


# How the drop-in's comment and wait-online(8) state the two scores.
STATED_SCORES = {"shipped": r"scores\s+the\s+unit\s+as\s+shipped\s+(\d+\.\d)",
                 "sandboxed": r"scores\s+the\s+unit\s+(\d+\.\d)"}


def check_security(root):
    """The unit as shipped is exposed at most SHIPPED_EXPOSURE; the sandbox
    drop-in passes verify and lowers the exposure; both scores are the ones
    that the drop-in and the page state."""
    scores = {}
    scores["shipped"], report = exposure(root)
    if scores["shipped"] is not None and scores["shipped"] > SHIPPED_EXPOSURE:
        fail(f"the unit as shipped has exposure {scores['shipped']}, above {SHIPPED_EXPOSURE}:\n{report}")

    with tempfile.TemporaryDirectory() as scratch:
        shutil.copytree(root, scratch, symlinks=True, dirs_exist_ok=True)
        drop_in_dir = at(scratch, "/etc/systemd/system/wait-online.service.d")
        os.makedirs(drop_in_dir)
        shutil.copy(at(root, SANDBOX_DROP_IN), drop_in_dir)
        verify(scratch, [UNIT])
        scores["sandboxed"], report = exposure(scratch)
    if None in scores.values():
        return
    if scores["sandboxed"] >= scores["shipped"]:
        fail(f"the sandbox drop-in does not lower the exposure: {scores}")

    with open(at(root, SANDBOX_DROP_IN)) as f:
        texts = [(SANDBOX_DROP_IN, f.read())]
    texts.append(("wait-online(8)", render(at(root, PAGE_8), 250, locale="C").stdout))
    for where, text in texts:
        for name, pattern in STATED_SCORES.items():
            m = re.search(pattern, text)
            if not m:
                fail(f"{where} does not state the score of the unit {name}")
            elif float(m.group(1)) != scores[name]:
                fail(f"{where} states {m.group(1)} for the unit {name}; it scores {scores[name]}")


def cmd_security(args):
    check_security(args.root)
    return finish("security")


# --- the man pages ---------------------------------------------------------

def render(page, width, locale="C.UTF-8"):
    return run(["man", "--warnings=w", "-l", page],
               env=env_with(LC_ALL=locale, MANWIDTH=str(width)), check=False)


def check_pages_render(root):
    for path, name in ((PAGE_8, "wait-online"), (PAGE_5, "netd-interfaces.conf")):
        page = at(root, path)
        if not os.path.isfile(page):
            fail(f"no page at {path}")
            continue
        result = render(page, 80)
        if result.returncode != 0 or result.stderr or "NAME" not in result.stdout:
            fail(f"man -l {path}: exit {result.returncode}\n{result.stderr}")
        with gzip.open(page, "rt") as f:
            roff = f.read()
        result = subprocess.run(["groff", "-ww", "-man", "-Tutf8", "-z"], input=roff,
                                capture_output=True, text=True)
        if result.returncode != 0 or result.stderr:
            fail(f"groff -ww {path}: exit {result.returncode}\n{result.stderr}")
        # whatis and apropos read the NAME line the way lexgrog does.
        result = run(["lexgrog", page], check=False)
        if f'"{name} - ' not in result.stdout:
            fail(f"lexgrog finds no NAME line for {name} in {path}: {result.stdout}{result.stderr}")


def section_lines(text, heading):
    """The lines of one top-level section of a rendered page."""
    lines = text.splitlines()
    try:
        start = lines.index(heading) + 1
    except ValueError:
        fail(f"no section {heading}")
        return []
    end = start
    while end < len(lines) and not re.match(r"^[A-Z]", lines[end]):
        end += 1
    return lines[start:end]


def literals(patterns):
    """Every C string literal in the files that the patterns match."""
    found = set()
    for pattern in patterns:
        for path in glob.glob(pattern, recursive=True):
            with open(path, errors="replace") as f:
                found.update(re.findall(r'"((?:[^"\\\n]|\\.)*)"', f.read()))
    return found


def check_documented_messages(root, source):
    """Every line that the page quotes under LOG MESSAGES is one that the
    system or its log handler logs: the page stands in for the sources to a
    user."""
    text = render(at(root, PAGE_8), 250, locale="C").stdout
    quoted = [m.group(1) for line in section_lines(text, "LOG MESSAGES")
              if (m := re.fullmatch(r'\s*"(.*)"\s*', line))]
    if not quoted:
        fail("no quoted log lines found under LOG MESSAGES")
    # The log handler's own line about dropped lines is said by vexolog.
    formats = {re.sub(r"%[idu]", "N", s)
               for s in literals([f"{source}/src/**/*.cpp", f"{source}/src/**/*.h",
                                  f"{source}/platform/vexolog/*.cpp"])}
    for line in quoted:
        # A device's name in brackets, or the one space of a warning without
        # one, is added by the log facility, not part of the message.
        message = re.sub(r"^\[[^]]+\] ", "", line)
        message = message[1:] if message.startswith(" ") else message
        if message not in formats:
            fail(f'wait-online(8) quotes "{line}", which the sources never log')


def documented_keys(root):
    text = render(at(root, PAGE_5), 250, locale="C").stdout
    return {m.group(1) for line in section_lines(text, "KEYS")
            if (m := re.match(r"^ {7}([a-z0-9-]+)=", line))}


def conf_keys(text):
    return {line.split("=", 1)[0].strip() for line in text.splitlines()
            if "=" in line and not line.lstrip().startswith("#")}


def page_examples(source):
    """The fenced blocks of the configuration page: each one a whole file."""
    with open(f"{source}/packaging/man/netd-interfaces.conf.5.scd.in") as f:
        return re.findall(r"^```\n(.*?)^```$", f.read(), re.S | re.M)


def check_documented_keys(root, source):
    keys = documented_keys(root)
    if not keys:
        fail("no keys found under KEYS in netd-interfaces.conf(5)")
    service = literals([f"{source}/platform/netd-linux/**/*.{ext}"
                        for ext in ("c", "cpp", "h", "hpp")])
    for key in sorted(keys - service):
        fail(f"netd-interfaces.conf(5) documents {key}=, which the Linux service never reads")
    used = set()
    for example in page_examples(source):
        used |= conf_keys(example)
    example_file = at(root, EXAMPLE_CONF)
    if os.path.isfile(example_file):
        with open(example_file) as f:
            used |= conf_keys(f.read())
    for key in sorted(used - keys):
        fail(f"an example uses {key}=, which netd-interfaces.conf(5) does not document")


def check_paths_in_pages(root):
    """The files that the pages name under /usr are where the pages say."""
    for page in (PAGE_8, PAGE_5):
        text = render(at(root, page), 250, locale="C").stdout
        for path in sorted(set(re.findall(r"(/usr/[\w./-]*\w)", text))):
            if not os.path.exists(at(root, path)):
                fail(f"{page} names {path}, which is not installed")


def cmd_man(args):
    check_pages_render(args.root)
    check_documented_messages(args.root, args.source)
    check_documented_keys(args.root, args.source)
    return finish("man")


# --- the configuration, against the real service ---------------------------

def netns_wrapper():
    """A private network namespace holds only a loopback, which the service
    never reports; without root the command runs in the machine's own, where
    it only reads."""
    if os.geteuid() == 0 and shutil.which("unshare"):
        if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode == 0:
            return ["unshare", "--net", "--"]
    print("note: no private network namespace; running in this machine's")
    return []


def run_service(binary, conf, wrapper):
    """Starts the command with -d and the configuration, waits until it has
    ended or its tracking has begun (a verdict, or a line about an interface;
    the service's own messages before that carry its "netd: " domain), then
    stops it with SIGTERM. Returns (exit status, lines)."""
    env = env_with(NETD_INTERFACES_CONF=conf)
    env.pop("JOURNAL_STREAM", None)
    proc = subprocess.Popen(wrapper + [binary, "-d"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env=env)
    lines = []
    pending = b""
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + 5
    started = False
    while not started and time.monotonic() < deadline:
        if not sel.select(timeout=0.1):
            continue
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        pending += chunk
        *complete, pending = pending.split(b"\n")
        lines += [c.decode(errors="replace") for c in complete]
        started = any(line.startswith(("Network is ", "[")) for line in lines)
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        rest, _ = proc.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        rest, _ = proc.communicate()
        lines.append("(killed: still running 15 s after SIGTERM)")
    lines += (pending + rest).decode(errors="replace").splitlines()
    sel.close()
    return proc.returncode, lines


def cmd_config(args):
    binary = at(args.root, COMMAND)
    wrapper = netns_wrapper()
    with tempfile.TemporaryDirectory() as scratch:
        accepted = [(f"example {i + 1} of netd-interfaces.conf(5)", text)
                    for i, text in enumerate(page_examples(args.source))]
        if not accepted:
            fail("netd-interfaces.conf(5) shows no example")
        if os.path.isfile(at(args.root, EXAMPLE_CONF)):
            with open(at(args.root, EXAMPLE_CONF)) as f:
                accepted.append((EXAMPLE_CONF, f.read()))
        else:
            fail(f"no example configuration at {EXAMPLE_CONF}")
        accepted.append(("a missing file", None))
        for name, text in accepted:
            conf = os.path.join(scratch, "accepted.conf")
            if text is None:
                conf = os.path.join(scratch, "does-not-exist.conf")
            else:
                with open(conf, "w") as f:
                    f.write(text)
            status, lines = run_service(binary, conf, wrapper)
            if status != 0 or any(line.startswith("net_init failed") for line in lines):
                fail(f"{name} was not accepted: exit {status}\n" + "\n".join(lines))

        for text, group, key, value in BROKEN_CONFIGS:
            conf = os.path.join(scratch, "broken.conf")
            with open(conf, "w") as f:
                f.write(text)
            status, lines = run_service(binary, conf, wrapper)
            report = f"{text!r}: exit {status}\n" + "\n".join(lines)
            failed_at = [i for i, line in enumerate(lines)
                         if re.fullmatch(r"net_init failed\. Error code \(-?\d+\)", line)]
            if status != 1 or not failed_at:
                fail(f"broken configuration not refused at start, {report}")
                continue
            named = [line for line in lines[:failed_at[0]]
                     if conf in line and all(w in line for w in (group, key, value) if w)]
            if not named:
                fail(f"no line before the failure names the file, group, key and value, {report}")
    return finish("config")


# --- the Debian package ----------------------------------------------------

def deb_fields(deb):
    result = run(["dpkg-deb", "-f", deb])
    fields = {}
    for line in result.stdout.splitlines():
        if line and not line[0].isspace():
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def deb_contents(deb):
    """{path: (mode, owner)} of the regular files in the package."""
    contents = {}
    for line in run(["dpkg-deb", "-c", deb]).stdout.splitlines():
        mode, owner, _, _, _, path = line.split(None, 5)
        if mode.startswith("-"):
            contents[path.lstrip(".")] = (mode, owner)
    return contents


def dpkg_without_systemd(command):
    """The command with this machine's systemd out of its sight: the
    maintainer scripts that debhelper writes reload a running systemd
    (/run/systemd/system) on removal whatever DPKG_ROOT says, and the scratch
    root's dpkg must not touch this machine's."""
    if os.geteuid() == 0 and os.path.isdir("/run/systemd/system") and shutil.which("unshare"):
        return ["unshare", "--mount", "--", "sh", "-c",
                'mount -t tmpfs none /run/systemd && exec "$@"', "sh"] + command
    return command


def check_deb_install(deb):
    """dpkg installs, removes, reinstalls and purges the package in a scratch
    root, running its maintainer scripts there (DPKG_ROOT). Installing enables
    nothing; the administrator's enabling survives a removal (its link kept,
    pointing at nothing until the unit is back) and holds again after a
    reinstall; a purge removes the link and deb-systemd-helper's record."""
    # The scratch root's empty database knows no architecture but dpkg's own.
    dpkg = ["dpkg", "--force-script-chrootless", "--force-architecture", "--log=/dev/null"]
    if os.geteuid() != 0:
        dpkg.append("--force-not-root")
    with tempfile.TemporaryDirectory() as root:
        admin = at(root, "/var/lib/dpkg")
        for sub in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, sub))
        for name in ("status", "available"):
            open(os.path.join(admin, name), "w").close()
        dpkg = dpkg_without_systemd(dpkg + [f"--root={root}"])
        link = at(root, "/etc/systemd/system/network-online.target.wants/wait-online.service")
        mask = at(root, "/etc/systemd/system/wait-online.service")

        def unit_behind_link():
            # The link is absolute, as systemctl makes it: inside the root.
            return os.path.islink(link) and os.path.isfile(at(root, os.readlink(link)))

        def state():
            return (f"link {os.path.lexists(link)}, unit behind it {unit_behind_link()}, "
                    f"masked {os.path.lexists(mask)}")

        # The scratch root has no libc or GLib to satisfy Depends.
        run(dpkg + ["--force-depends", "--install", deb])
        listed = {p for p in run(dpkg + ["--listfiles", "wait-online"]).stdout.splitlines()
                  if os.path.isfile(at(root, p))}
        if listed != set(PACKAGE_FILES):
            fail(f"dpkg --listfiles differs from the expected files: {sorted(listed ^ set(PACKAGE_FILES))}")
        owner = run(dpkg + ["--search", UNIT], check=False).stdout
        if not re.match(r"wait-online(:\w+)?: ", owner):
            fail(f"dpkg --search {UNIT} does not name the package: {owner!r}")
        if os.path.lexists(link):
            fail("installing the package enabled the unit")

        run(["systemctl", f"--root={root}", "enable", "wait-online.service"])
        if not os.path.islink(link):
            fail("systemctl enable made no link in the scratch root")
        run(dpkg + ["--remove", "wait-online"])
        left = [p for p in PACKAGE_FILES if os.path.lexists(at(root, p))]
        if left:
            fail(f"files left after removal: {left}")
        if not os.path.islink(link) or unit_behind_link() or os.path.lexists(mask):
            fail(f"after removal the link should be kept, the unit gone and nothing masked: {state()}")

        run(dpkg + ["--force-depends", "--install", deb])
        if not unit_behind_link() or os.path.lexists(mask):
            fail(f"a reinstall should bring the unit back enabled: {state()}")

        run(dpkg + ["--purge", "wait-online"])
        if os.path.lexists(link) or os.path.lexists(mask):
            fail(f"a purge left the link or a mask: {state()}")
        helper_state = at(root, "/var/lib/systemd/deb-systemd-helper-enabled")
        if os.path.isdir(helper_state) and any(files for _, _, files in os.walk(helper_state)):
            fail(f"a purge left deb-systemd-helper's state in {helper_state}")


def check_lintian(changes):
    """lintian on the source and binary packages of the upload, info, pedantic
    and experimental tags included, reports nothing that the packages' own
    overrides (each with its reason) do not cover."""
    if not shutil.which("lintian"):
        fail("no lintian on this machine (cmake/setup-debian.sh test installs it)")
        return
    result = run(["lintian", "--no-cfg", "--display-info", "--display-experimental", "--pedantic",
                  "--fail-on", "error,warning,info,pedantic,experimental", changes], check=False)
    tags = [line for line in result.stdout.splitlines() if re.match(r"^[EWIPX]: ", line)]
    if result.returncode != 0 or tags:
        fail(f"lintian {os.path.basename(changes)}: exit {result.returncode}\n{result.stdout}{result.stderr}")


def build_id(path, readelf="readelf"):
    notes = run([readelf, "-n", path], check=False).stdout
    found = re.search(r"Build ID: ([0-9a-f]+)", notes)
    return found.group(1) if found else None


def cmd_deb(args):
    for tool in ("dpkg-buildpackage", "dh"):
        if not shutil.which(tool):
            fail(f"no {tool} on this machine (cmake/setup-debian.sh test installs it)")
            return finish("deb")
    arch = args.arch or run(["dpkg", "--print-architecture"]).stdout.strip()
    if args.arch:
        missing = run(["dpkg-checkbuilddeps", f"-a{arch}", "-Pcross,nocheck"], cwd=args.source,
                      check=False)
        if missing.returncode != 0:
            print(f"skipped: the {arch} build dependencies are missing (cmake/setup-debian.sh test "
                  f"installs them): {missing.stderr.strip()}")
            return SKIPPED
    try:
        # Without the package's own tests: they are the unit tests and the
        # scenarios, which the test and armhf workflows run in this command
        # already, and building them again took 175 of the 221 s on two cores.
        # A plain dpkg-buildpackage -us -uc runs them.
        made = debian_package.build(args.source, args.work, args.arch, check=False)
    except debian_package.PackageError as error:
        fail(str(error))
        return finish("deb")
    deb, dbgsym, changes = made["deb"], made["dbgsym"], made["changes"]

    fields = deb_fields(deb)
    for key, value in (("Package", "wait-online"), ("Version", args.version),
                       ("Architecture", arch), ("Section", "net")):
        if fields.get(key) != value:
            fail(f"{key}: should be {value}, is {fields.get(key)}")
    for key in ("Maintainer", "Description"):
        if not fields.get(key):
            fail(f"no {key}: field")
    depends = [d.split()[0] for d in fields.get("Depends", "").split(",") if d.strip()]
    # dpkg-shlibdeps found the libraries that the binary links.
    for package in ("libc6", "libglib2.0-0", "libmnl0"):
        if package not in depends:
            fail(f"Depends: lacks {package}: {fields.get('Depends')}")
    for package in depends:
        if re.match(r"lib(asan|ubsan|lsan|tsan)", package):
            fail(f"Depends: has the sanitizer runtime {package}")

    contents = deb_contents(deb)
    if set(contents) != set(PACKAGE_FILES):
        fail(f"package files differ from the expected: {sorted(set(contents) ^ set(PACKAGE_FILES))}")
    for path, (mode, owner) in contents.items():
        want = "-rwxr-xr-x" if PACKAGE_FILES.get(path) == "executable" else "-rw-r--r--"
        if mode != want or owner != "root/root":
            fail(f"{path} is {mode} {owner}, should be {want} root/root")

    extracted = os.path.join(args.work, "extracted")
    run(["dpkg", "-x", deb, extracted])
    check_files(extracted, PACKAGE_FILES, arch)
    binary = at(extracted, COMMAND)
    if os.path.isfile(binary):
        run([sys.executable, HARDENING, "check", binary])
        # The debug symbols of exactly this binary, where gdb looks for them.
        debug = os.path.join(args.work, "dbgsym")
        run(["dpkg", "-x", dbgsym, debug])
        identity = build_id(binary)
        if not identity:
            fail(f"{COMMAND} has no build ID")
        elif not os.path.isfile(at(debug, f"/usr/lib/debug/.build-id/{identity[:2]}/{identity[2:]}.debug")):
            fail(f"the -dbgsym package has no debug file for build ID {identity}")
    check_unit(extracted)
    check_pages_render(extracted)
    check_paths_in_pages(extracted)

    if shutil.which("apt-get"):
        # apt resolves Depends: against this machine's packages; nothing is installed.
        result = run(["apt-get", "--simulate", "install", os.path.abspath(deb)], check=False)
        if result.returncode != 0 or "Inst wait-online" not in result.stdout:
            fail(f"apt-get --simulate install {deb}:\n{result.stdout}{result.stderr}")
    check_lintian(changes)
    check_deb_install(deb)
    return finish("deb")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    install = sub.add_parser("install")
    install.add_argument("--build", required=True)
    install.add_argument("--root", required=True)
    for name in ("tree", "unit", "security"):
        sub.add_parser(name).add_argument("--root", required=True)
    for name in ("man", "config"):
        p = sub.add_parser(name)
        p.add_argument("--root", required=True)
        p.add_argument("--source", required=True)
    deb = sub.add_parser("deb")
    deb.add_argument("--source", required=True)
    deb.add_argument("--work", required=True)
    deb.add_argument("--version", required=True)
    deb.add_argument("--arch", help="Debian architecture of a cross build")
    args = parser.parse_args()
    return {"install": cmd_install, "tree": cmd_tree, "unit": cmd_unit, "security": cmd_security, "man": cmd_man,
            "config": cmd_config, "deb": cmd_deb}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
