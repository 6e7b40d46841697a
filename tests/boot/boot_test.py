#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Boots the device: a Debian 12 armhf system with systemd under
qemu-system-arm (-M virt, TCG), the project's armhf package installed with
dpkg -i (the package that dpkg-buildpackage -aarmhf -Pcross,nocheck makes),
one boot per case, and checks the boot's outcome as read from the
guest: unit results and timestamps, wait-online's journal lines, the addresses
a service ordered after network-online.target finds, systemd-analyze.

    boot_test.py --build BUILD_DIR [--cache DIR] [--jobs N] [CASE...]
    boot_test.py --build BUILD_DIR --bench     the side-by-side figures
    boot_test.py --build BUILD_DIR --bench-sandbox ROUNDS   what the unit's sandbox costs

Root only (mmdebstrap, chroot, namespaces); exit 77 without it. The package
cache and the image are kept in --cache, keyed by the package list."""

import argparse
import concurrent.futures
import glob
import hashlib
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone

import sandbox_bench

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "install"))
import debian_package  # noqa: E402
GUEST = os.path.join(HERE, "guest")
BOOT_DEADLINE = 300  # seconds of host time for one boot; a normal one is about 50
SKIP = 77
# Emulation stretches every step; these margins are wide enough for a loaded
# 2-core machine and still far from the 10 s timeout they tell apart.
SOON = 1.5  # seconds: "at once" under TCG
# ip monitor, a process of its own, stamps an event when it gets to read it:
# at real-time priority, before wait-online has ended in every boot since its
# stamps are put on the monotonic clock by the journal's own pairs of stamps
# (0.02 to 0.93 s before, the 18 online boots of a run of 23; with the
# report's two readings, which came up to 1.6 s apart under emulation, they
# had seemed up to 1.5 s late).
MONITOR_LAG = 0.3
TIMEOUT = 10.0


def log(msg):
    print(msg, flush=True)


def run(cmd, **kw):
    kw.setdefault("check", True)
    return subprocess.run(cmd, **kw)


# --- binfmt_misc: machine-wide state, set up only when missing, undone after ---

class Binfmt:
    PATH = "/proc/sys/fs/binfmt_misc"

    def __init__(self):
        self.mounted = False
        self.enabled = False

    def __enter__(self):
        if not os.path.exists(os.path.join(self.PATH, "status")):
            run(["mount", "-t", "binfmt_misc", "binfmt_misc", self.PATH])
            self.mounted = True
            log("boot: mounted binfmt_misc (undone at exit)")
        entry = os.path.join(self.PATH, "qemu-arm")
        if not (os.path.exists(entry) and open(entry).readline().strip() == "enabled"):
            run(["update-binfmts", "--enable", "qemu-arm"], stdout=subprocess.DEVNULL)
            self.enabled = True
            log("boot: enabled qemu-arm in binfmt_misc (undone at exit)")
        return self

    def __exit__(self, *exc):
        if self.enabled:
            run(["update-binfmts", "--disable", "qemu-arm"], check=False,
                stdout=subprocess.DEVNULL)
        if self.mounted:
            run(["umount", self.PATH], check=False)


# --- the image ---

def image_key():
    h = hashlib.sha256()
    for name in ("packages", "image.sh"):
        with open(os.path.join(HERE, name), "rb") as f:
            h.update(f.read())
    return h.hexdigest()[:16]


def ensure_image(cache):
    key = image_key()
    out = os.path.join(cache, "image-" + key)
    if os.path.exists(os.path.join(out, "vmlinuz")):
        return out, 0.0
    start = time.monotonic()
    log(f"boot: building the armhf image in {out}")
    result = run([os.path.join(HERE, "image.sh"), cache, out], check=False,
                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        sys.stdout.write(result.stdout[-5000:])
        raise SystemExit("boot: image build failed")
    # Images of older package lists only take space.
    for old in glob.glob(os.path.join(cache, "image-*")):
        if old != out:
            shutil.rmtree(old, ignore_errors=True)
    return out, time.monotonic() - start


def make_package(work):
    """The armhf package that a Debian user gets: dpkg-buildpackage's cross
    build of this tree."""
    try:
        return debian_package.build(SOURCE, os.path.join(work, "package"), "armhf")["deb"]
    except debian_package.PackageError as error:
        raise SystemExit(f"boot: {error}")


def make_disk(image, deb, work, extra=None):
    """The image with the package installed as a user installs it, the test's
    own units, and the case generator, as an ext4 disk; extra(tree), when
    given, adds to the tree before it is made a disk, and its result is
    returned beside the disk's."""
    tree = os.path.join(work, "rootfs")
    shutil.rmtree(tree, ignore_errors=True)
    run(["cp", "-a", "--reflink=auto", os.path.join(image, "rootfs"), tree])
    shutil.copy(deb, os.path.join(tree, "tmp/wait-online.deb"))
    run(["chroot", tree, "dpkg", "-i", "/tmp/wait-online.deb"], stdout=subprocess.DEVNULL)
    os.unlink(os.path.join(tree, "tmp/wait-online.deb"))
    gen = os.path.join(tree, "etc/systemd/system-generators")
    os.makedirs(gen, exist_ok=True)
    shutil.copy(os.path.join(GUEST, "wo-case"), os.path.join(gen, "wo-case"))
    os.chmod(os.path.join(gen, "wo-case"), 0o755)
    for script in ("wo-report", "wo-sandbox-bench"):
        shutil.copy(os.path.join(GUEST, script), os.path.join(tree, "usr/local/sbin", script))
        os.chmod(os.path.join(tree, "usr/local/sbin", script), 0o755)
    for unit in ("wo-monitor.service", "wo-probe.service", "wo-report.service", "wo-mark.service"):
        shutil.copy(os.path.join(GUEST, unit), os.path.join(tree, "etc/systemd/system", unit))
    # What a device maker does after installing: enable our unit (and the
    # network stack). Enabling networkd enables its waiter too (Also=); the
    # cases mask what they do not measure.
    run(["chroot", tree, "systemctl", "enable", "--quiet", "wait-online.service",
         "systemd-networkd.service", "wo-monitor.service", "wo-probe.service",
         "wo-report.service"])
    # What a device has no use for, and what only slows an emulated boot:
    # log-ins and the periodic jobs.
    run(["chroot", tree, "systemctl", "mask", "--quiet", "getty@tty1.service",
         "serial-getty@ttyAMA0.service", "systemd-logind.service", "e2scrub_reap.service",
         "e2scrub_all.timer", "fstrim.timer", "dpkg-db-backup.timer", "systemd-pstore.service"])
    added = extra(tree) if extra else None
    disk = os.path.join(work, "disk.img")
    if os.path.exists(disk):
        os.unlink(disk)
    run(["mke2fs", "-q", "-t", "ext4", "-L", "woroot", "-d", tree, disk, "1200M"])
    initrd = os.path.join(work, "initrd.img")
    run([os.path.join(HERE, "initrd.sh"), tree, initrd])
    shutil.rmtree(tree)
    return disk, initrd, added


