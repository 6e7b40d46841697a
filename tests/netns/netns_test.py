#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""wait-online against real kernel interfaces, in network namespaces made here.

    netns_test.py --wait-online PATH --probe PATH CASE
    netns_test.py --list          (the cases, one a line)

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
import select
import shutil
import signal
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

    def wait_online(self, conf=None, extra_env=None, wrap=(), conf_name="interfaces.conf"):
        """wrap: a command that runs wait-online as its arguments ("$@")."""
        env = dict(os.environ)
        env.pop("JOURNAL_STREAM", None)
        env["NETD_INTERFACES_CONF"] = self.path(conf_name)
        if conf is not None:
            with open(self.path(conf_name), "w") as f:
                f.write(conf)
        env.update(extra_env or {})
        return self.start(list(wrap) + [WAIT_ONLINE, "-d"], ns=self.dev, env=env)

    def ifindex(self, ifname):
        return json.loads(self.ip(self.dev, "-j", "link", "show", "dev", ifname))[0]["ifindex"]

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


NETWORKD = "/lib/systemd/systemd-networkd"
NETWORKD_START = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "networkd",
                              "start.sh")


def start_networkd(lab, network):
    """systemd-networkd managing the device namespace's links, as bench/ runs
    it: in a private mount namespace, without udev or a system bus."""
    if not os.access(NETWORKD, os.X_OK):
        skip("systemd-networkd is needed (systemd)")
    path = lab.path("50-vethd.network")
    with open(path, "w") as f:
        f.write(network)
    lab.start(["unshare", "-m", "--propagation", "private", NETWORKD_START, path], ns=lab.dev)


def start_dhclient6(lab, link):
    """dhclient -6, whose script adds the lease as a /128 with a lifetime."""
    resolv = lab.path("resolv.conf")
    open(resolv, "w").close()
    script = (f"mount --bind {resolv} /etc/resolv.conf && exec dhclient -6 -d -lf {lab.path('dhclient6.leases')} "
              f"-pf {lab.path('dhclient6.pid')} {link}")
    lab.start(["unshare", "--mount", "--uts", "sh", "-c", script], ns=lab.dev)


def start_dnsmasq6(lab, peer, stateful, name):
    """Router advertisements of 2001:db8:5::/64 with the A flag; with
    stateful, also the managed flag and DHCPv6 leases from the same prefix."""
    mode = "2001:db8:5::100,2001:db8:5::1ff,slaac,64,10m" if stateful else "2001:db8:5::,ra-only,64,10m"
    return lab.start(["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0", "--user=root",
                      f"--interface={peer}", "--bind-interfaces", "--enable-ra", f"--ra-param={peer},2",
                      f"--dhcp-range={mode}", f"--dhcp-leasefile={lab.path(name + '.leases')}",
                      f"--pid-file={lab.path(name + '.pid')}", "--log-facility=-"], ns=lab.peer)


def slaac_addresses(lab, link):
    return [a for a in lab.addresses(link, 6) if a.startswith("2001:db8:5:") and a.endswith("/64")]


def lease_addresses(lab, link):
    return [a for a in lab.addresses(link, 6) if re.fullmatch(r"2001:db8:5::1[0-9a-f]{2}/128", a)]


def case_networkd_slaac(lab):
    """systemd-networkd does SLAAC in user space (accept_ra 0; it adds the
    address itself, with no IFA_PROTO): its address meets ipv6=stateless, and
    does not meet ipv6=stateful, which waits for a lease that never comes."""
    if not shutil.which("dnsmasq"):
        return skip("dnsmasq (dnsmasq-base) is needed")
    peer = lab.veth("vethd")
    lab.ip(lab.peer, "addr", "add", "2001:db8:5::1/64", "dev", peer, "nodad")
    start_dnsmasq6(lab, peer, stateful=False, name="ra")
    start_networkd(lab, "[Match]\nName=vethd\n[Network]\nDHCP=no\nLLDP=no\nLinkLocalAddressing=ipv6\n"
                        "IPv6AcceptRA=yes\n[IPv6AcceptRA]\nDHCPv6Client=no\n")
    stateless = lab.wait_online("[vethd]\nipv6=stateless\n", conf_name="stateless.conf")
    stateful = lab.wait_online("[vethd]\nipv6=stateful\n", conf_name="stateful.conf")
    slaac_seen = wait_until(lambda: slaac_addresses(lab, "vethd"), 10)
    check(slaac_seen is not None, "no SLAAC address from systemd-networkd within 10 s", stateless)
    accept_ra = sh("ip", "netns", "exec", lab.dev, "cat", "/proc/sys/net/ipv6/conf/vethd/accept_ra").strip()
    check(accept_ra == "0", f"accept_ra is {accept_ra}: the kernel, not networkd, may have made the address")
    expect_online(stateless, 5, "stateless with networkd's SLAAC")
    exited = stateless.started + stateless.ended
    check(exited - slaac_seen < 1.0, f"stateless: exit {exited - slaac_seen:.2f} s after the SLAAC address",
          stateless)
    expect_exit(stateful, 0, 13, "stateful with networkd's SLAAC only")
    lines = stateful.texts()
    check(any("Timed out waiting for online" in l for l in lines) and "[vethd] IPv6 no stateful" in lines,
          "stateful: a SLAAC address was taken for a DHCPv6 lease", stateful)


