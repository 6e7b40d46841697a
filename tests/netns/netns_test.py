#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""wait-online against real kernel interfaces, in network namespaces made here.

    netns_test.py --wait-online PATH --probe PATH CASE

Each case makes its own namespaces (named after the case and this process's
id, so cases run in parallel), a veth pair between a device namespace, where
wait-online runs, and a peer namespace, where the DHCP server or the router
runs. Everything started is stopped by its process id and every namespace is
deleted, whatever the outcome. Addresses come only from 198.51.100.0/24,
203.0.113.0/24 and 2001:db8::/32. Needs root: without it the case is skipped
(exit status 77) with one line saying why.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SKIPPED = 77

WAIT_ONLINE = None
PROBE = None


class Failure(Exception):
    pass


def check(condition, message, run=None):
    if not condition:
        raise Failure(message + ("\n" + run.report() if run is not None else ""))


def sh(*args, check_status=True):
    result = subprocess.run(args, capture_output=True, text=True)
    if check_status and result.returncode != 0:
        raise Failure(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


class Process:
    """A started program whose output lines are collected with the time each came."""

    def __init__(self, args, env=None, stdin=False):
        self.started = time.monotonic()
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     env=env, text=True, bufsize=1)
        self.lines = []  # (seconds after start, text)
        self.stderr = []
        self.ended = None
        self.cond = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.lines), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr), daemon=True)]
        for r in self.readers:
            r.start()

    def _read(self, stream, into):
        for line in stream:
            with self.cond:
                into.append((time.monotonic() - self.started, line.rstrip("\n")))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def texts(self):
        with self.cond:
            return [text for _, text in self.lines]

    def wait_line(self, pattern, timeout, after=0):
        """The time and index of the first line from index `after` on that matches."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        with self.cond:
            while True:
                for i in range(after, len(self.lines)):
                    if regex.search(self.lines[i][1]):
                        return self.lines[i][0], i
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(r.is_alive() for r in self.readers[:1])):
                    return None, None
                self.cond.wait(min(left, 0.05))

    def wait_exit(self, timeout):
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        if self.ended is None:
            self.ended = time.monotonic() - self.started
        for r in self.readers:
            r.join(timeout=5)
        return status

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # Children that keep the pipes open (none should) must not hold us up.
        for r in self.readers:
            r.join(timeout=2)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream is not None:
                try:
                    stream.close()
                except OSError:
                    pass

    def report(self):
        def cut(text):
            return text if len(text) <= 300 else text[:300] + f"... ({len(text)} characters)"
        with self.cond:
            out = [f"  {t:7.3f} {cut(text)}" for t, text in self.lines]
            out += [f"  {t:7.3f} stderr: {cut(text)}" for t, text in self.stderr]
        return "\n".join(out)


class Lab:
    """The namespaces, files and processes of one case; all released by close()."""

    def __init__(self, case):
        tag = f"wo-{case}-{os.getpid()}"
        self.dev = tag + "-d"
        self.peer = tag + "-p"
        self.dir = tempfile.mkdtemp(prefix=tag + "-")
        self.processes = []
        self.namespaces = []
        for ns in (self.dev, self.peer):
            sh("ip", "netns", "add", ns)
            self.namespaces.append(ns)

    def close(self):
        for p in reversed(self.processes):
            p.stop()
            if os.environ.get("NETNS_TEST_VERBOSE"):
                print(f"{' '.join(p.proc.args)}:\n{p.report()}")
        for ns in self.namespaces:
            sh("ip", "netns", "del", ns, check_status=False)
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def ip(self, ns, *args):
        return sh("ip", "-n", ns, *args)

    def set(self, ns, key, value):
        """A sysctl of the namespace, written to /proc/sys (procps is not needed)."""
        path = "/proc/sys/" + key.replace(".", "/")
        sh("ip", "netns", "exec", ns, "sh", "-c", f'echo {value} > "$0"', path)

    def veth(self, name, peer_name=None, dad=False, retrans_ms=100, peer_up=True):
        """A veth with its peer in the peer namespace; without DAD its
        link-local address is usable at once."""
        peer_name = peer_name or name + "p"
        self.ip(self.dev, "link", "add", name, "type", "veth", "peer", "name", peer_name, "netns", self.peer)
        self.set(self.dev, f"net.ipv6.conf.{name}.accept_dad", 1 if dad else 0)
        self.set(self.dev, f"net.ipv6.neigh.{name}.retrans_time_ms", retrans_ms)
        # DAD starts after a random delay of up to this many seconds.
        self.set(self.dev, f"net.ipv6.conf.{name}.router_solicitation_delay", 0)
        if peer_up:
            self.ip(self.peer, "link", "set", peer_name, "up")
        return peer_name

    def up_ready(self, *links):
        """Sets links up and waits for their usable link-local addresses, so
        that a case about IPv4 starts with IPv6 already settled. Carrier
        reaches IPv6 through the kernel's link watch, up to a second late."""
        for link in links:
            self.ip(self.dev, "link", "set", link, "up")
        for link in links:
            if wait_until(lambda: any(a.startswith("fe80:") for a in self.addresses(link, 6)), 5) is None:
                raise Failure(f"{link}: no usable link-local address within 5 s")

    def start(self, args, ns=None, env=None, stdin=False):
        if ns is not None:
            args = ["ip", "netns", "exec", ns] + list(args)
        p = Process(args, env=env, stdin=stdin)
        self.processes.append(p)
        return p

    def wait_online(self, conf=None, extra_env=None):
        env = dict(os.environ)
        env.pop("JOURNAL_STREAM", None)
        env["NETD_INTERFACES_CONF"] = self.path("interfaces.conf")
        if conf is not None:
            with open(self.path("interfaces.conf"), "w") as f:
                f.write(conf)
        env.update(extra_env or {})
        return self.start([WAIT_ONLINE, "-d"], ns=self.dev, env=env)

    def addresses(self, ifname, family):
        """The kernel's usable addresses of a link, as "address/prefix"."""
        data = json.loads(self.ip(self.dev, "-j", f"-{family}", "addr", "show", "dev", ifname) or "[]")
        out = set()
        for link in data:
            for a in link.get("addr_info", []):
                if a.get("tentative") or a.get("dadfailed"):
                    continue
                out.add(f"{a['local']}/{a['prefixlen']}")
        return out

    def has_tentative(self, ifname):
        data = json.loads(self.ip(self.dev, "-j", "-6", "addr", "show", "dev", ifname) or "[]")
        return any(a.get("tentative") for link in data for a in link.get("addr_info", []))