# --- one boot ---

class Hmp:
    """QEMU's human monitor on a unix socket: enough for set_link and cont."""

    def __init__(self, path, deadline=10):
        end = time.monotonic() + deadline
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(5)
        self.read_prompt()

    def read_prompt(self):
        buf = b""
        while not buf.endswith(b"(qemu) "):
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            buf += chunk
        return buf

    def command(self, line):
        self.sock.sendall(line.encode() + b"\n")
        return self.read_prompt()


class Netns:
    """A namespace of the test's own with a tap for QEMU and dnsmasq serving
    DHCPv4 and DHCPv6 on it, with router advertisements that set the managed
    flag and also offer the prefix for SLAAC."""

    def __init__(self, tag):
        self.name = f"wob{os.getpid()}{tag}"
        self.dir = tempfile.mkdtemp(prefix=self.name)
        self.dnsmasq = None

    def __enter__(self):
        run(["ip", "netns", "add", self.name])
        ns = ["ip", "netns", "exec", self.name]
        run(ns + ["ip", "link", "set", "lo", "up"])
        run(ns + ["ip", "tuntap", "add", "dev", "tap0", "mode", "tap"])
        run(ns + ["ip", "addr", "add", "198.51.100.1/24", "dev", "tap0"])
        run(ns + ["ip", "addr", "add", "2001:db8::1/64", "dev", "tap0", "nodad"])
        run(ns + ["ip", "link", "set", "tap0", "up"])
        self.dnsmasq = subprocess.Popen(ns + [
            "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0",
            "--bind-dynamic", "--interface=tap0", "--no-resolv", "--no-hosts",
            # One client: the ping before an offer (3 s) would find no one.
            "--no-ping",
            f"--pid-file={self.dir}/dnsmasq.pid", f"--dhcp-leasefile={self.dir}/leases",
            "--dhcp-range=198.51.100.50,198.51.100.99,255.255.255.0,10m",
            "--dhcp-range=2001:db8::100,2001:db8::1ff,slaac,64,10m",
            "--enable-ra", "--ra-param=tap0,4"],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.dir, "dnsmasq.log"), "w"))
        return self

    def prefix(self):
        return ["ip", "netns", "exec", self.name]

    def __exit__(self, *exc):
        if self.dnsmasq:
            self.dnsmasq.terminate()
            try:
                self.dnsmasq.wait(5)
            except subprocess.TimeoutExpired:
                self.dnsmasq.kill()
                self.dnsmasq.wait()
        run(["ip", "netns", "del", self.name], check=False)
        shutil.rmtree(self.dir, ignore_errors=True)


def slirp(n):
    # restrict=on: nothing leaves QEMU; its DHCP and router advertisements
    # still answer, on the documentation prefixes.
    return (f"user,id=n{n},restrict=on,net=198.51.100.0/24,host=198.51.100.2,"
            f"dhcpstart=198.51.100.15,ipv6-net=2001:db8:{n + 1}::/64,ipv6-host=2001:db8:{n + 1}::2")


def boot(case, env, tag):
    """Boots once; returns the parsed report (None when the guest wrote none)."""
    work = tempfile.mkdtemp(prefix=f"wo-boot-{case['name']}-", dir=env["work"])
    report_img = os.path.join(work, "report.img")
    with open(report_img, "wb") as f:
        f.truncate(8 << 20)
    console = os.path.join(work, "console.log")
    monitor = os.path.join(work, "hmp.sock")
    args = f"console=ttyAMA0 quiet net.ifnames=0 wo.case={case['config']} wo.waiter={case.get('waiter', 'ours')}"
    if case.get("link") == "on":
        args += " wo.mark"
    for name in case.get("dropins", ()):
        args += f" wo.dropin={name}"
    if case.get("sandbox_bench"):
        args += f" wo.sandbox-bench={case['sandbox_bench']}"
    if case.get("unit"):
        args += f" wo.unit={case['unit']}"
    if case.get("kernel"):
        args += " " + case["kernel"]
    cmd = ["qemu-system-arm", "-M", "virt", "-accel", "tcg", "-smp", str(env["smp"]), "-m", "512",
           "-display", "none", "-no-reboot", "-S",
           "-serial", f"file:{console}", "-monitor", f"unix:{monitor},server,nowait",
           "-kernel", env["kernel"], "-initrd", env["initrd"], "-append", args,
           "-drive", f"if=none,id=root,file={env['disk']},format=raw,snapshot=on",
           "-device", "virtio-blk-device,drive=root,serial=woroot",
           "-drive", f"if=none,id=report,file={report_img},format=raw",
           "-device", "virtio-blk-device,drive=report,serial=woreport"]
    nics = case.get("nics", 1)
    netns = None
    if case.get("tap"):
        netns = Netns(tag)
        cmd += ["-netdev", "tap,id=n0,ifname=tap0,script=no,downscript=no",
                "-device", "virtio-net-device,netdev=n0"]
    elif nics == 0:
        cmd += ["-nic", "none"]
    else:
        for n in range(nics):
            cmd += ["-netdev", slirp(n), "-device", f"virtio-net-device,netdev=n{n}"]
    deadline = case.get("deadline", BOOT_DEADLINE)
    started = time.monotonic()
    try:
        if netns:
            netns.__enter__()
            cmd = netns.prefix() + cmd
        qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(work, "qemu.log"), "w"))
        try:
            hmp = Hmp(monitor)
            link = case.get("link")
            if link in ("off", "on"):
                hmp.command("set_link n0 off")
            hmp.command("cont")
            if link == "on":
                # Switched on once wait-online is waiting.
                while qemu.poll() is None and time.monotonic() - started < deadline:
                    if "@@WO-START@@" in open(console, errors="replace").read():
                        break
                    time.sleep(0.1)
                time.sleep(case.get("link_delay", 3))
                if qemu.poll() is None:
                    hmp.command("set_link n0 on")
            qemu.wait(timeout=max(1, deadline - (time.monotonic() - started)))
        except subprocess.TimeoutExpired:
            log(f"boot {case['name']}: no power-off within {deadline} s, killed")
        except OSError as e:
            log(f"boot {case['name']}: QEMU's monitor: {e}")
        finally:
            if qemu.poll() is None:
                qemu.kill()
                qemu.wait()
    finally:
        if netns:
            netns.__exit__(None, None, None)
    host_seconds = time.monotonic() - started
    with open(report_img, "rb") as f:
        raw = f.read().split(b"\0", 1)[0].decode(errors="replace")
    if "@@ end" not in raw:
        tail = open(console, errors="replace").read()[-3000:]
        return None, host_seconds, f"no report from the guest; console ends:\n{tail}"
    report = parse_report(raw)
    report["work"] = work
    return report, host_seconds, None