DHCPV6_CLIENTS = {
    # name: (start the client, the kernel's SLAAC or networkd's)
    "dhclient": lambda lab: start_dhclient6(lab, "vethd"),
    "networkd": lambda lab: None,  # already running: it asks once the RA sets the managed flag
}


def dhcpv6_case(client):
    def case(lab):
        """ipv6=stateful: a SLAAC address alone is not enough; online soon
        after the DHCPv6 lease, a /128 that the client adds with a lifetime."""
        if not shutil.which("dnsmasq") or not shutil.which("dhclient"):
            return skip("dnsmasq (dnsmasq-base) and dhclient (isc-dhcp-client) are needed")
        peer = lab.veth("vethd")
        lab.ip(lab.peer, "addr", "add", "2001:db8:5::1/64", "dev", peer, "nodad")
        ra = start_dnsmasq6(lab, peer, stateful=False, name="ra")
        if client == "networkd":
            start_networkd(lab, "[Match]\nName=vethd\n[Network]\nDHCP=ipv6\nLLDP=no\nLinkLocalAddressing=ipv6\n"
                                "IPv6AcceptRA=yes\n")
        else:
            lab.up_ready("vethd")
        # First SLAAC alone (the kernel's, or networkd's): not online.
        check(wait_until(lambda: slaac_addresses(lab, "vethd"), 10) is not None, "no SLAAC address within 10 s")
        run = lab.wait_online("[vethd]\nipv6=stateful\n")
        t, _ = run.wait_line(r"^\[vethd\] IPv6 no stateful$", 5)
        check(t is not None, "the SLAAC address was not judged", run)
        time.sleep(0.3)
        check(run.running() and "Network is online" not in run.texts(), "online on SLAAC alone", run)
        # Then the managed flag and a DHCPv6 server.
        ra.stop()
        start_dnsmasq6(lab, peer, stateful=True, name="dhcp")
        DHCPV6_CLIENTS[client](lab)
        lease_seen = wait_until(lambda: lease_addresses(lab, "vethd"), 9)
        check(lease_seen is not None, f"no DHCPv6 lease from {client} within 9 s", run)
        expect_online(run, 5, f"stateful with {client}")
        exited = run.started + run.ended
        check(exited - lease_seen < 1.0, f"exit {exited - lease_seen:.2f} s after the lease", run)
        expect_order(run, r"^\[vethd\] IPv6 no stateful$", r"^\[vethd\] is now online \(IPv6 went online\)$",
                     r"^Network is online$")
    return case


def connman_service(lab, link):
    """connman's name for the service on a wired link: its hardware address."""
    mac = json.loads(lab.ip(lab.dev, "-j", "link", "show", "dev", link))[0]["address"]
    return "ethernet_" + mac.replace(":", "") + "_cable"


def connman_save(storage, service, method, last=None):
    """A service's record as connman saves it: written beside, renamed in."""
    folder = os.path.join(storage, service)
    os.makedirs(folder, exist_ok=True)
    text = f"[{service}]\nName=Wired\nAutoConnect=true\nIPv4.method={method}\n"
    if last:
        text += f"IPv4.DHCP.LastAddress={last}\n"
    with open(os.path.join(folder, "settings.TMP123"), "w") as f:
        f.write(text + "IPv6.method=auto\nIPv6.privacy=disabled\n")
    os.rename(os.path.join(folder, "settings.TMP123"), os.path.join(folder, "settings"))


def case_connman_lease(lab):
    """connman installs its lease permanent, with brd, as an address added by
    hand: its record of the link's service makes it the lease. vethd's record
    is there at the start; vethl's is saved after the address, as connman
    saves it, and names an earlier lease until then; vethh's address is added
    by hand, under a manual record of its own and another link's stale lease
    of that address, and stays static."""
    storage = lab.path("connman")
    os.makedirs(storage)
    links = {"vethd": "198.51.100.15", "vethl": "198.51.100.16", "vethh": "198.51.100.17"}
    for link in links:
        lab.veth(link)
    lab.up_ready(*links)
    for link, address in links.items():
        lab.ip(lab.dev, "addr", "add", f"{address}/24", "brd", "198.51.100.255", "dev", link)
    connman_save(storage, connman_service(lab, "vethd"), "dhcp", links["vethd"])
    connman_save(storage, connman_service(lab, "vethl"), "dhcp", "198.51.100.99")
    connman_save(storage, connman_service(lab, "vethh"), "manual")
    connman_save(storage, "ethernet_020000000001_cable", "dhcp", links["vethh"])

    run = lab.wait_online("[veth*]\nipv4=dhcp\n", extra_env={"NETD_CONNMAN_STORAGE": storage})
    for line in (r"^\[vethd\] IPv4 online$", r"^\[vethl\] IPv4 no DHCP$", r"^\[vethh\] IPv4 no DHCP$"):
        check(run.wait_line(line, 5)[0] is not None, f"no line {line!r}", run)
    time.sleep(0.3)
    check(run.running(), "went on with vethl and vethh static", run)
    saved = time.monotonic()
    connman_save(storage, connman_service(lab, "vethl"), "dhcp", links["vethl"])
    t, _ = run.wait_line(r"^\[vethl\] is now online \(IPv4 went online\)$", 3)
    check(t is not None, "vethl's record, saved after its address, did not make it the lease", run)
    check(run.started + t - saved < 1.0, f"vethl online {run.started + t - saved:.2f} s after its record", run)
    time.sleep(0.3)
    check(run.running() and "Network is online" not in run.texts(), "online with vethh's static address", run)
    run.proc.send_signal(signal.SIGTERM)
    expect_exit(run, 0, 5, "SIGTERM")
    check(not any(l.startswith("[vethh] IPv4 online") for l in run.texts()), "vethh's address was a lease", run)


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

    # A FIFO in place of the file: opening it for reading would wait for a
    # writer, before the 10 s are even armed.
    fifo = lab.path("fifo.conf")
    os.mkfifo(fifo)
    run = lab.wait_online(extra_env={"NETD_INTERFACES_CONF": fifo})
    expect_exit(run, 1, 5, "a FIFO as the configuration")
    check(f"netd: Invalid configuration in {fifo}: not a regular file" in run.texts(),
          "a FIFO as the configuration: not refused as such", run)
    check(run.ended < 2, "a FIFO as the configuration: slow to fail", run)


