# SPDX-License-Identifier: MIT
"""The scenario cases: one row per process run of wait-online-sim.

A row names the scenario (an inline dict written to a file, raw bytes, or a
path relative to the source tree; None is the empty scenario: no device), the
arguments, signals to send (seconds after the main loop runs, signal name),
and what must hold. stdout and stderr lines may use {scenario}, the path of
the scenario file. Unless a row says otherwise, stderr must stay empty (no
"netd-sim:" report, no sanitizer report) and a run that exits 0 must have
ended the service with net_deinit.

stdout_to is where standard output goes: "file" (read after the end);
"full_pipe" or "full_journal_socket" (full before the start and never read;
the socket is named by JOURNAL_STREAM); "late_reader" (a full pipe drained
from reader_at seconds after the main loop runs); "stalled_reader" (a pipe of
one page, read until reader_at seconds after the main loop runs, then not
until the process has ended); "vanished_reader" (a pipe whose reading end is
closed before the start); "closed" (no fd 1 at all).

min_seconds and max_seconds bound the time from the start of the process to
its end, or with timed_from_loop from the moment its main loop runs (which the
harness sees up to 10 ms late).
"""

from dataclasses import dataclass, field

from netd_values import (NETD_IPV4_CONFIG_DHCP, NETD_LOWER_STATE_DOWN, NETD_ORIGIN_DHCP,
                         NETD_ORIGIN_LINK_LOCAL)

WARN_SIGNAL = " Caught termination signal, exiting prematurely..."
WARN_TIMEOUT = " Timed out waiting for online"
QUIT = "Quitting the application with success"
DEBUG = "Debug mode enabled"


@dataclass
class Case:
    name: str
    scenario: object = None
    args: list = field(default_factory=list)
    signals: list = field(default_factory=list)
    exit: int = 0
    stdout: list = None  # the whole output, exactly
    contains: list = field(default_factory=list)  # these lines in this order
    ends: list = None  # the last lines, exactly
    # Lines that may come after `ends` all the same: what the scenario's
    # events still make the tracker say in the loop iteration that the quit
    # came in (GLib dispatches every source ready in it).
    may_follow: list = field(default_factory=list)
    matches: list = field(default_factory=list)  # regular expressions, each matching a line
    absent: list = field(default_factory=list)
    count: dict = field(default_factory=dict)  # line: exact number of times
    stderr: list = field(default_factory=list)  # exactly
    journal: list = None  # the whole journal, exactly
    journal_absent: list = field(default_factory=list)
    min_seconds: float = 0.0
    max_seconds: float = 5.0
    timed_from_loop: bool = False
    max_after_signal: float = None  # from the last signal sent to the exit
    stdout_to: str = "file"
    reader_at: float = 0.0


# eth0 with IPv6 ready and IPv4 waiting for a DHCP lease.
def waiting_for_lease(timeline):
    return {
        "devices": [{
            "name": "eth0",
            "ipv4_config_mode": NETD_IPV4_CONFIG_DHCP,
            "ipv6_addresses": [{"address": "fe80::1", "origin": NETD_ORIGIN_LINK_LOCAL}],
        }],
        "timeline": timeline,
    }


READY_ETH0 = {"name": "eth0",
              "ipv6_addresses": [{"address": "fe80::1", "origin": NETD_ORIGIN_LINK_LOCAL}]}

LEASE = {"ipv4_addresses": [{"address": "198.51.100.10", "valid_lifetime": 600,
                             "origin": NETD_ORIGIN_DHCP}]}