# --- the report ---

def sections(raw):
    out, name = {}, None
    for line in raw.splitlines():
        if line.startswith("@@ "):
            name = line[3:].strip()
            out[name] = []
        elif name:
            out[name].append(line)
    return out


def parse_units(lines):
    units, cur = {}, {}
    for line in lines + [""]:
        if not line.strip():
            if cur.get("Id"):
                units[cur["Id"]] = cur
            cur = {}
            continue
        key, _, value = line.partition("=")
        cur[key] = value
    return units


def usec(unit, key):
    value = unit.get(key, "0")
    return int(value) / 1e6 if value.isdigit() and int(value) else None


STAMP = re.compile(r"^\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)\]\s*(.*)$")


def parse_monitor(lines, offset):
    """ip -ts monitor's lines as (monotonic seconds, text); offset is realtime
    minus monotonic, from a journal entry that carries both."""
    events = []
    for line in lines:
        m = STAMP.match(line)
        if not m:
            continue
        real = datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%f")
        real = real.replace(tzinfo=timezone.utc).timestamp()
        # ip prints local time; the guest's zone is UTC.
        events.append((real - offset, m.group(2)))
    return events


def parse_report(raw):
    s = sections(raw)
    journal = []
    offsets = []
    for line in s.get("journal", []):
        line = line.strip()
        if line.startswith("{"):
            e = json.loads(line)
            journal.append((int(e["__MONOTONIC_TIMESTAMP"]) / 1e6, str(e.get("MESSAGE", "")).strip(),
                            e.get("_UID")))
            offsets.append((int(e["__REALTIME_TIMESTAMP"]) - int(e["__MONOTONIC_TIMESTAMP"])) / 1e6)
    # The offset that puts ip's stamps on the units' monotonic clock: from
    # wait-online's journal entries, which journald stamps on both clocks at
    # once, around the time of the addresses. Without them, realtime and
    # uptime as the report read them: two commands apart, which under
    # emulation put the stamps up to 1.6 s late.
    if offsets:
        offset = statistics.median(offsets)
    else:
        offset = 0.0
        for line in s.get("clock", []):
            parts = line.split()
            if len(parts) == 2:
                offset = float(parts[0]) - float(parts[1])
    probe_text = "\n".join(s.get("probe", [])).strip()
    try:
        probe = json.loads(probe_text) if probe_text else []
    except json.JSONDecodeError:
        probe = []
    return {
        "units": parse_units(s.get("units", [])),
        "journal": journal,
        "monitor": parse_monitor(s.get("monitor", []), offset),
        "probe": probe,
        "analyze": "\n".join(s.get("analyze", [])),
        "failed": [l for l in s.get("failed", []) if l.strip()],
        "sandbox": dict(l.split(":", 1) for l in s.get("sandbox", []) if ":" in l),
        "udev_initialized": next((int(l.split("=", 1)[1]) / 1e6 for l in s.get("udev", [])
                                  if l.startswith("USEC_INITIALIZED=") and l.split("=", 1)[1].isdigit()), None),
        "uids": {e[2] for e in journal},
        "sections": s,
    }


def probe_addresses(report, ifname):
    for link in report["probe"]:
        if link.get("ifname") == ifname:
            return [f"{a['local']}/{a['prefixlen']}" for a in link.get("addr_info", [])]
    return []


def first_event(report, pattern, after=0.0):
    rx = re.compile(pattern)
    for t, text in report["monitor"]:
        if t >= after and rx.search(text) and "tentative" not in text and not text.startswith("Deleted"):
            return t
    return None


def usable_since(report, pattern, until, after=0.0):
    """Since when an address that matches has been usable without a break, as
    of `until` (wait-online's end): NetworkManager removes the kernel's
    addresses when it takes a link over (it switches the link's IPv6 off and
    on) and adds its own, so the first one seen need not be the one that
    stayed. With none usable at `until`, the time the next one came (None if
    none did)."""
    rx = re.compile(pattern)
    present, since = set(), None
    for t, text in report["monitor"]:
        if t < after:
            continue
        m = rx.search(text)
        if not m:
            continue
        if t > until and since is not None:
            return since
        if text.startswith("Deleted") or "tentative" in text:
            present.discard(m.group(0))
            if not present:
                since = None
        else:
            present.add(m.group(0))
            if since is None:
                since = t
                if t > until:
                    return since
    return since


# --- the cases ---

class Check:
    def __init__(self, name):
        self.name = name
        self.errors = []
        self.figures = {}
        # The network stack of an online case completed the configuration
        # only after the 10 s (a slow emulated guest): the timeout was the
        # right verdict, and is held to it instead.
        self.late = False

    def expect(self, cond, msg):
        if not cond:
            self.errors.append(msg)
        return cond


def wait_online_times(c, r):
    u = r["units"].get("wait-online.service", {})
    start = usec(u, "ExecMainStartTimestampMonotonic")
    end = usec(u, "ExecMainExitTimestampMonotonic")
    online = usec(r["units"].get("network-online.target", {}), "ActiveEnterTimestampMonotonic")
    probe = usec(r["units"].get("wo-probe.service", {}), "ExecMainStartTimestampMonotonic")
    c.expect(None not in (start, end, online, probe),
             f"missing timestamps: wait-online {start}..{end}, online {online}, probe {probe}")
    return u, start, end, online, probe


def messages(r):
    return [m for _, m, _ in r["journal"]]


def first_line(r, start):
    """When wait-online's first line reached the journal: soon after the
    command itself started, past what systemd set up before it. start is its
    main process's; an ExecStartPre's lines come before it."""
    return min((t for t, _, _ in r["journal"] if t >= start), default=None)