def case_stdout_closed(lab):
    """Started with standard output closed: it is /dev/null, never the netlink
    socket (log lines would go to the kernel); SIGTERM still ends the wait."""
    lab.veth("vethd", peer_up=False)
    lab.ip(lab.dev, "link", "set", "vethd", "up")
    env = dict(os.environ, NETD_INTERFACES_CONF=lab.path("interfaces.conf"))
    env.pop("JOURNAL_STREAM", None)
    # Closed by the shell that ip starts: ip's own netlink socket, not
    # close-on-exec, would otherwise take the free fd 1 before the exec.
    proc = subprocess.Popen(["ip", "netns", "exec", lab.dev, "sh", "-c", 'exec "$0" -d >&-', WAIT_ONLINE],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        fd_dir = f"/proc/{proc.pid}/fd"

        def links():
            try:
                return {int(fd): os.readlink(f"{fd_dir}/{fd}") for fd in os.listdir(fd_dir)}
            except OSError:
                return {}

        def catches_sigterm():
            try:
                with open(f"/proc/{proc.pid}/status") as f:
                    caught = next(l for l in f if l.startswith("SigCgt:")).split()[1]
                return int(caught, 16) & (1 << (signal.SIGTERM - 1))
            except (OSError, StopIteration):
                return 0

        # ip and the shell exec in place; the netlink socket shows once net_init
        # ran, and SIGTERM is caught once the main loop's sources are there.
        check(wait_until(lambda: any(t.startswith("socket:") for fd, t in links().items() if fd > 2), 5),
              f"no netlink socket seen: {links()}")
        check(wait_until(catches_sigterm, 5), "SIGTERM never caught")
        fds = links()
        check(fds.get(1) == "/dev/null", f"fd 1 is {fds.get(1)!r}, not /dev/null: {fds}")
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=5)
        _, err = proc.communicate()
        check(status == 0, f"exit status {status} after SIGTERM")
        check(not err, f"standard error is not clean: {err!r}")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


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
    # Both stopped through the burst, so that their sockets surely overrun:
    # a reader that keeps up with it would prove nothing.
    for p in (run, probe):
        os.kill(p.proc.pid, signal.SIGSTOP)
    try:
        sh("ip", "-n", lab.dev, "-batch", lab.path("burst"))
    finally:
        for p in (run, probe):
            os.kill(p.proc.pid, signal.SIGCONT)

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

    def events_after(action, expected=(), settle=0.5):
        """The notifications that follow an action: waited for until the
        expected ones are in (DAD and the link watch run late on a busy
        machine), then for a short while more, so an extra one still shows."""
        n = len(probe.texts())
        action()

        def events():
            return [l for l in probe.texts()[n:] if l.startswith("event ")]
        deadline = time.monotonic() + max(settle, 5 if expected else 0)
        while expected and len(events()) < len(expected) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.2 if expected else settle)
        return events()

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
        got = events_after(action, expected, *settle)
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