def expect_exit(run, status, timeout, what):
    got = run.wait_exit(timeout)
    check(got is not None, f"{what}: still running after {timeout} s", run)
    check(got == status, f"{what}: exit status {got}, expected {status}", run)
    check(not run.stderr, f"{what}: standard error is not clean (sanitizer report?)", run)


def expect_online(run, timeout, what):
    expect_exit(run, 0, timeout, what)
    lines = run.texts()
    check("Network is online" in lines, f"{what}: never online", run)
    check(not any("Timed out waiting for online" in l for l in lines), f"{what}: timed out", run)


def expect_order(run, *patterns):
    """Each pattern matches a line after the one before it matched."""
    after = 0
    for pattern in patterns:
        _, i = run.wait_line(pattern, 0, after)
        check(i is not None, f"no line matching {pattern!r} in the expected order", run)
        after = i + 1


def wait_until(predicate, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return time.monotonic()
        time.sleep(step)
    return None


# --- the cases ---------------------------------------------------------------

def case_link_local_dad(lab):
    """Default configuration: online once the link-local address has passed
    DAD (1 s here), not while it is tentative."""
    lab.veth("vethd", dad=True, retrans_ms=1000)
    lab.ip(lab.dev, "link", "set", "vethd", "up")
    start = time.monotonic()
    run = lab.wait_online()
    check(lab.has_tentative("vethd"), "the link-local address was not tentative at the start")
    expect_online(run, 8, "link-local after DAD")
    elapsed = time.monotonic() - start
    check(elapsed >= 0.8, f"online after {elapsed:.2f} s, before DAD could have passed", run)
    check(elapsed < 4, f"online only after {elapsed:.2f} s", run)
    check(not lab.has_tentative("vethd"), "online while the address is still tentative", run)
    expect_order(run, r"^\[vethd\] IPv6 no LL$", r"^Network is not yet online$",
                 r"^\[vethd\] is now online \(IPv6 went online\)$", r"^Network is online$")


def case_link_local_optimistic(lab):
    """Optimistic DAD: the kernel uses the link-local address while DAD runs
    (3 s here), and so is the link ready; online with the address still tentative."""
    if not os.path.exists("/proc/sys/net/ipv6/conf/all/optimistic_dad"):
        return skip("the kernel has no optimistic DAD (CONFIG_IPV6_OPTIMISTIC_DAD)")
    lab.veth("vethd", dad=True, retrans_ms=3000)
    lab.set(lab.dev, "net.ipv6.conf.vethd.optimistic_dad", 1)
    lab.set(lab.dev, "net.ipv6.conf.vethd.use_optimistic", 1)
    lab.ip(lab.dev, "link", "set", "vethd", "up")
    run = lab.wait_online()
    expect_online(run, 8, "optimistic link-local")
    check(lab.has_tentative("vethd"), "online only once DAD had passed", run)


def case_dhcp(lab):
    """ipv4 = dhcp: dnsmasq in the peer namespace, dhclient here; online
    promptly once the lease is installed."""
    if not shutil.which("dnsmasq") or not shutil.which("dhclient"):
        return skip("dnsmasq (dnsmasq-base) and dhclient (isc-dhcp-client) are needed")
    peer = lab.veth("vethd")
    lab.ip(lab.peer, "addr", "add", "198.51.100.1/24", "dev", peer)
    lab.up_ready("vethd")
    lab.start(["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0", "--user=root",
               f"--interface={peer}", "--bind-interfaces", "--no-ping", "--dhcp-authoritative",
               "--dhcp-range=198.51.100.50,198.51.100.99,255.255.255.0,10m",
               f"--dhcp-leasefile={lab.path('leases')}", f"--pid-file={lab.path('dnsmasq.pid')}",
               "--log-facility=-"], ns=lab.peer)

    run = lab.wait_online("[*]\nipv4=dhcp\n")
    t, _ = run.wait_line(r"^Network is not yet online$", 5)
    check(t is not None, "no first verdict", run)
    check(run.wait_line(r"^\[vethd\] IPv4 no DHCP$", 0)[0] is not None, "no lease yet, but not said", run)

    # The client's hook scripts write resolv.conf and may set the host name:
    # private mount and UTS namespaces keep that off the machine.
    resolv = lab.path("resolv.conf")
    open(resolv, "w").close()
    script = (f"mount --bind {resolv} /etc/resolv.conf && exec dhclient -4 -d -lf {lab.path('dhclient.leases')} "
              f"-pf {lab.path('dhclient.pid')} vethd")
    lab.start(["unshare", "--mount", "--uts", "sh", "-c", script], ns=lab.dev)

    lease_seen = wait_until(lambda: any(a.startswith("198.51.100.") for a in lab.addresses("vethd", 4)), 20)
    check(lease_seen is not None, "no lease within 20 s", run)
    expect_online(run, 5, "DHCP")
    exited = run.started + run.ended
    check(exited - lease_seen < 1.0, f"exit {exited - lease_seen:.2f} s after the lease", run)
    expect_order(run, r"^Network is not yet online$", r"^\[vethd\] IPv4 online$",
                 r"^\[vethd\] is now online \(IPv4 went online\)$", r"^Network is online$")


def case_slaac(lab):
    """ipv6 = stateless: radvd advertises 2001:db8:1::/64; online only once the
    SLAAC address has passed DAD."""
    if not shutil.which("radvd"):
        return skip("radvd is needed")
    peer = lab.veth("vethd", dad=True, retrans_ms=100)
    lab.set(lab.peer, "net.ipv6.conf.all.forwarding", 1)
    with open(lab.path("radvd.conf"), "w") as f:
        f.write(f"interface {peer} {{ AdvSendAdvert on; MinRtrAdvInterval 3; MaxRtrAdvInterval 4;\n"
                "  prefix 2001:db8:1::/64 { AdvOnLink on; AdvAutonomous on; }; };\n")
    radvd = lab.start(["radvd", "--nodaemon", "-C", lab.path("radvd.conf"), "-p", lab.path("radvd.pid"),
                       "-m", "stderr"], ns=lab.peer)
    check(wait_until(lambda: os.path.exists(lab.path("radvd.pid")), 5) is not None, "radvd did not start",
          radvd)
    lab.ip(lab.dev, "link", "set", "vethd", "up")

    run = lab.wait_online("[vethd]\nipv6=stateless\n")
    expect_online(run, 10, "SLAAC")
    slaac = [a for a in lab.addresses("vethd", 6) if a.startswith("2001:db8:1:")]
    check(slaac, "online without a usable SLAAC address", run)
    expect_order(run, r"^\[vethd\] IPv6 no (LL|stateless)$", r"^Network is not yet online$",
                 r"^\[vethd\] is now online \(IPv6 went online\)$", r"^Network is online$")
    check("[vethd] IPv6 no stateless" in run.texts(), "the link-local address alone was never judged", run)


STATIC_ROWS = [
    # (name, configuration, address present at the start, address added later, family)
    ("IPv4", "[vethd]\nipv4-addresses=198.51.100.10/24;198.51.100.11/24\n",
     "198.51.100.10/24", "198.51.100.11/24", 4),
    # Written as no kernel writes it: compared in the kernel's text form.
    ("IPv6", "[vethd]\nipv6=static\nipv6-addresses=2001:DB8:2::0001/64; 2001:db8:2:0::2\n",
     "2001:db8:2::1/64", "2001:db8:2::2/64", 6),
]


def case_static(lab):
    """Static addresses: not online with one of the two, online with both."""
    lab.veth("vethd")
    lab.up_ready("vethd")
    for name, conf, first, second, family in STATIC_ROWS:
        lab.ip(lab.dev, "addr", "flush", "dev", "vethd", "scope", "global")
        lab.ip(lab.dev, "addr", "add", first, "dev", "vethd")
        run = lab.wait_online(conf)
        t, _ = run.wait_line(rf"^\[vethd\] IPv{family} no static$", 5)
        check(t is not None, f"{name}: one address of two was not found wanting", run)
        time.sleep(1)
        check(run.running(), f"{name}: went on with one address of two", run)
        added = time.monotonic()
        lab.ip(lab.dev, "addr", "add", second, "dev", "vethd")
        expect_online(run, 5, name)
        check(run.started + run.ended - added < 1.0, f"{name}: slow after the second address", run)
        expect_order(run, rf"^\[vethd\] IPv{family} no static$", r"^Network is not yet online$",
                     rf"^\[vethd\] is now online \(IPv{family} went online\)$", r"^Network is online$")


def case_ignored_links(lab):
    """A bridge member, a link without carrier and a link the configuration
    ignores next to a ready link; and one without IPv6 in the kernel."""
    lab.veth("ready")
    lab.veth("nocarrier", peer_up=False)
    lab.veth("member")
    lab.veth("ignored")
    lab.veth("noipv6")
    lab.set(lab.dev, "net.ipv6.conf.noipv6.disable_ipv6", 1)
    lab.ip(lab.dev, "link", "add", "br0", "type", "bridge")
    lab.set(lab.dev, "net.ipv6.conf.br0.accept_dad", 0)
    lab.ip(lab.dev, "link", "set", "member", "master", "br0")
    for link in ("ready", "nocarrier", "member", "ignored", "noipv6", "br0"):
        lab.ip(lab.dev, "link", "set", link, "up")
    # The ignored link could never be ready: it is not even looked at.
    run = lab.wait_online("[ignored]\nignore=true\nipv4-addresses=198.51.100.30/24\n")
    expect_online(run, 5, "ignored links")
    lines = run.texts()
    check("[member] Device is a part of a brigde, skip it" in lines, "the bridge member was tracked", run)
    check(not any(l.startswith("[member] IPv") for l in lines), "the bridge member was checked", run)
    check("[nocarrier] Device lower state down, ignoring" in lines, "the link without carrier counted", run)
    check(not any(l.startswith("[ignored]") for l in lines), "the ignored link was reported", run)
    check("[noipv6] IPv6 disabled" in lines, "IPv6 off in the kernel was not IPv6 disabled", run)
    # The bridge itself is tracked like any link (it may still lack carrier).
    check(any(l.startswith("[br0] IPv6") for l in lines), "the bridge itself was not tracked", run)


def case_link_deleted(lab):
    """A tracked link deleted while the tool waits for it."""
    lab.veth("ready")
    lab.veth("doomed")
    lab.up_ready("ready", "doomed")
    run = lab.wait_online("[doomed]\nipv4-addresses=198.51.100.20/24\n")
    t, i = run.wait_line(r"^\[doomed\] IPv4 no static$", 5)
    check(t is not None, "the doomed link was not waited for", run)
    check(run.wait_line(r"^Network is not yet online$", 2, i)[0] is not None, "no first verdict", run)
    time.sleep(0.5)
    check(run.running(), "online without the doomed link's address", run)
    deleted = time.monotonic()
    lab.ip(lab.dev, "link", "del", "doomed")
    # Exit status 0 and a clean standard error: nothing leaked, nothing freed twice.
    expect_online(run, 5, "link deleted")
    check(run.started + run.ended - deleted < 1.0, "slow after the deletion", run)


BAD_CONFIGS = [
    # (configuration, words the message must hold)
    ("[vethd]\nipv4-addresses=198.51.100.10/24;198.51.100.300\n", ["[vethd]", "ipv4-addresses", "198.51.100.300"]),
    ("[*]\nipv6=static\nipv6-addresses=2001:db8::g\n", ["[*]", "ipv6-addresses", "2001:db8::g"]),
    ("[eth*]\nipv4=dhcp4\n", ["[eth*]", "ipv4", "dhcp4"]),
]


def case_bad_config(lab):
    """A configuration file with a bad value: exit 1, the value named."""
    lab.veth("vethd")
    lab.ip(lab.dev, "link", "set", "vethd", "up")
    for conf, words in BAD_CONFIGS:
        run = lab.wait_online(conf)
        expect_exit(run, 1, 5, conf)
        lines = run.texts()
        failed = [i for i, l in enumerate(lines) if re.fullmatch(r"net_init failed\. Error code \(-\d+\)", l)]
        check(failed, f"{conf!r}: no net_init failure", run)
        named = [l for l in lines[:failed[0]] if lab.path("interfaces.conf") in l and all(w in l for w in words)]
        check(len(named) == 1, f"{conf!r}: no one line names the file, group, key and value", run)
        check(run.ended < 2, f"{conf!r}: slow to fail", run)


def burst_commands():
    """Thousands of address changes; the final state keeps some of them."""
    cmds = []
    for rnd in range(6):
        for i in range(1, 255):
            cmds.append(f"addr add 203.0.113.{i}/32 dev vethd")
        if rnd == 3:
            # What wait-online waits for, somewhere in the middle of the burst.
            cmds.append("addr add 198.51.100.10/24 dev vethd")
        for i in range(1, 255):
            if rnd == 5 and i % 3 == 0:
                continue
            cmds.append(f"addr del 203.0.113.{i}/32 dev vethd")
    for i in range(1, 1201):
        cmds.append(f"addr add 2001:db8:5::{i:x}/64 dev vethd nodad")
    for i in range(1, 1201, 2):
        cmds.append(f"addr del 2001:db8:5::{i:x}/64 dev vethd")
    return cmds


def case_overrun(lab):
    """A burst into a tiny receive buffer: the mirror ends exact, every change
    is notified, and the verdict is right."""
    lab.veth("vethd")
    lab.up_ready("vethd")
    env = dict(os.environ, NETD_RCVBUF="4096")
    probe = lab.start([PROBE], ns=lab.dev, env=env, stdin=True)
    check(probe.wait_line(r"^ready$", 5)[0] is not None, "the probe did not start", probe)
    run = lab.wait_online("[vethd]\nipv4-addresses=198.51.100.10/24\n", {"NETD_RCVBUF": "4096"})
    check(run.wait_line(r"^Network is not yet online$", 5)[0] is not None, "no first verdict", run)

    cmds = burst_commands()
    with open(lab.path("burst"), "w") as f:
        f.write("\n".join(cmds) + "\n")
    sh("ip", "-n", lab.dev, "-batch", lab.path("burst"))

    expect_online(run, 10, "after the burst")
    check(any(l.startswith("netd: netlink receive buffer overrun") for l in run.texts()),
          "wait-online's socket never overran: the case proves nothing", run)

    # Let the probe catch up, then compare what it reports with the kernel.
    want = {4: lab.addresses("vethd", 4), 6: lab.addresses("vethd", 6)}
    # 84 of 203.0.113.0/24 and 198.51.100.10; 600 of 2001:db8:5::/64 and the link-local address.
    check(len(want[4]) == 85 and len(want[6]) == 601, f"unexpected kernel state {len(want[4])}/{len(want[6])}")
    state = None
    for _ in range(50):
        time.sleep(0.2)
        state = json.loads(dump(probe))
        dev = [d for d in state["devices"] if d["name"] == "vethd"]
        if dev and all({f"{a['address']}/{a['prefix']}" for a in dev[0][k]} == want[f]
                       for k, f in (("ipv4", 4), ("ipv6", 6), ("notified_ipv4", 4), ("notified_ipv6", 6))):
            break
    else:
        got = {k: len(dev[0][k]) for k in ("ipv4", "ipv6", "notified_ipv4", "notified_ipv6")} if dev else None
        raise Failure(f"the probe's view never matched the kernel's: {got}, want 85/601\n" + probe.report())
    check(state["overruns"] >= 1, "the probe's socket never overran", probe)


FORGE = r"""
import socket, struct, sys
port, ifname, address = int(sys.argv[1]), sys.argv[2], socket.inet_aton(sys.argv[3])
index = socket.if_nametoindex(ifname)
attr = struct.pack("=HH", 8, 1) + address + struct.pack("=HH", 8, 2) + address
ifa = struct.pack("=BBBBI", socket.AF_INET, 32, 0x80, 0, index)
header = struct.pack("=IHHII", 16 + len(ifa) + len(attr), 20, 0, 0, 0)  # RTM_NEWADDR
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
s.sendto(header + ifa + attr, (port, 0))
"""


def forge_new_address(lab, port, ifname, address):
    """Sends an RTM_NEWADDR to the netlink port of a process, as a process."""
    sh("ip", "netns", "exec", lab.dev, sys.executable, "-c", FORGE, str(port), ifname, address)


def dump(probe):
    n = len(probe.texts())
    probe.proc.stdin.write("dump\n")
    probe.proc.stdin.flush()
    _, i = probe.wait_line(r"^\{", 5, n)
    check(i is not None, "the probe did not dump", probe)
    return probe.texts()[i]


def case_notifications(lab):
    """Each change is notified once, to the right subscription, from the loop."""
    peer = lab.veth("vethd", dad=True, retrans_ms=100)
    lab.up_ready("vethd")
    probe = lab.start([PROBE], ns=lab.dev, stdin=True)
    check(probe.wait_line(r"^ready$", 5)[0] is not None, "the probe did not start", probe)

    def events_after(action, settle=0.5):
        n = len(probe.texts())
        action()
        time.sleep(settle)
        return [l for l in probe.texts()[n:] if l.startswith("event ")]

    rows = [
        ("IPv4 address added", lambda: lab.ip(lab.dev, "addr", "add", "198.51.100.2/24", "dev", "vethd"),
         ["event ipv4 vethd"]),
        ("same address with a lifetime", lambda: lab.ip(lab.dev, "addr", "change", "198.51.100.2/24", "dev",
                                                          "vethd", "valid_lft", "600", "preferred_lft", "600"),
         ["event ipv4 vethd"]),
        # Tentative first, usable after DAD: one notification, not two.
        ("IPv6 address through DAD", lambda: lab.ip(lab.dev, "addr", "add", "2001:db8:7::2/64", "dev", "vethd"),
         ["event ipv6 vethd"]),
        ("IPv4 address removed", lambda: lab.ip(lab.dev, "addr", "del", "198.51.100.2/24", "dev", "vethd"),
         ["event ipv4 vethd"]),
        # Carrier changes reach rtnetlink through the kernel's link watch,
        # which may hold them back for up to a second.
        ("carrier lost", lambda: lab.ip(lab.peer, "link", "set", peer, "down"), ["event device vethd"], 1.5),
        ("nothing changed", lambda: lab.ip(lab.dev, "link", "set", "vethd", "mtu", "1400"), []),
        ("new link, down", lambda: (lab.ip(lab.dev, "link", "add", "extra", "type", "veth", "peer", "name",
                                           "extrap", "netns", lab.peer),
                                    lab.set(lab.dev, "net.ipv6.conf.extra.disable_ipv6", 1)), []),
        ("new link up", lambda: lab.ip(lab.dev, "link", "set", "extra", "up"), ["event active"]),
    ]
    for name, action, expected, *settle in rows:
        got = events_after(action, *settle)
        check(got == expected, f"{name}: notifications {got}, expected {expected}", probe)

    # A message that claims to be the kernel's but comes from a process.
    got = events_after(lambda: forge_new_address(lab, probe.proc.pid, "vethd", "203.0.113.99"))
    check(got == [], f"forged message: notifications {got}", probe)
    check("203.0.113.99" not in dump(probe), "forged message: the address was taken", probe)

    # Deleted: the link goes down, loses its addresses and goes away, in
    # messages that may come in one read or several. The active set changes
    # once; the probe cancels the link's subscriptions in that handler, so
    # nothing may reach them after it, even if it was already queued.
    got = events_after(lambda: lab.ip(lab.dev, "link", "del", "vethd"))
    check(got.count("event active") == 1, f"link deleted: notifications {got}", probe)
    before = got[:got.index("event active")]
    check("event device vethd" in before, f"link deleted: no device notification in {got}", probe)
    check(set(before) <= {"event device vethd", "event ipv4 vethd", "event ipv6 vethd"},
          f"link deleted: notifications {got}", probe)
    check(got[got.index("event active") + 1:] == [], f"link deleted: notified after cancelling: {got}", probe)


CASES = {
    "link_local_dad": case_link_local_dad,
    "link_local_optimistic": case_link_local_optimistic,
    "dhcp": case_dhcp,
    "slaac": case_slaac,
    "static": case_static,
    "ignored_links": case_ignored_links,
    "link_deleted": case_link_deleted,
    "bad_config": case_bad_config,
    "overrun": case_overrun,
    "notifications": case_notifications,
}


class Skip(Exception):
    pass


def skip(reason):
    raise Skip(reason)


def main():
    global WAIT_ONLINE, PROBE
    parser = argparse.ArgumentParser()
    parser.add_argument("--wait-online", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    WAIT_ONLINE, PROBE = os.path.abspath(args.wait_online), os.path.abspath(args.probe)

    if os.geteuid() != 0:
        print(f"SKIP {args.case}: network namespace tests need root")
        return SKIPPED
    if not shutil.which("ip"):
        print(f"SKIP {args.case}: the ip command (iproute2) is needed")
        return SKIPPED

    lab = Lab(args.case)
    try:
        CASES[args.case](lab)
    except Skip as e:
        print(f"SKIP {args.case}: {e}")
        return SKIPPED
    except Failure as e:
        print(f"FAIL {args.case}: {e}")
        return 1
    finally:
        lab.close()
    print(f"PASS {args.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