def check_ordered(c, r, expect_online, late_ok=True):
    """Common to the cases where wait-online runs: status 0, the target after
    it, the probe after the target, and online or timed out as expected.
    late_ok=False: the case exists to show "Network is online", so a network
    that completes after the 10 s fails it instead of being held to the
    timeout."""
    u, start, end, online, probe = wait_online_times(c, r)
    if None in (start, end, online, probe):
        return None
    c.expect(u.get("Result") == "success" and u.get("ExecMainStatus") == "0",
             f"wait-online.service: result {u.get('Result')}, status {u.get('ExecMainStatus')}")
    c.expect(online >= end, f"network-online.target at {online:.3f} before wait-online ended at {end:.3f}")
    c.expect(probe >= online, f"probe started at {probe:.3f} before network-online.target at {online:.3f}")
    msgs = messages(r)
    waited = end - start
    c.figures["wait"] = waited
    first = first_line(r, start)
    if first is not None:
        c.figures["first_line"] = first - start
    if expect_online and late_ok and "Timed out waiting for online" in msgs and "Network is online" not in msgs:
        # Right only if the addresses came after the 10 s: ready_after().
        c.late = True
    if expect_online and not c.late:
        # Under emulation the network stack may take most of the 10 s: the
        # verdict is in the messages, the promptness in ready_after().
        c.expect("Network is online" in msgs and "Timed out waiting for online" not in msgs,
                 f"wait-online did not see the network online: {msgs}")
    else:
        c.expect("Timed out waiting for online" in msgs, f"no timeout message: {msgs}")
        # The 10 s count from the start of the tracking: not before the main
        # process began, and not more than the timer's 0.75 s late and the
        # start-up's dumps after its first line. Before that line, the
        # emulated start-up (the sandbox's set-up, the loader) took from
        # 0.2 s to 2 s, with the host's load: a figure, not a bound.
        c.expect(waited >= TIMEOUT - 0.5, f"wait-online waited {waited:.2f} s, not its 10 s")
        if c.expect(first is not None, "no line of wait-online's in the journal"):
            c.expect(end - first <= TIMEOUT + 0.75 + SOON,
                     f"wait-online waited {end - first:.2f} s after its first line, not its 10 s")
    return start, end, online, probe


def ready_after(c, r, end, stamps):
    """wait-online ends once the last of the addresses that complete the
    configuration is usable, not before it and soon after it; or, when it
    timed out (c.late), one of them at least was not usable yet."""
    if c.late:
        came = [t for t in stamps.values() if t is not None]
        # Online, wait-online ends at most SOON after the last address
        # (below): one that came later than SOON before the end may have
        # lost the race with the timer; one before that was there in time.
        missing = [name for name, t in stamps.items() if t is None or t > end - SOON]
        c.expect(missing, f"wait-online timed out at {end:.3f} with every address usable: {stamps}")
        c.figures["late"] = max(came) - end if came and None not in stamps.values() else "never"
        return
    if None in stamps.values():
        c.expect(False, f"addresses never usable in the guest: {stamps}")
        return
    last_name, last = max(stamps.items(), key=lambda kv: kv[1])
    c.figures["after_address"] = end - last
    c.expect(end >= last - MONITOR_LAG, f"wait-online ended at {end:.3f}, before {last_name} at {last:.3f}")
    c.expect(end - last <= SOON, f"wait-online ended {end - last:.2f} s after {last_name}")


# The unit's ordering as shipped: nothing that waits for a file system.
SHIPPED_AFTER = {"network.target", "systemd-journald.socket", "system.slice"}
# What the sandbox drop-in adds through PrivateTmp=, as wait-online(8) says.
SANDBOX_AFTER = {"-.mount", "tmp.mount", "systemd-tmpfiles-setup.service"}
SANDBOX_MOUNTS = "/var/tmp"
NO_CAPS = "0000000000000000"


def check_sandbox(c, r, case):
    """Every case: the unit's ordering, and what its processes are given,
    from the twin unit that wo-report starts with the unit's drop-ins: no
    capabilities, no new privileges, the seccomp filters (unless the case's
    kernel has none); root in the system's mount namespace, or with the
    sandbox drop-in a user of its own in a namespace of its own."""
    u = r["units"].get("wait-online.service", {})
    sandboxed = "sandbox" in case.get("dropins", ())
    after = set(u.get("After", "").split()) - {"wo-mark.service"}
    want = SHIPPED_AFTER | (SANDBOX_AFTER if sandboxed else set())
    c.expect(after == want, f"wait-online.service is After= {sorted(after)}, not {sorted(want)}")
    mounts = u.get("RequiresMountsFor", "")
    c.expect(mounts == (SANDBOX_MOUNTS if sandboxed else ""), f"wait-online.service: RequiresMountsFor={mounts}")
    p = {k: v.split() for k, v in r["sandbox"].items()}
    c.expect(p.get("CapBnd") == [NO_CAPS] and p.get("CapEff") == [NO_CAPS] and p.get("NoNewPrivs") == ["1"],
             f"the unit's processes have {r['sandbox']}")
    seccomp = ["2"] if case.get("seccomp", True) else ["0"]
    c.expect(p.get("Seccomp") == seccomp, f"Seccomp: {p.get('Seccomp')}, not {seccomp}")
    uid = p.get("Uid", [])
    uids = r["uids"]
    own_ns = p.get("MountNamespace") != p.get("PID1MountNamespace")
    if sandboxed:
        c.expect(len(uid) == 4 and "0" not in uid and uids and "0" not in uids,
                 f"not run as a user of its own: Uid {uid}, wait-online's lines from {sorted(map(str, uids))}")
        c.expect(own_ns, "the sandbox has no mount namespace of its own")
    else:
        c.expect(uid == ["0"] * 4 and uids == {"0"}, f"Uid {uid}, wait-online's lines from {sorted(map(str, uids))}")
        c.expect(not own_ns, "the unit as shipped has a mount namespace of its own")


IPV4 = r"inet 198\.51\.100\.\d+/24"
LL = r"inet6 fe80::[0-9a-f:]+/64"
SLAAC = r"inet6 2001:db8:[0-9a-f:]+/64"
LEASE6 = r"inet6 2001:db8::1[0-9a-f]{2}/128"