def case_bridge_port_left(lab):
    """A tracked link that joins a bridge stays waited for; a port taken out
    of its bridge during the wait is waited for from then on."""
    lab.veth("ready")
    lab.veth("port")
    lab.veth("joiner")
    lab.ip(lab.dev, "link", "add", "br0", "type", "bridge")
    lab.set(lab.dev, "net.ipv6.conf.br0.accept_dad", 0)
    lab.ip(lab.dev, "link", "set", "port", "master", "br0")
    lab.up_ready("ready", "port", "joiner", "br0")
    run = lab.wait_online("[port]\nipv4-addresses=198.51.100.40/24\n"
                          "[joiner]\nipv4-addresses=198.51.100.41/24\n"
                          "[br0]\nipv4-addresses=198.51.100.42/24\n")
    check(run.wait_line(r"^\[port\] Device is a part of a brigde, skip it$", 5)[0] is not None,
          "the bridge port was not skipped", run)
    check(run.wait_line(r"^\[joiner\] IPv4 no static$", 5)[0] is not None, "the joiner was not waited for", run)

    # The joiner becomes a bridge port while tracked: it stays tracked, and
    # once the bridge is ready it alone holds the wait.
    lab.ip(lab.dev, "link", "set", "joiner", "master", "br0")
    lab.ip(lab.dev, "addr", "add", "198.51.100.42/24", "dev", "br0")
    time.sleep(1)
    check(run.running(), "online without the address of a tracked link that joined a bridge", run)

    # The port leaves the bridge: from now on it needs its own address.
    n = len(run.texts())
    lab.ip(lab.dev, "link", "set", "port", "nomaster")
    check(run.wait_line(r"^\[port\] IPv4 no static$", 3, n)[0] is not None,
          "the port that left its bridge was not waited for", run)
    lab.ip(lab.dev, "addr", "add", "198.51.100.41/24", "dev", "joiner")
    time.sleep(1)
    check(run.running(), "online without the address of the port that left its bridge", run)
    added = time.monotonic()
    lab.ip(lab.dev, "addr", "add", "198.51.100.40/24", "dev", "port")
    expect_online(run, 5, "port left its bridge")
    check(run.started + run.ended - added < 1.0, "slow after the port's address", run)
    # The joiner's own record saw its address come.
    expect_order(run, r"^\[joiner\] IPv4 online$", r"^\[port\] IPv4 online$", r"^Network is online$")


def case_index_reuse(lab):
    """A tracked link is deleted and a new one made with its index while the
    tool is stopped, so that it reads both in one pass; the second time with
    its receive buffer filled first, so that both changes are lost and only
    the dump after the overrun tells. The new link is tracked and the network
    comes online with it (only IPv6 changes on the new link: a record of the
    old link carried over to it would stay unready on IPv4)."""
    lab.set(lab.dev, "net.ipv6.conf.default.accept_dad", 0)
    rows = [("one pass", {}, 0), ("after an overrun", {"NETD_RCVBUF": "4096"}, 1200)]
    for row, (name, env, burst) in enumerate(rows):
        old, new, filler = f"old{row}", f"new{row}", f"fill{row}"
        lab.veth(old)
        lab.veth(filler)
        lab.up_ready(old, filler)
        index = lab.ifindex(old)
        run = lab.wait_online(f"[{old}]\nipv4-addresses=198.51.100.60/24\n", env)
        t, i = run.wait_line(rf"^\[{old}\] IPv4 no static$", 5)
        check(t is not None, f"{name}: the old link was not waited for", run)
        check(run.wait_line(r"^Network is not yet online$", 2, i)[0] is not None, f"{name}: no first verdict", run)
        os.kill(run.proc.pid, signal.SIGSTOP)
        try:
            if burst:
                with open(lab.path("burst"), "w") as f:
                    f.write("".join(f"addr add 2001:db8:6::{i:x}/64 dev {filler} nodad\n"
                                    for i in range(1, burst + 1)))
                sh("ip", "-n", lab.dev, "-batch", lab.path("burst"))
            lab.ip(lab.dev, "link", "del", old)
            lab.ip(lab.dev, "link", "add", new, "index", str(index), "type", "veth", "peer", "name", new + "p",
                   "netns", lab.peer)
            lab.ip(lab.peer, "link", "set", new + "p", "up")
            lab.ip(lab.dev, "link", "set", new, "up")
            check(lab.ifindex(new) == index, f"{name}: the new link did not get index {index}")
        finally:
            os.kill(run.proc.pid, signal.SIGCONT)
        expect_online(run, 5, name)
        check(any(l.startswith(f"[{new}] IPv6 online") for l in run.texts()), f"{name}: the new link was not judged",
              run)
        if burst:
            check(any(l.startswith("netd: netlink receive buffer overrun") for l in run.texts()),
                  f"{name}: the socket never overran: the row proves nothing", run)


