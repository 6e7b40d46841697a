#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpora of the harnesses from the project's own tests.

  fuzz_netlink, fuzz_mirror_diff: the rtnetlink messages captured from a
      kernel in tests/unit/netd_linux_netlink_test.cpp, alone and in the
      orders a namespace produced them.
  fuzz_config: the configuration texts of tests/unit/netd_linux_config_test.cpp
      and the example file.
  fuzz_scenario: the scenarios of tests/scenarios/cases.py, the example, and
      the timeline steps of the simulator's README in one file.
  fuzz_tracker: hand-made op sequences (see fuzz_tracker.cpp).
  fuzz_receive: hand-made op sequences (see fuzz_receive.cpp).

Run it from anywhere; it rewrites tests/fuzz/seeds/. Seeds are named by the
hash of their content, as libFuzzer names the inputs it keeps.
"""
import ast
import hashlib
import json
import re
import shutil
import struct
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
SEEDS = HERE / "seeds"


def write(corpus, data):
    out = SEEDS / corpus
    out.mkdir(parents=True, exist_ok=True)
    (out / hashlib.sha1(data).hexdigest()).write_bytes(data)


def netlink_messages():
    text = (ROOT / "tests/unit/netd_linux_netlink_test.cpp").read_text()
    messages = {}
    for m in re.finditer(r'^const char ([A-Z0-9_]+)\[\] =\s*((?:"[0-9a-f]*"\s*)+);', text, re.M):
        hexdigits = "".join(re.findall(r'"([0-9a-f]*)"', m.group(2)))
        messages[m.group(1)] = bytes.fromhex(hexdigits)
    return messages


def netlink_seeds():
    msgs = netlink_messages()
    if not msgs:
        sys.exit("no captured messages found")
    for data in msgs.values():
        write("fuzz_netlink", data)
    # The roads a namespace took: a link, its carrier, addresses coming and going,
    # a bridge taking the link and letting it go, the link deleted.
    roads = [
        ["LINK_VETHD_DOWN", "LINK_VETHD_CARRIER", "ADDR_IPV6_TENTATIVE", "ADDR_KERNEL_LINK_LOCAL",
         "ADDR_SLAAC", "ADDR_SLAAC_TEMPORARY", "ADDR_IPV6_DAD_PASSED", "DELADDR_IPV6"],
        ["LINK_VETHD_CARRIER", "ADDR_IPV4_STATIC", "ADDR_IPV4_LEASE", "ADDR_IPV4_LINK_LOCAL",
         "DELADDR_IPV4_LEASE", "DELLINK_VETHD"],
        ["LINK_BR0", "LINK_VETHD_CARRIER", "LINK_VETHD_ENSLAVED", "BRIDGE_NEWLINK_VETHD",
         "BRIDGE_DELLINK_VETHD", "LINK_VETHD_RELEASED"],
    ]
    for road in roads:
        datagram = b"".join(msgs[name] for name in road)
        write("fuzz_netlink", datagram)
    # The diff harness: two datagrams, the first one's length in front.
    for road in roads:
        for cut in (1, len(road) // 2, len(road) - 1):
            a = b"".join(msgs[name] for name in road[:cut])
            b = b"".join(msgs[name] for name in road)
            write("fuzz_mirror_diff", struct.pack("<H", len(a)) + a + b)
            write("fuzz_mirror_diff", struct.pack("<H", len(b)) + b + a)


def c_strings(literals):
    return ast.literal_eval(" ".join(literals)) if literals else ""


def config_seeds():
    text = (ROOT / "tests/unit/netd_linux_config_test.cpp").read_text()
    # Every load("..." "...", &groups, &error): the adjacent literals are the file.
    for m in re.finditer(r'load\(((?:\s*"(?:[^"\\]|\\.)*")+)\s*,', text):
        literals = re.findall(r'"(?:[^"\\]|\\.)*"', m.group(1))
        write("fuzz_config", c_strings(literals).encode())
    write("fuzz_config", (ROOT / "platform/netd-linux/interfaces.conf.example").read_bytes())


def scenario_seeds():
    sys.path.insert(0, str(ROOT / "tests/scenarios"))
    import cases  # noqa: E402

    for case in cases.CASES:
        s = case.scenario
        if isinstance(s, str):
            data = (ROOT / s).read_bytes()
        elif isinstance(s, bytes):
            data = s
        else:
            data = json.dumps(s if s is not None else {}, indent=1).encode()
        write("fuzz_scenario", data)
    for example in sorted((ROOT / "platform/netd-sim/examples").glob("*.json")):
        write("fuzz_scenario", example.read_bytes())
    # Every action of the format, as the simulator's README shows them.
    readme = (ROOT / "platform/netd-sim/README.md").read_text()
    steps = [json.loads(m) for m in re.findall(r'`(\{"at": .*?\})`', readme)]
    if not steps:
        sys.exit("no timeline steps in platform/netd-sim/README.md")
    write("fuzz_scenario", json.dumps({"devices": [{"name": "eth0"}], "timeline": steps}, indent=1).encode())


def tracker_seeds():
    # Ops of fuzz_tracker.cpp, three bytes each: op, slot (or count, call), bits.
    ADD, SET, REMOVE, NOTIFY_ACTIVE, NOTIFY, FAIL, DISPATCH, FLUSH, RESTART, CLEAR = range(10)
    seeds = [
        # eth0 ready on IPv6, then IPv4 switched to DHCP, then its lease.
        [ADD, 0, 0x02, FLUSH, 0, 0, SET, 0, 0x16, FLUSH, 0, 0, SET, 0, 0x17, FLUSH, 0, 0],
        # eth1's chain fails at the device event; eth0 waits for a lease; eth1 goes down.
        [ADD, 0, 0x03, ADD, 1, 0x02, FAIL, 8, 0x30, NOTIFY_ACTIVE, 0, 0, FLUSH, 0, 0,
         SET, 1, 0x10, DISPATCH, 2, 0],
        # A bridge member, a switch port, a removal, index reads failing, the bridge left.
        [ADD, 2, 0x0A, ADD, 3, 0x12, ADD, 0, 0x02, REMOVE, 0, 0, FAIL, 1, 0x01, FLUSH, 0, 0,
         SET, 2, 0x03, NOTIFY_ACTIVE, 0, 0],
        # Address notifications with and without a status, a restart, failures cleared.
        [ADD, 0, 0x02, NOTIFY, 0, 0x01, NOTIFY, 0, 0x1A, DISPATCH, 1, 0, RESTART, 0, 0,
         CLEAR, 0, 0, FLUSH, 0, 0],
        # Static IPv6 configuration that only one address satisfies, a failing read of it.
        [ADD, 0, 0x02, SET, 0, 0x0A, SET, 0, 0x1D, SET, 0, 0x9C, FAIL, 22, 0x04, FLUSH, 0, 0],
    ]
    for ops in seeds:
        write("fuzz_tracker", bytes(ops))


def receive_seeds():
    # Ops of fuzz_receive.cpp, three bytes each: op, slot, bits.
    SET_LINK, DELETE_LINK, SET_ADDRESS, DELETE_ADDRESS, SET_IPV6, RUN, BUFFER, WITHHOLD, CHUNK = range(9)
    UP = 0x03  # up, with carrier
    seeds = [
        # A lease whose notification an overrun loses, the resync's first dump withheld.
        [SET_LINK, 1, UP, RUN, 0, 15, BUFFER, 0, 0, SET_ADDRESS, 1, 0x06, SET_ADDRESS, 1, 0x05,
         SET_ADDRESS, 1, 0x21, WITHHOLD, 0, 0, RUN, 0, 15],
        # IPv6 switched off and on again on a link with no IPv6 address.
        [SET_LINK, 2, UP, RUN, 0, 15, SET_IPV6, 2, 0, RUN, 0, 15, SET_IPV6, 2, 1, RUN, 0, 15],
        # A link deleted and made again under its index with another address, messages lost.
        [SET_LINK, 1, UP, SET_ADDRESS, 1, 0x04, RUN, 0, 15, BUFFER, 0, 0, DELETE_LINK, 1, 0,
         SET_LINK, 1, UP | 0x08, SET_ADDRESS, 1, 0x01, RUN, 0, 15],
        # Dumps of one message a datagram, overrun while one is read, a link deleted meanwhile.
        [CHUNK, 0, 0, SET_LINK, 1, UP, SET_LINK, 2, UP, SET_LINK, 3, UP, RUN, 0, 15, BUFFER, 0, 1,
         SET_ADDRESS, 3, 0x04, SET_ADDRESS, 2, 0x00, RUN, 0, 0, DELETE_LINK, 3, 1, RUN, 0, 15],
    ]
    for ops in seeds:
        write("fuzz_receive", bytes(ops))


def main():
    if SEEDS.exists():
        shutil.rmtree(SEEDS)
    netlink_seeds()
    config_seeds()
    scenario_seeds()
    tracker_seeds()
    receive_seeds()
    for corpus in sorted(SEEDS.iterdir()):
        print(f"{corpus.name}: {len(list(corpus.iterdir()))} seeds")


if __name__ == "__main__":
    main()