def case_dhcp_ll(c, r):
    t = check_ordered(c, r, True)
    if t:
        ready_after(c, r, t[1], {"IPv4 lease": usable_since(r, IPV4, t[1]), "link-local": usable_since(r, LL, t[1])})
        addrs = probe_addresses(r, "eth0")
        c.expect(c.late or any(a.startswith("198.51.100.") for a in addrs), f"probe found {addrs}")


def case_dynamic_user(c, r):
    """As case_dhcp_ll; under emulation the sandbox takes seconds to set up
    at boot, so the promptness counts from when the command ran (its first
    line) where that is after the addresses. It shows the unprivileged run
    going online, so a timeout fails it whatever the network's lateness."""
    t = check_ordered(c, r, True, late_ok=False)
    if t:
        ready_after(c, r, t[1], {"IPv4 lease": usable_since(r, IPV4, t[1]), "link-local": usable_since(r, LL, t[1]),
                                 "wait-online's first line": first_line(r, t[0])})


def case_stateless(c, r):
    t = check_ordered(c, r, True)
    if t:
        ready_after(c, r, t[1], {"IPv4 lease": usable_since(r, IPV4, t[1]), "link-local": usable_since(r, LL, t[1]),
                                 "SLAAC": usable_since(r, SLAAC, t[1])})
        addrs = probe_addresses(r, "eth0")
        c.expect(c.late or any(a.startswith("2001:db8:1:") and a.endswith("/64") for a in addrs),
                 f"probe found no SLAAC address: {addrs}")


def case_stateful(c, r):
    t = check_ordered(c, r, True)
    if t:
        lease = usable_since(r, LEASE6, t[1])
        ready_after(c, r, t[1], {"IPv4 lease": usable_since(r, IPV4, t[1]), "link-local": usable_since(r, LL, t[1]),
                                 "DHCPv6 lease": lease})
        slaac = first_event(r, SLAAC)
        if slaac and lease and slaac < lease:
            # The SLAAC address came first and must not have been enough.
            c.figures["slaac_before_lease"] = lease - slaac
        addrs = probe_addresses(r, "eth0")
        c.expect(c.late or any(re.fullmatch(r"2001:db8::1[0-9a-f]{2}/128", a) for a in addrs),
                 f"probe found no DHCPv6 lease: {addrs}")


UNMATCHED = ("netd: eth0 matches no group of /etc/netd/interfaces.conf and gets the defaults;"
             " no link matches [wlan0]")


def case_unmatched(c, r):
    """A file whose one group names an interface that is not there: eth0 gets
    the defaults (online at its link-local address, the lease not waited
    for), and the journal of the boot says why, once."""
    t = check_ordered(c, r, True, late_ok=False)
    if t:
        ready_after(c, r, t[1], {"link-local": usable_since(r, LL, t[1])})
    said = [m for m in messages(r) if "matches no group" in m]
    c.expect(said == [UNMATCHED], f"the journal's lines about the file's groups: {said}")
    # [wlan0]'s ipv4=dhcp not applied to eth0: the defaults never wait for DHCP.
    c.expect("[eth0] IPv4 no DHCP" not in messages(r), "eth0 waited for DHCP: it took [wlan0]'s settings")


def case_timeout(c, r):
    check_ordered(c, r, False)


def case_link_on(c, r):
    t = check_ordered(c, r, True)
    if t:
        carrier = first_event(r, r"eth0: .*LOWER_UP", after=t[0])
        c.expect(carrier is not None, "no carrier seen after wait-online started")
        c.expect("Network is not yet online" in messages(r), "wait-online never waited for the carrier")
        if carrier:
            c.figures["carrier_after_start"] = carrier - t[0]
            ready_after(c, r, t[1], {"carrier": carrier, "IPv4 lease": usable_since(r, IPV4, t[1], carrier),
                                     "link-local": usable_since(r, LL, t[1], carrier)})


def case_bad_config(c, r):
    u, start, end, online, probe = wait_online_times(c, r)
    c.expect(u.get("Result") == "exit-code" and u.get("ExecMainStatus") == "1",
             f"wait-online.service: result {u.get('Result')}, status {u.get('ExecMainStatus')}")
    msgs = messages(r)
    c.expect(any("Invalid configuration in /etc/netd/interfaces.conf" in m and "ipv4" in m for m in msgs),
             f"no configuration warning: {msgs}")
    c.expect(any("net_init failed" in m for m in msgs), f"no net_init error: {msgs}")
    if None not in (start, end, online):
        c.figures["failed_after"] = end - start
        c.figures["online_after_failure"] = online - end
        # The command fails before any wait (its emulated start-up took up
        # to 1.9 s); systemd then logs and records the failure before it
        # moves on (0.07 to 5.6 s under emulation on two loaded cores): the
        # target comes after the failure and within the bound that every
        # timeout is held to.
        c.expect(end - start <= TIMEOUT - 2 * SOON,
                 f"wait-online failed {end - start:.2f} s after its start: it waited")
        c.expect(end <= online <= start + TIMEOUT + 0.75 + SOON,
                 f"network-online.target at {online:.3f}, wait-online began at {start:.3f} and failed at {end:.3f}")
    c.expect(any("wait-online.service" in l for l in r["failed"]), f"failed units: {r['failed']}")


def case_bond(c, r):
    t = check_ordered(c, r, True)
    if t:
        ready_after(c, r, t[1], {"IPv4 lease": usable_since(r, r"bond0 +" + IPV4, t[1]),
                                 "link-local": usable_since(r, r"bond0 +" + LL, t[1])})
        msgs = messages(r)
        c.expect(not any(m.startswith("[eth") for m in msgs),
                 f"bond ports were waited for: {[m for m in msgs if m.startswith('[eth')]}")


def case_ifupdown(c, r):
    t = check_ordered(c, r, True)
    if t:
        ready_after(c, r, t[1], {"IPv4 lease": usable_since(r, IPV4, t[1]), "link-local": usable_since(r, LL, t[1]),
                                 "SLAAC": usable_since(r, SLAAC, t[1])})


def case_connman_stateful(c, r):
    """connman sends no DHCPv6 Solicit on the managed flag: the wait times
    out on IPv6 alone, its DHCPv4 lease counted."""
    t = check_ordered(c, r, False)
    if t:
        msgs = messages(r)
        c.expect("[eth0] IPv6 no stateful" in msgs, f"IPv6 was not found waiting for DHCPv6: {msgs}")
        c.expect("[eth0] IPv4 online" in msgs, f"connman's lease was not counted: {msgs}")
        c.expect(usable_since(r, LEASE6, t[1]) is None, "a DHCPv6 lease came after all")