def case_ipv6_toggled(lab):
    """The kernel's IPv6 switched on during the wait, while the new link-local
    address is still tentative: not online until it is usable. Switched off
    while the link-local address is tentative: online at once."""
    # Switched on: IPv4 becomes ready right after, so only IPv6 can hold.
    lab.veth("on", dad=True, retrans_ms=1500)
    lab.set(lab.dev, "net.ipv6.conf.on.disable_ipv6", 1)
    lab.ip(lab.dev, "link", "set", "on", "up")
    run = lab.wait_online("[on]\nipv4-addresses=198.51.100.70/24\n")
    check(run.wait_line(r"^\[on\] IPv6 disabled$", 5)[0] is not None, "IPv6 off was not IPv6 disabled", run)
    check(run.wait_line(r"^Network is not yet online$", 2)[0] is not None, "no first verdict", run)
    n = len(run.texts())
    lab.set(lab.dev, "net.ipv6.conf.on.disable_ipv6", 0)
    lab.ip(lab.dev, "addr", "add", "198.51.100.70/24", "dev", "on")
    check(run.wait_line(r"^\[on\] IPv6 no LL$", 2, n)[0] is not None, "IPv6 switched on was not noticed", run)
    expect_online(run, 8, "IPv6 switched on")
    check(not lab.has_tentative("on"), "online while the link-local address is still tentative", run)
    expect_order(run, r"^\[on\] IPv6 no LL$", r"^\[on\] is now online \(IPv6 went online\)$", r"^Network is online$")

    # Switched off while DAD runs (3 s): the tentative address goes away.
    lab.veth("off", dad=True, retrans_ms=3000)
    lab.ip(lab.dev, "link", "set", "off", "up")
    run = lab.wait_online("")
    check(run.wait_line(r"^\[off\] IPv6 no LL$", 5)[0] is not None, "the tentative address was usable", run)
    check(run.wait_line(r"^Network is not yet online$", 2)[0] is not None, "no first verdict", run)
    switched = time.monotonic()
    lab.set(lab.dev, "net.ipv6.conf.off.disable_ipv6", 1)
    expect_online(run, 5, "IPv6 switched off")
    check(run.started + run.ended - switched < 1.0, "slow after IPv6 was switched off", run)
    expect_order(run, r"^\[off\] IPv6 no LL$", r"^\[off\] IPv6 disabled$", r"^Network is online$")


UNMATCHED_ROWS = [
    # (configuration, the line it must give, or None)
    ("[wlan0]\nipv4=dhcp\n",
     "netd: wlp1s0 matches no group of {conf} and gets the defaults; no link matches [wlan0]"),
    ("[wlp1s0]\n", None),
    ("[wlan0]\nipv4=dhcp\n[*]\n", None),
]


def case_unmatched_link(lab):
    """A configuration whose only group names a device that is not there
    ([wlan0] where udev named the uplink wlp1s0): one line says so in the
    tool's own output (the service's line, not a debug one); none for a
    configuration that names it or ends with a catch-all."""
    lab.veth("wlp1s0")
    lab.up_ready("wlp1s0")
    for conf, line in UNMATCHED_ROWS:
        run = lab.wait_online(conf)
        expect_online(run, 5, conf)
        told = [l for l in run.texts() if l.startswith("netd: wlp1s0 matches no group")]
        want = [line.format(conf=lab.path("interfaces.conf"))] if line else []
        check(told == want, f"{conf!r}: told {told}, expected {want}", run)


RTNLGRP_IPV6_ROUTE = 11


def netlink_groups(lab, pid):
    """The multicast groups (1 to 32) that the route socket of a process in
    the device namespace has joined, from /proc/net/netlink."""
    table = sh("ip", "netns", "exec", lab.dev, "cat", "/proc/net/netlink").splitlines()[1:]
    for row in table:
        fields = row.split()
        if fields[1] == "0" and int(fields[2]) == pid:
            bits = int(fields[3], 16)
            return {n + 1 for n in range(32) if bits & (1 << n)}
    return None


def case_ipv6_off_address_less(lab):
    """A link with no IPv6 address at all (addrgenmode none, as NetworkManager
    sets it): switching IPv6 off sends no link or address message, only the
    deletion of its multicast route. Online within a second of the switch;
    the IPv6 route group joined only while such a link is waited for."""
    lab.veth("plain")
    lab.veth("bare")
    lab.ip(lab.dev, "link", "set", "bare", "addrgenmode", "none")
    lab.up_ready("plain")
    lab.ip(lab.dev, "link", "set", "bare", "up")
    check(wait_until(lambda: "LOWER_UP" in lab.ip(lab.dev, "link", "show", "bare"), 5) is not None,
          "bare: no carrier within 5 s")
    check(not lab.addresses("bare", 6), "bare has an IPv6 address: the case needs none")

    # A wait on an ordinary link does not join the route group.
    run = lab.wait_online("[plain]\nipv4-addresses=198.51.100.80/24\n[bare]\nignore=true\n",
                          conf_name="plain.conf")
    check(run.wait_line(r"^\[plain\] IPv4 no static$", 5)[0] is not None, "plain was not waited for", run)
    groups = netlink_groups(lab, run.proc.pid)
    check(groups is not None and RTNLGRP_IPV6_ROUTE not in groups,
          f"route group joined for an ordinary link: groups {groups}", run)
    run.proc.send_signal(signal.SIGTERM)
    expect_exit(run, 0, 5, "plain")

    run = lab.wait_online("[plain]\nignore=true\n")
    check(run.wait_line(r"^\[bare\] IPv6 no LL$", 5)[0] is not None, "bare was not waited for", run)
    check(run.wait_line(r"^Network is not yet online$", 2)[0] is not None, "no first verdict", run)
    check(RTNLGRP_IPV6_ROUTE in (netlink_groups(lab, run.proc.pid) or set()),
          "the route group was not joined for the address-less link", run)
    time.sleep(0.5)
    check(run.running(), "online without IPv6 on bare", run)
    switched = time.monotonic()
    lab.set(lab.dev, "net.ipv6.conf.bare.disable_ipv6", 1)
    expect_online(run, 5, "IPv6 switched off on an address-less link")
    took = run.started + run.ended - switched
    print(f"ipv6_off_address_less: online {took:.3f} s after the switch")
    check(took < 1.0, f"online only {took:.2f} s after the switch", run)
    expect_order(run, r"^\[bare\] IPv6 no LL$", r"^\[bare\] IPv6 disabled$", r"^Network is online$")