CASES = [
    # Application shell.
    Case("no_arguments_no_debug", signals=[(0.2, "SIGTERM")], stdout=[WARN_SIGNAL]),
    Case("debug_twice", args=["-d", "-d"], signals=[(0.2, "SIGTERM")],
         contains=[DEBUG, DEBUG, WARN_SIGNAL, QUIT], count={DEBUG: 2}),
    Case("other_arguments_ignored", args=["-dx", "x", "-D", "--d", "-d=1"],
         signals=[(0.2, "SIGINT")], stdout=[WARN_SIGNAL]),
    Case("net_init_fails", scenario={"failures": [{"call": "net_init", "code": -5}]},
         args=["-d"], exit=1, stdout=[DEBUG, "net_init failed. Error code (-5)"],
         journal=["net_init()"], journal_absent=["net_deinit()"]),
    Case("bad_scenario_fails_start",
         scenario={"devices": [{"name": "eth0", "lowerstate": "down"}]}, exit=1,
         stdout=["net_init failed. Error code (-22)"],
         stderr=["netd-sim: scenario {scenario}: devices[0].lowerstate: "
                 "expected an integer, found a string"],
         journal=["net_init()"]),
    # The 10 s are armed with g_timeout_add_seconds right after the tracker
    # has started, as the loop begins to run. GLib 2.74 moves the expiry of a
    # timer of whole seconds to a whole second of the monotonic clock (plus a
    # per-session offset): back by less than 0.25 s or on by up to 0.75 s. So
    # it fires more than 9.75 s after it was armed (9.74: the harness sees the
    # loop up to 10 ms late) and at most 10.75 s after; 0.1 s more for the
    # dispatch, the teardown and the exit.
    Case("timeout", stdout=[WARN_TIMEOUT], timed_from_loop=True, min_seconds=9.74, max_seconds=10.85),
    Case("timeout_debug", args=["-d"], contains=[DEBUG, WARN_TIMEOUT, QUIT], count={QUIT: 1},
         timed_from_loop=True, min_seconds=9.74, max_seconds=10.85),
    *[
        Case(f"signal_{name.lower()}", args=["-d"], signals=[(0.3, name)],
             contains=[WARN_SIGNAL, QUIT], count={WARN_SIGNAL: 1, QUIT: 1},
             absent=[WARN_TIMEOUT])
        for name in ("SIGTERM", "SIGINT", "SIGHUP")
    ],
    Case("two_signals_one_iteration", args=["-d"],
         scenario={"timeline": [{"at": 200, "raise": ["SIGTERM", "SIGINT"]}]},
         contains=[WARN_SIGNAL, QUIT], count={WARN_SIGNAL: 2, QUIT: 1}),
    Case("same_signal_twice_one_iteration", args=["-d"],
         scenario={"timeline": [{"at": 200, "raise": ["SIGHUP", "SIGHUP"]}]},
         contains=[WARN_SIGNAL, QUIT], count={WARN_SIGNAL: 1, QUIT: 1}),

    # Standard output that takes nothing: the loop goes on, the timeout and
    # the signals are served on time, and what was dropped is counted once a
    # reader is back.
    # The timeout's range as above, and its warning then waits at most 25 ms
    # for the output and what is owed at exit 100 ms more.
    Case("stdout_full_pipe_timeout", args=["-d"], stdout_to="full_pipe", stdout=[],
         timed_from_loop=True, min_seconds=9.74, max_seconds=10.98),
    # A signal is served at once; its warning waits at most 25 ms for the
    # output, and what is owed at exit 100 ms more. Without -d the signal's own
    # warning is the first line to wait.
    *[
        Case(f"stdout_full_pipe_sigterm{suffix}", args=args, stdout_to="full_pipe",
             signals=[(0.3, "SIGTERM")], stdout=[], max_after_signal=0.2)
        for suffix, args in (("", ["-d"]), ("_first_line", []))
    ],
    Case("stdout_full_journal_socket_sigterm", args=["-d"], stdout_to="full_journal_socket",
         signals=[(0.3, "SIGTERM")], stdout=[], max_after_signal=0.2),
    # A reader that stalls until after the exit, while 5000 debug lines
    # overflow its pipe: the last lines are kept room for, and what is not
    # there is counted.
    Case("stdout_reader_stalls_until_after_exit", args=["-d"], stdout_to="stalled_reader",
         reader_at=0.2,
         scenario=waiting_for_lease([
             {"at": 300, "notify": "ipv4_address", "device": "eth0", "repeat": 5000}]),
         signals=[(1.5, "SIGTERM")], contains=[DEBUG], ends=[WARN_SIGNAL, QUIT],
         may_follow=["[eth0] IPv4 no DHCP"],
         matches=[r"^\d+ log lines dropped: standard output did not take them in time$"],
         max_after_signal=0.2),
    # "Debug mode enabled" and "Network is not yet online" went nowhere.
    Case("stdout_reader_back", args=["-d"], stdout_to="late_reader", reader_at=0.5,
         signals=[(1.0, "SIGTERM")],
         stdout=["2 log lines dropped: standard output did not take them in time",
                 WARN_SIGNAL, QUIT]),
    Case("stdout_reader_vanished", args=["-d"], stdout_to="vanished_reader",
         signals=[(0.3, "SIGTERM")], stdout=[]),
    # With fd 1 closed, the first file the process opens (here the
    # simulator's journal) must not become standard output.
    Case("stdout_closed", args=["-d"], stdout_to="closed", signals=[(0.3, "SIGTERM")],
         stdout=[], journal_absent=[DEBUG, "Network is not yet online", WARN_SIGNAL, QUIT]),

    # The tracker: the road of one event, exactly as the tool reports it.
    Case("example_online_after_dhcp", scenario="platform/netd-sim/examples/online-after-dhcp.json",
         args=["-d"],
         stdout=[DEBUG, "[eth0] IPv4 no DHCP", "[eth0] IPv6 online", "Network is not yet online",
                 "[eth0] IPv4 online", "[eth0] is now online (IPv4 went online)",
                 "Network is online", QUIT],
         min_seconds=0.5, max_seconds=1.5),
    # One device goes down while the other becomes ready: online on the other.
    Case("down_while_other_becomes_ready",
         scenario={
             "devices": [READY_ETH0, {**waiting_for_lease([])["devices"][0], "name": "eth1"}],
             "timeline": [
                 {"at": 200, "set": "eth0", "fields": {"lowerstate": NETD_LOWER_STATE_DOWN}},
                 {"at": 400, "set": "eth1", "fields": LEASE},
             ]},
         args=["-d"],
         contains=["Network is not yet online", "[eth0] Device lower state down, ignoring",
                   "Network is not yet online", "[eth1] is now online (IPv4 went online)",
                   "[eth0] Device lower state down, ignoring", "Network is online", QUIT],
         min_seconds=0.4, max_seconds=1.5),
    # Left out of the active set, then back with its lease: a new record,
    # judged afresh, brings the network online.
    Case("removed_from_active_set_and_added_back",
         scenario=waiting_for_lease([
             {"at": 200, "deactivate": "eth0"},
             {"at": 300, "set": "eth0", "fields": LEASE},
             {"at": 400, "activate": "eth0"},
         ]),
         args=["-d"],
         stdout=[DEBUG, "[eth0] IPv4 no DHCP", "[eth0] IPv6 online", "Network is not yet online",
                 "Network is not yet online",
                 "[eth0] IPv4 online", "[eth0] IPv6 online", "Network is online", QUIT],
         min_seconds=0.4, max_seconds=1.5),
    # A tracked device deleted while the tool waits: released, nothing leaked.
    Case("tracked_device_deleted",
         scenario={
             "devices": [READY_ETH0, {**waiting_for_lease([])["devices"][0], "name": "eth1"}],
             "timeline": [{"at": 200, "remove": "eth1"}]},
         args=["-d"],
         contains=["Network is not yet online", "Network is online", QUIT],
         min_seconds=0.2, max_seconds=1.5),
    # eth0 deleted and eth1 made at its index in the same step: the stale
    # eth0 record goes without a word (its handle's index is no one's) and
    # eth1 is tracked.
    Case("deleted_and_another_at_its_index",
         scenario=waiting_for_lease([
             {"at": 200, "remove": "eth0"},
             {"at": 200, "add": {**READY_ETH0, "name": "eth1", "ifindex": 2}},
         ]),
         args=["-d"],
         # Both reconciliations (of the removal and of the addition) schedule
         # an evaluation; the second runs after the quit.
         stdout=[DEBUG, "[eth0] IPv4 no DHCP", "[eth0] IPv6 online", "Network is not yet online",
                 "[eth1] IPv4 online", "[eth1] IPv6 online", "Network is online", QUIT,
                 "Network is online"],
         min_seconds=0.2, max_seconds=1.5),
    # A port taken out of its bridge is tracked from then on: the network is
    # online only once it has its lease too, not when eth1 has its own.
    Case("port_taken_out_of_its_bridge",
         scenario={
             "devices": [{**waiting_for_lease([])["devices"][0], "bridge": "br0"},
                         {**waiting_for_lease([])["devices"][0], "name": "eth1"}],
             "timeline": [
                 {"at": 200, "set": "eth0", "fields": {"bridge": ""}},
                 {"at": 300, "set": "eth1", "fields": LEASE},
                 {"at": 600, "set": "eth0", "fields": LEASE},
             ]},
         args=["-d"],
         stdout=[DEBUG, "[eth0] Device is a part of a brigde, skip it", "[eth1] IPv4 no DHCP",
                 "[eth1] IPv6 online", "Network is not yet online",
                 "[eth0] IPv4 no DHCP", "[eth0] IPv6 online", "Network is not yet online",
                 "[eth1] IPv4 online", "[eth1] is now online (IPv4 went online)",
                 "Network is not yet online",
                 "[eth0] IPv4 online", "[eth0] is now online (IPv4 went online)",
                 "Network is online", QUIT],
         min_seconds=0.6, max_seconds=1.5),
    Case("active_device_subscription_fails",
         scenario={"devices": [READY_ETH0],
                   "failures": [{"call": "net_device_switching_subscribe_to_event", "code": -4}]},
         args=["-d"], exit=1,
         stdout=[DEBUG, "Could not subscribe to active device event (-4)"],
         journal=["net_init()", "net_device_switching_subscribe_to_event(0)", "net_deinit()"]),
    # Event storms: thousands of notifications in a burst, then the lease.
    Case("address_storm_then_lease",
         scenario=waiting_for_lease([
             {"at": 100, "notify": "ipv4_address", "device": "eth0", "repeat": 5000},
             {"at": 300, "set": "eth0", "fields": LEASE},
         ]),
         stdout=[], min_seconds=0.3, max_seconds=5.0),
    Case("active_set_storm_then_lease",
         scenario={
             "devices": [{**waiting_for_lease([])["devices"][0]}, {**READY_ETH0, "name": "eth1"}],
             "timeline": [
                 {"at": 100, "notify": "active_devices", "repeat": 2000},
                 {"at": 100, "notify": "device", "device": "eth1", "repeat": 2000},
                 {"at": 100, "set": "eth0", "fields": LEASE},
             ]},
         args=["-d"], contains=["[eth0] is now online (IPv4 went online)", "Network is online", QUIT],
         count={QUIT: 1}, absent=[WARN_TIMEOUT], min_seconds=0.1, max_seconds=8.0),
]