# The bound of the uplink drop-in, as the package ships it.
with open(os.path.join(HERE, "..", "..", "packaging", "systemd", "uplink.conf.in")) as _f:
    UPLINK_BOUND = float(re.search(r"udevadm wait --timeout=(\d+)", _f.read()).group(1))


def uplink_times(c, r):
    """When the unit began (the uplink wait), and when its main process began."""
    u = r["units"].get("wait-online.service", {})
    began, main = usec(u, "InactiveExitTimestampMonotonic"), usec(u, "ExecMainStartTimestampMonotonic")
    c.expect(None not in (began, main), f"missing timestamps: unit {began}, main process {main}")
    return began, main


def case_late_uplink(c, r):
    """The NIC's driver loads 8 s after network.target: the 10 s start once
    udev has set the named uplink up (its USEC_INITIALIZED: how long udev
    takes after the NIC appears varies with the emulated guest's speed), and
    the wait is online soon after its addresses."""
    t = check_ordered(c, r, True)
    began, main = uplink_times(c, r)
    nic = first_event(r, r"^\d+: eth0: ")
    ready = r["udev_initialized"]
    c.expect(nic is not None, "the NIC never appeared")
    c.expect(ready is not None, "udev has no initialisation time of the NIC")
    if t and None not in (began, main, nic, ready):
        c.figures["nic_after_unit"] = nic - began
        c.figures["udev_after_nic"] = ready - nic
        c.figures["main_after_udev"] = main - ready
        c.expect(nic - began >= 5, f"the NIC appeared {nic - began:.2f} s after the unit began: not late")
        c.expect(main >= ready, f"the 10 s began at {main:.3f}, before udev had set the NIC up at {ready:.3f}")
        # udevadm's wake-up and exit, then the main process's start.
        c.expect(main - ready <= 2 * SOON, f"the 10 s began {main - ready:.2f} s after udev had set the NIC up")
        ready_after(c, r, t[1], {"IPv4 lease": usable_since(r, IPV4, t[1]), "link-local": usable_since(r, LL, t[1])})


def case_missing_uplink(c, r):
    """A named uplink that never appears: udevadm gives up after its bound,
    the wait runs its 10 s, status 0, and network-online.target is reached
    as it ends: the bound plus the 10 s after the unit began, and the
    emulated start-ups."""
    t = check_ordered(c, r, False)
    began, main = uplink_times(c, r)
    online = usec(r["units"].get("network-online.target", {}), "ActiveEnterTimestampMonotonic")
    if None not in (began, main, online):
        c.figures["uplink_wait"] = main - began
        c.figures["target_after_unit"] = online - began
        c.expect(UPLINK_BOUND <= main - began <= UPLINK_BOUND + 2 * SOON,
                 f"the uplink wait took {main - began:.2f} s, not its {UPLINK_BOUND:.0f} s")
        # The uplink wait and wait-online's 10 s are checked each on its
        # own; the target then follows at once.
        if t:
            c.expect(online - t[1] <= SOON, f"network-online.target {online - t[1]:.2f} s after wait-online ended")
        # And the whole: the bound plus the 10 s, the timer's tick, and
        # SOON each for udevadm's and the target's emulated steps; not
        # counting wait-online's own emulated start-up before its first line
        # (up to 3.7 s with three boots at a time), a figure like the others'.
        first = first_line(r, main)
        if first is not None:
            whole = UPLINK_BOUND + TIMEOUT + 0.75 + 2 * SOON
            c.expect(online - began - (first - main) <= whole,
                     f"network-online.target {online - began:.2f} s after the unit began, its start-up "
                     f"{first - main:.2f} s of it: past {whole:.2f} s")
    c.expect(any("Timed out for waiting devices" in m for m in messages(r)),
             f"udevadm did not say that it gave up: {messages(r)}")


def case_no_ipv6(c, r):
    t = check_ordered(c, r, True)
    if t:
        ready_after(c, r, t[1], {"IPv4 lease": usable_since(r, IPV4, t[1])})
        msgs = messages(r)
        c.expect("[eth0] IPv6 disabled" in msgs, f"IPv6 was not found disabled: {msgs}")


CASES = [
    {"name": "networkd-dhcp-link-local", "config": "nd-dhcp-ll", "check": case_dhcp_ll},
    {"name": "networkd-stateless", "config": "nd-dhcp-stateless", "check": case_stateless},
    {"name": "networkd-stateful", "config": "nd-dhcp-stateful", "tap": True, "check": case_stateful},
    {"name": "ifupdown-slaac", "config": "ifupdown-slaac", "check": case_ifupdown},
    {"name": "networkmanager-stateless", "config": "nm-stateless", "check": case_stateless},
    {"name": "networkmanager-stateful", "config": "nm-stateful", "tap": True, "check": case_stateful},
    {"name": "link-off", "config": "nd-dhcp-ll", "link": "off", "check": case_timeout},
    {"name": "link-on-during-wait", "config": "nd-dhcp-ll", "link": "on", "check": case_link_on},
    {"name": "no-nic", "config": "nd-dhcp-ll", "nics": 0, "check": case_timeout},
    {"name": "bad-config", "config": "nd-bad-config", "check": case_bad_config},
    # The one group names an interface that is not there (wlan0 for eth0).
    {"name": "unmatched-config", "config": "nd-unmatched", "unmatched": True, "check": case_unmatched},
    {"name": "networkd-bond", "config": "nd-bond", "nics": 2, "check": case_bond},
    # A kernel booted without IPv6: no link has IPv6, which is no reason to wait.
    {"name": "kernel-without-ipv6", "config": "nd-dhcp-ll", "kernel": "ipv6.disable=1", "check": case_no_ipv6},
    # dhcpcd and connman with their Debian defaults, on every wired link.
    {"name": "dhcpcd-stateless", "config": "dc-stateless", "check": case_stateless},
    {"name": "dhcpcd-stateful", "config": "dc-stateful", "tap": True, "check": case_stateful},
    {"name": "dhcpcd-link-local", "config": "dc-link-local", "check": case_dhcp_ll},
    {"name": "connman-stateless", "config": "cm-stateless", "check": case_stateless},
    {"name": "connman-stateful", "config": "cm-stateful", "tap": True, "check": case_connman_stateful},
    {"name": "connman-link-local", "config": "cm-link-local", "check": case_dhcp_ll},
    # The uplink named with the package's drop-in; udev's coldplug does not
    # load the NIC's driver (blacklisted), a unit of the guest does, late.
    {"name": "late-uplink", "config": "nd-dhcp-ll", "check": case_late_uplink,
     "kernel": "wo.late-nic=8 modprobe.blacklist=virtio_net wo.uplink=eth0"},
    {"name": "missing-uplink", "config": "nd-dhcp-ll", "nics": 0, "kernel": "wo.uplink=wlan0",
     "check": case_missing_uplink},
    # The sandbox drop-in: a user of its own, allocated at the start.
    {"name": "networkd-dynamic-user", "config": "nd-dhcp-ll", "dropins": ["sandbox"], "check": case_dynamic_user},
    # systemd finds no seccomp (as on a kernel without it) and skips the filters.
    {"name": "kernel-without-seccomp", "config": "nd-dhcp-ll", "kernel": "SYSTEMD_SECCOMP=0", "seccomp": False,
     "check": case_dhcp_ll},
]