PROC_ROWS = [
    # (name, command that runs wait-online given as its arguments)
    ("/proc/sys not mounted",
     ["unshare", "--mount", "sh", "-c", 'mount -t tmpfs none /proc/sys && exec "$@"', "sh"]),
    ("no file descriptor left", ["sh", "-c", 'ulimit -n 6 && exec "$@"', "sh"]),
]


def case_proc_unreadable(lab):
    """Where /proc cannot be read, the kernel's IPv6 switch still comes from
    rtnetlink: a link whose link-local address is tentative is not ready."""
    for row, (name, wrap) in enumerate(PROC_ROWS):
        link = f"dad{row}"
        lab.veth(link, dad=True, retrans_ms=1000)
        lab.ip(lab.dev, "link", "set", link, "up")
        run = lab.wait_online("", wrap=wrap)
        check(run.wait_line(rf"^\[{link}\] IPv6 no LL$", 5)[0] is not None, f"{name}: no wait for the link-local",
              run)
        expect_online(run, 8, name)
        check(not lab.has_tentative(link), f"{name}: online while the link-local address is tentative", run)


def case_link_without_ipv6(lab):
    """A link the kernel runs no IPv6 on (its MTU is below IPv6's 1280, as
    every link of a kernel booted with ipv6.disable=1) has no IPv6 state in
    its link messages and no IPv6 configuration in /proc: IPv6 disabled, not
    an error that holds the boot; also where /proc cannot be read."""
    lab.ip(lab.dev, "link", "add", "small", "mtu", "1000", "type", "veth", "peer", "name", "smallp",
           "netns", lab.peer)
    lab.ip(lab.peer, "link", "set", "smallp", "up")
    lab.ip(lab.dev, "link", "set", "small", "up")
    conf = "/proc/sys/net/ipv6/conf/small"
    check(sh("ip", "netns", "exec", lab.dev, "sh", "-c", f"test -e {conf} && echo yes || echo no").strip() == "no",
          f"the kernel has {conf}: the case needs a link without IPv6")
    for name, wrap in [("/proc readable", ())] + PROC_ROWS:
        run = lab.wait_online("", wrap=wrap)
        expect_online(run, 3, f"link without IPv6, {name}")
        expect_order(run, r"^\[small\] IPv6 disabled$", r"^Network is online$")


CAPTURED = re.compile(r'^// (\w+): (RTM_\w+) (.*)\nconst char CAPTURED_(\d+)\[\] =\n((?:    "[0-9a-f]+"\n)*'
                      r'    "[0-9a-f]+";)$', re.M)


def case_probe_capture(lab):
    """netd-linux-probe --capture: each command's messages as constants of
    the netlink tests, numbered, labelled with the command's label and
    described; the bytes of each are the kernel's whole message."""
    commands = ["veth_create ip link add vethc type veth peer name vethcp",
                "v4_static ip address add 198.51.100.7/24 dev vethc"]
    run = subprocess.run(["ip", "netns", "exec", lab.dev, PROBE, "--capture"], input="\n".join(commands) + "\n",
                         capture_output=True, text=True, timeout=20)
    check(run.returncode == 0 and not run.stderr, f"exit status {run.returncode}: {run.stderr}")
    found = CAPTURED.findall(run.stdout)
    check(len(found) == run.stdout.count("const char CAPTURED_"), f"constants not in the test's form:\n{run.stdout}")
    check([int(n) for _, _, _, n, _ in found] == list(range(1, len(found) + 1)), "not numbered from 1")
    seen = set()
    for label, kind, about, _, body in found:
        data = bytes.fromhex("".join(re.findall(r'"([0-9a-f]+)"', body)))
        check(int.from_bytes(data[0:4], "little") == len(data), f"{label} {about}: not one whole message")
        check(int.from_bytes(data[4:6], "little") == {"RTM_NEWLINK": 16, "RTM_NEWADDR": 20}.get(kind),
              f"{label} {about}: the type is not {kind}")
        seen.add((label, kind, about))
    index = lab.ifindex("vethc")
    check(("veth_create", "RTM_NEWLINK", f"vethc ({index})") in seen, f"no link message of vethc in {seen}")
    check(("v4_static", "RTM_NEWADDR", f"198.51.100.7/24 on {index}, flags 0x80") in seen,
          f"no address message of 198.51.100.7 in {seen}")


class Churn:
    """A helper in the device namespace that changes addresses and links
    without pause: one `ip -batch` process fed from a thread until stopped."""

    def __init__(self, lab, rounds):
        self.proc = lab.start(["ip", "-n", lab.dev, "-force", "-batch", "-"], stdin=True)
        self.rounds = rounds
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._feed, daemon=True)
        self.thread.start()

    def _feed(self):
        n = 0
        try:
            while not self.done.is_set():
                for cmds in self.rounds(n):
                    self.proc.proc.stdin.write("\n".join(cmds) + "\n")
                n += 1
        except (BrokenPipeError, ValueError, OSError):
            pass

    def stop(self):
        self.done.set()
        self.proc.stop()
        self.thread.join(timeout=5)