def run_case(case, env, tag):
    c = Check(case["name"])
    try:
        report, host_seconds, err = boot(case, env, tag)
    except Exception as e:  # one case's trouble must not end the others
        c.errors.append(f"{type(e).__name__}: {e}")
        c.figures["host_s"] = 0.0
        return c
    c.figures["host_s"] = host_seconds
    if err:
        c.errors.append(err)
    else:
        case["check"](c, report)
        if case.get("waiter", "ours") == "ours" and case["check"] is not bench_ran:
            check_sandbox(c, report, case)
            # A file that names the interfaces there gives no line about its groups.
            if not case.get("unmatched"):
                said = [m for m in messages(report) if "matches no group" in m]
                c.expect(not said, f"a line about the file's groups: {said}")
        c.report = report
        # A failed case keeps its console and report for a look afterwards.
        if c.errors:
            c.errors.append(f"its console and report are kept in {report['work']}")
        elif not env["keep"]:
            shutil.rmtree(report["work"], ignore_errors=True)
    return c


def run_cases(cases, env, jobs):
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(run_case, case, env, i) for i, case in enumerate(cases)]
        for f in futures:
            c = f.result()
            figs = ", ".join(f"{k} {v:.3f}" for k, v in c.figures.items())
            if c.errors:
                failed += 1
                log(f"FAIL {c.name} ({figs})")
                for e in c.errors:
                    log("    " + e.replace("\n", "\n    "))
            else:
                log(f"ok   {c.name} ({figs})")
    return failed


# --- the side-by-side figures ---

def bench(env, jobs, rounds, out):
    """Ours and networkd's waiter on the same image: the link-local case (both
    wait for carrier and the link-local address) and the link switched off.
    Writes a markdown section with the medians to `out`."""
    cases = []
    for i in range(rounds):
        for kind, link in (("ll", None), ("off", "off")):
            for waiter in ("ours", "networkd"):
                cases.append({"name": f"{kind}-{waiter}-{i}", "kind": kind, "config": "nd-ll",
                              "waiter": waiter, "link": link, "check": lambda c, r: None})
    rows = {}
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [(pool.submit(run_case, case, env, i), case) for i, case in enumerate(cases)]
        for f, case in futures:
            c = f.result()
            if c.errors:
                failed += 1
                log(f"bench {case['name']}: {c.errors[0][:500]}")
                continue
            r = c.report
            waiter_unit = "wait-online.service" if case["waiter"] == "ours" else \
                "systemd-networkd-wait-online.service"
            u = r["units"].get(waiter_unit, {})
            online = usec(r["units"].get("network-online.target", {}), "ActiveEnterTimestampMonotonic")
            ll = first_event(r, LL)
            m = re.search(r"=\s*([\d.]+)(min)?\s*([\d.]+)?s?\s*$", r["analyze"].splitlines()[0]) \
                if r["analyze"] else None
            total = None
            if m:
                total = float(m.group(3)) + 60 * float(m.group(1)) if m.group(2) else float(m.group(1))
            row = {"ll_to_online": online - ll if online and ll and case["kind"] == "ll" else None,
                   "online": online, "boot": total, "host": c.figures["host_s"],
                   "waiter": (usec(u, "ExecMainExitTimestampMonotonic") or 0) -
                             (usec(u, "ExecMainStartTimestampMonotonic") or 0)}
            rows.setdefault((case["kind"], case["waiter"]), []).append(row)
            log(f"bench {case['name']}: " + ", ".join(
                f"{k} {v:.3f}" for k, v in row.items() if v is not None))

    def cell(kind, waiter, key):
        vals = [x[key] for x in rows.get((kind, waiter), []) if x[key] is not None]
        if not vals:
            return "-"
        return f"**{statistics.median(vals):.3f}** ({min(vals):.3f}–{max(vals):.3f})"

    figures = [
        ("Link-local: link-local address usable → network-online.target (s)", "ll", "ll_to_online"),
        ("Link-local: the waiter's run, start → exit (s)", "ll", "waiter"),
        ("Link-local: network-online.target reached, since the kernel's start (s)", "ll", "online"),
        ("Link-local: boot, systemd-analyze's total (s)", "ll", "boot"),
        ("Link off: the waiter's run, start → exit (s)", "off", "waiter"),
        ("Link off: network-online.target reached, since the kernel's start (s)", "off", "online"),
        ("Link off: boot, systemd-analyze's total (s)", "off", "boot"),
        ("Link off: host time of the whole boot, to power-off (s)", "off", "host"),
    ]
    commit = run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                 text=True, check=False).stdout.strip()
    md = ["## 6. Boot of the device, side by side", "",
          f"Measured {datetime.now(timezone.utc):%Y-%m-%d %H:%M} UTC with `tests/boot/boot_test.py --bench "
          f"{rounds}` (commit {commit}): the Debian 12 armhf image of tests/boot/ under qemu-system-arm "
          f"-M virt, TCG, {env['smp']} vCPU, {jobs} boots at a time on a host of {os.cpu_count()} cores "
          "that other work shared. Each boot: systemd-networkd managing eth0 with only "
          "`LinkLocalAddressing=ipv6` (no DHCP, no router advertisements) and wait-online with no "
          "configuration file, so both waiters wait for carrier and the link-local address; ours, or "
          "`systemd-networkd-wait-online` (Debian's unit, default arguments) in its place, the other "
          "masked. Link off: QEMU's `set_link` before the guest starts. Times from unit timestamps "
          "(monotonic, guest) and the guest's `ip -ts monitor`; n = "
          f"{rounds} of each.", "",
          "Each cell: **median** (min–max).", "",
          "| Figure | wait-online | systemd-networkd-wait-online |", "|---|---|---|"]
    for title, kind, key in figures:
        md.append(f"| {title} | {cell(kind, 'ours', key)} | {cell(kind, 'networkd', key)} |")
    md.append("")
    if failed:
        md.append(f"{failed} boots gave no report and are left out.")
        md.append("")
    with open(out, "w") as f:
        f.write("\n".join(md))
    log("\n".join(md))
    return 1 if failed else 0