def soak_rounds(n):
    """Addresses on the tracked link and veth and ifb links that come and go."""
    yield [f"addr add 203.0.113.{i}/32 dev vethd" for i in range(1, 201)]
    yield [f"addr add 2001:db8:9::{i:x}/64 dev vethd nodad" for i in range(1, 201)]
    link = f"ch{n % 4}"
    yield [f"link add {link} type veth peer name {link}p", f"link set {link} up", f"link set {link}p up",
           f"link add ifb{n % 4} type ifb", f"link set ifb{n % 4} up"]
    yield [f"addr del 203.0.113.{i}/32 dev vethd" for i in range(1, 201)]
    yield [f"addr del 2001:db8:9::{i:x}/64 dev vethd" for i in range(1, 201)]
    yield [f"link del {link}", f"link del ifb{n % 4}"]


def run_loaded(lab, conf=None, extra=None):
    """wait-online -d, its sanitizer's quarantine (if built with one) held
    small, so that its peak RSS says what the tool holds. The configuration
    is written only when given: rewriting it while another run reads it would
    hand that one a truncated file."""
    extra = dict(extra or {})
    if sanitized(WAIT_ONLINE):
        extra["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=4"]))
    return lab.wait_online(conf, extra)


def peak_rss(pid):
    """VmHWM of a running process in KiB, 0 once it is gone. (The rusage of
    a child cannot tell: its maximum counts the forked Python.)"""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def reap(run, timeout):
    """Waits for the process's exit through a pidfd, so the time is exact,
    reading its peak RSS meanwhile; returns (status, seconds waited, peak
    RSS in KiB) or None on timeout."""
    fd = os.pidfd_open(run.proc.pid)
    peak = peak_rss(run.proc.pid)
    try:
        start = time.monotonic()
        while not select.select([fd], [], [], 0.05)[0]:
            peak = max(peak, peak_rss(run.proc.pid))
            if time.monotonic() - start > timeout:
                return None
        waited = time.monotonic() - start
    finally:
        os.close(fd)
    _, status, _ = os.wait4(run.proc.pid, 0)
    run.proc.returncode = os.waitstatus_to_exitcode(status)
    run.ended = time.monotonic() - run.started
    for r in run.readers:
        r.join(timeout=5)
    return run.proc.returncode, waited, peak


def sanitized(path):
    with open(path, "rb") as f:
        return b"__asan_init" in f.read()


SOAK_SECONDS = 30
# The bound of a build without sanitizers. AddressSanitizer's shadow memory
# and redzones take about twice the heap again, and its quarantine keeps freed
# memory: in such a build the quarantine is held to 4 MiB and the bound is 48 MiB.
SOAK_RSS_KIB = 16 * 1024
SOAK_RSS_ASAN_KIB = 48 * 1024


def case_soak(lab):
    """Sustained churn of addresses and links for 30 s on and around a
    tracked link with 2000 addresses that never gets the one it waits for,
    once with the default receive buffer and once overrunning and resyncing:
    the timeout still ends the wait by 11 s, SIGTERM within 0.1 s, in bounded
    memory and with a clean standard error."""
    lab.veth("vethd")
    lab.up_ready("vethd")
    with open(lab.path("base"), "w") as f:
        f.write("".join(f"addr add 2001:db8:8::{i:x}/64 dev vethd nodad\n" for i in range(1, 2001)))
    sh("ip", "-n", lab.dev, "-batch", lab.path("base"))
    with open(lab.path("interfaces.conf"), "w") as f:
        f.write("[vethd]\nipv4-addresses=198.51.100.10/24\n")
    rss_bound = SOAK_RSS_ASAN_KIB if sanitized(WAIT_ONLINE) else SOAK_RSS_KIB

    churn = Churn(lab, soak_rounds)
    began = time.monotonic()
    try:
        # Two rounds of 11 s, the first once the churn has run for 8 s. In
        # the second the receive buffer is small and both runs are stopped
        # for a moment: they overrun, and resync while the churn goes on.
        for start, overrun in ((SOAK_SECONDS - 22, False), (SOAK_SECONDS - 11, True)):
            time.sleep(max(0, began + start - time.monotonic()))
            extra = {"NETD_RCVBUF": "8192"} if overrun else {}
            timed = run_loaded(lab, extra=extra)
            signalled = run_loaded(lab, extra=extra)
            if overrun:
                time.sleep(2)
                for run in (timed, signalled):
                    os.kill(run.proc.pid, signal.SIGSTOP)
                time.sleep(0.2)
                for run in (timed, signalled):
                    os.kill(run.proc.pid, signal.SIGCONT)
                time.sleep(2)
            else:
                time.sleep(4)
            check(signalled.running(), "ended before the signal", signalled)
            sent = time.monotonic() - signalled.started
            signalled.proc.send_signal(signal.SIGTERM)
            got = reap(signalled, 5)
            check(got is not None, "SIGTERM not served within 5 s", signalled)
            status, exited, rss = got
            served, _ = signalled.wait_line(r"^ ?Caught termination signal, exiting prematurely\.\.\.$", 0)
            check(served is not None, "no signal line", signalled)
            print(f"soak: SIGTERM served in {(served - sent) * 1000:.1f} ms, exit after {exited * 1000:.1f} ms, "
                  f"peak RSS {rss} KiB")
            check(status == 0, f"exit status {status} after SIGTERM", signalled)
            check(served - sent <= 0.1, f"SIGTERM served after {served - sent:.3f} s", signalled)
            check(rss < rss_bound, f"peak RSS {rss} KiB", signalled)

            got = reap(timed, max(0, timed.started + 15 - time.monotonic()))
            check(got is not None, "still waiting 15 s after the start", timed)
            status, _, rss = got
            fired, _ = timed.wait_line(r"^ ?Timed out waiting for online$", 0)
            check(fired is not None, "ended, but not by the timeout", timed)
            # The 10 s count from the end of the start, which the first
            # verdict follows at once; GLib fires a timeout of whole seconds
            # up to 0.75 s late, to the machine's own phase within the second.
            waiting, _ = timed.wait_line(r"^Network is not yet online$", 0)
            check(waiting is not None, "no first verdict", timed)
            print(f"soak: waiting from {waiting:.2f} s, timed out after {fired:.2f} s, exit after {timed.ended:.2f} s, "
                  f"peak RSS {rss} KiB")
            check(status == 0, f"exit status {status} at the timeout", timed)
            check(fired - waiting <= 11, f"the wait ended only {fired - waiting:.2f} s after it began", timed)
            check(timed.ended - fired <= 1, f"exit {timed.ended - fired:.2f} s after the timeout", timed)
            check(rss < rss_bound, f"peak RSS {rss} KiB", timed)
            for run in (timed, signalled):
                check(not run.stderr, "standard error is not clean (sanitizer report?)", run)
                check(not overrun or any(l.startswith("netd: netlink receive buffer overrun") for l in run.texts()),
                      "never overran: the round proves nothing", run)
        check(churn.proc.running(), "the churn helper stopped early", churn.proc)
    finally:
        churn.stop()