def bench_ran(c, r):
    """A benchmark's boot counts when wait-online.service ran to its end
    (the figures are its timestamps, whatever they are)."""
    u = r["units"].get("wait-online.service", {})
    c.expect(u.get("Result") == "success" and u.get("ExecMainExitTimestampMonotonic", "0") != "0",
             f"wait-online.service: result {u.get('Result')}, status {u.get('ExecMainStatus')}")


def bench_sandbox(env, jobs, rounds, out, variants):
    """`rounds` boots after which the guest starts every variant of the unit
    in turn, and `rounds` boots with the link off for each of the variants
    that wait-online.service is at boot, in turn (sandbox_bench.py). Writes
    the section to `out`."""
    cases = [{"name": f"starts-{i}", "config": "nd-dhcp-ll", "sandbox_bench": sandbox_bench.STARTS,
              "deadline": 4 * BOOT_DEADLINE, "check": bench_ran} for i in range(rounds)]
    cases += [{"name": f"link-off-{name}-{i}", "config": "nd-dhcp-ll", "link": "off", "unit": name,
               "check": bench_ran} for i in range(rounds) for name in sandbox_bench.AT_BOOT]
    reports, failed = [], 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for case, c in zip(cases, pool.map(lambda ic: run_case(ic[1], env, ic[0]), enumerate(cases))):
            if c.errors:
                failed += 1
                log(f"bench {c.name}: " + "; ".join(e[:500] for e in c.errors))
                continue
            reports.append((case.get("unit"), c.report))
            log(f"bench {c.name}: host {c.figures['host_s']:.0f} s")
    commit = run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                 text=True, check=False).stdout.strip()
    md, failed_starts = sandbox_bench.summary(variants, reports, rounds, jobs, env["smp"], commit,
                                              f"{datetime.now(timezone.utc):%Y-%m-%d %H:%M} UTC")
    if failed:
        md += f"\n{failed} of {len(cases)} boots gave no report or did not run wait-online to its end, and are left out.\n"
    with open(out, "w") as f:
        f.write(md)
    log(md)
    return 1 if failed or failed_starts else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="the armhf build tree (the default --work is in it)")
    ap.add_argument("--cache", default=os.environ.get("WAIT_ONLINE_BOOT_CACHE",
                                                      os.path.expanduser("~/.cache/wait-online-boot")),
                    help="the image and package cache (default: $WAIT_ONLINE_BOOT_CACHE, "
                         "else ~/.cache/wait-online-boot)")
    ap.add_argument("--work", help="where the disk and the boots' files go (default: BUILD/boot)")
    ap.add_argument("--jobs", type=int, default=2, help="boots at once")
    ap.add_argument("--keep", action="store_true", help="keep each boot's console and report")
    ap.add_argument("--bench", type=int, metavar="ROUNDS", help="the side-by-side figures instead")
    ap.add_argument("--bench-out", default=os.path.join(HERE, "..", "..", "bench", "boot.md"),
                    help="where --bench writes its section (default: bench/boot.md)")
    ap.add_argument("--bench-sandbox", type=int, metavar="ROUNDS",
                    help="what the unit's sandbox costs, in ROUNDS boots, instead")
    ap.add_argument("--bench-sandbox-out", default=os.path.join(HERE, "..", "..", "bench", "boot-sandbox.md"),
                    help="where --bench-sandbox writes its section (default: bench/boot-sandbox.md)")
    ap.add_argument("cases", nargs="*", help="case names (default: all)")
    args = ap.parse_args()

    if os.geteuid() != 0:
        print("skipped: the boot tests need root (mmdebstrap, chroot, network namespaces)")
        return SKIP
    missing = [t for t in ("mmdebstrap", "qemu-system-arm", "update-binfmts", "mke2fs", "cpio", "dpkg-buildpackage",
                           "dh", "arm-linux-gnueabihf-g++", "dnsmasq")
               if not shutil.which(t)]
    if missing or not os.path.exists("/usr/libexec/qemu-binfmt/arm-binfmt-P"):
        print(f"boot: missing {missing or 'qemu-user-static'}: run cmake/setup-debian.sh test")
        return 1
    cases = [c for c in CASES if not args.cases or c["name"] in args.cases]
    if args.cases and len(cases) != len(args.cases):
        print(f"boot: unknown case among {args.cases}; cases: {[c['name'] for c in CASES]}")
        return 2

    work = args.work or os.path.join(args.build, "boot")
    os.makedirs(work, exist_ok=True)
    os.makedirs(args.cache, exist_ok=True)
    t0 = time.monotonic()
    with Binfmt():
        image, build_s = ensure_image(args.cache)
        started = time.monotonic()
        deb = make_package(work)
        log(f"boot: the armhf package made in {time.monotonic() - started:.0f} s")
        disk, initrd, variants = make_disk(image, deb, work,
                                           sandbox_bench.install_variants if args.bench_sandbox else None)
        shutil.rmtree(os.path.dirname(deb), ignore_errors=True)
    prep_s = time.monotonic() - t0
    log(f"boot: image {'built in %.0f s' % build_s if build_s else 'from the cache'}, "
        f"disk with the package ready after {prep_s:.0f} s")
    env = {"work": work, "kernel": os.path.join(image, "vmlinuz"), "initrd": initrd, "disk": disk,
           "keep": args.keep,
           # A second CPU (one host thread each) where the cores this process
           # may run on (taskset's too) leave one to spare per vCPU: the boot's
           # own work then competes less with the network's.
           "smp": 2 if len(os.sched_getaffinity(0)) >= 2 * args.jobs else 1}
    if args.bench:
        return bench(env, args.jobs, args.bench, args.bench_out)
    if args.bench_sandbox:
        return bench_sandbox(env, args.jobs, args.bench_sandbox, args.bench_sandbox_out, variants)
    failed = run_cases(cases, env, args.jobs)
    log(f"boot: {len(cases) - failed} passed, {failed} failed in {time.monotonic() - t0:.0f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