def init_churn_rounds(n):
    yield [f"addr add 198.51.{100 + i // 250}.{i % 250 + 1}/32 dev churn0" for i in range(10000)]
    yield [f"addr del 198.51.{100 + i // 250}.{i % 250 + 1}/32 dev churn0" for i in range(10000)]


def case_init_churn(lab):
    """net_init while 10,000 addresses come and go: every dump is
    interrupted, yet the tool starts and waits instead of exiting 1."""
    lab.veth("vethd")
    lab.up_ready("vethd")
    lab.ip(lab.dev, "link", "add", "churn0", "type", "ifb")
    churn = Churn(lab, init_churn_rounds)
    try:
        check(wait_until(lambda: len(lab.ip(lab.dev, "-4", "-o", "addr", "show", "dev", "churn0")
                                     .splitlines()) > 5000, 20) is not None,
              "the churn never held 5000 addresses", churn.proc)
        for attempt in range(3):
            run = lab.wait_online("[vethd]\nipv4-addresses=198.51.100.10/24\n")
            t, _ = run.wait_line(r"^Network is not yet online$", 10)
            check(t is not None, f"start {attempt + 1}: the wait never began", run)
            print(f"init_churn: start {attempt + 1} waiting from {t:.2f} s")
            run.proc.send_signal(signal.SIGTERM)
            got = reap(run, 5)
            check(got is not None and got[0] == 0, f"start {attempt + 1}: no exit 0 after SIGTERM", run)
            check(not run.stderr, "standard error is not clean (sanitizer report?)", run)
    finally:
        churn.stop()


CASES = {
    "link_local_dad": case_link_local_dad,
    "link_local_optimistic": case_link_local_optimistic,
    "dhcp": case_dhcp,
    "slaac": case_slaac,
    "networkd_slaac": case_networkd_slaac,
    "dhcpv6_dhclient": dhcpv6_case("dhclient"),
    "dhcpv6_networkd": dhcpv6_case("networkd"),
    "static": case_static,
    "connman_lease": case_connman_lease,
    "ignored_links": case_ignored_links,
    "link_deleted": case_link_deleted,
    "bad_config": case_bad_config,
    "stdout_closed": case_stdout_closed,
    "overrun": case_overrun,
    "notifications": case_notifications,
    "bridge_port_left": case_bridge_port_left,
    "index_reuse": case_index_reuse,
    "ipv6_toggled": case_ipv6_toggled,
    "ipv6_off_address_less": case_ipv6_off_address_less,
    "unmatched_link": case_unmatched_link,
    "proc_unreadable": case_proc_unreadable,
    "link_without_ipv6": case_link_without_ipv6,
    "soak": case_soak,
    "init_churn": case_init_churn,
    "probe_capture": case_probe_capture,
}


class Skip(Exception):
    pass


def skip(reason):
    raise Skip(reason)


def main():
    global WAIT_ONLINE, PROBE
    if sys.argv[1:] == ["--list"]:
        print("\n".join(CASES))
        return 0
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
