# SPDX-License-Identifier: MIT
"""What the unit's sandbox costs on the device. The installed unit is written
in variants, from none of its sandbox to the sandbox drop-in, each a unit of
its own (wo-v-NAME.service). After each boot the guest starts every variant
in turn, a number of times, with the network already online
(guest/wo-sandbox-bench). Other boots, with the link off, start
wait-online itself as one of three of them (guest/wo-case, wo.unit=NAME), to
see the set-up at boot, when the boot's other work shares the CPU.
boot_test.py --bench-sandbox ROUNDS makes ROUNDS boots of each kind and
writes the medians, the ranges and each variant's systemd-analyze score."""

import os
import re
import statistics
import subprocess
import tempfile

# Starts of each variant in one boot.
STARTS = 10
# What wait-online.service is in the boots with the link off, in turn.
AT_BOOT = ["none", "shipped", "sandbox"]
UNIT = "lib/systemd/system/wait-online.service"
SANDBOX = "usr/share/doc/wait-online/examples/sandbox.conf"
# The unit's settings that are not its sandbox.
BASE = {"Type", "RemainAfterExit", "ExecStart", "TimeoutStartSec", "StandardOutput"}
# The process attributes of the shipped sandbox (prctl and umask); the rest
# of it are seccomp filters.
PROCESS = {"CapabilityBoundingSet", "NoNewPrivileges", "UMask"}
# The sandbox's own settings that make a user of the unit.
USER = {"DynamicUser", "PrivateUsers"}
# Settings that add neither a namespace nor an ordering, tried on top of the
# unit as shipped.
CANDIDATES = ["IPAddressDeny=any", "DevicePolicy=closed", "ProtectClock=yes"]


def sections(text):
    """{section: [lines]} of a unit file, comments and blank lines left out."""
    out, section = {}, None
    for line in text.splitlines():
        s = line.strip()
        if s.startswith("[") and s.endswith("]"):
            section = s[1:-1]
            out.setdefault(section, [])
        elif section and s and s[0] not in "#;":
            out[section].append(s)
    return out


def key(line):
    return line.split("=", 1)[0].strip()


def variants(tree):
    """{name: (what it is, unit file text)} from the installed unit and the
    sandbox drop-in of the tree: none of the sandbox, its process attributes,
    those with each other setting of the unit alone, the unit as shipped (and
    it and none running /bin/true), with each candidate of its own, and with
    the drop-in. Each has the installed unit's [Unit] section."""
    with open(os.path.join(tree, UNIT)) as f:
        unit = sections(f.read())
    with open(os.path.join(tree, SANDBOX)) as f:
        sandbox = sections(f.read())["Service"]
    shipped = unit["Service"]
    keys = {key(line) for line in shipped}
    missing = (BASE | PROCESS) - keys
    if missing:
        raise SystemExit(f"sandbox bench: the unit has no {sorted(missing)}")
    base = [line for line in shipped if key(line) in BASE]
    process = base + [line for line in shipped if key(line) in PROCESS]
    out = {"none": ("the unit without its sandbox", base),
           "process": ("+ " + ", ".join(sorted(PROCESS)), process)}
    for name in sorted(keys - BASE - PROCESS - {"SystemCallErrorNumber"}):
        # The filter's error number goes with the filter.
        with_key = {name, "SystemCallErrorNumber"} if name == "SystemCallFilter" else {name}
        out[name.lower()] = ("process + " + name, process + [line for line in shipped if key(line) in with_key])
    out["shipped"] = ("the unit as shipped", shipped)
    # The same two with a command that does nothing: what the sandbox costs
    # before the command runs, apart from what it costs the command.
    for name in ("none", "shipped"):
        lines = [("ExecStart=/bin/true" if key(line) == "ExecStart" else line) for line in out[name][1]]
        out[f"{name}-true"] = (out[name][0] + ", running /bin/true", lines)
    for line in CANDIDATES:
        out[key(line).lower()] = ("shipped + " + line, shipped + [line])
    out["namespaces"] = ("shipped + sandbox.conf without " + ", ".join(sorted(USER)),
                         shipped + [line for line in sandbox if key(line) not in USER])
    out["sandbox"] = ("shipped + sandbox.conf", shipped + sandbox)
    head = "[Unit]\n" + "\n".join(unit["Unit"]) + "\n\n[Service]\n"
    return {name: (what, head + "\n".join(lines) + "\n") for name, (what, lines) in out.items()}


def install_variants(tree):
    """Writes each variant as /etc/systemd/system/wo-v-NAME.service; returns
    the variants."""
    names = variants(tree)
    for name, (_, text) in names.items():
        with open(os.path.join(tree, "etc/systemd/system", f"wo-v-{name}.service"), "w") as f:
            f.write(text)
    return names


def score(text):
    """systemd-analyze security's exposure of a variant, offline."""
    with tempfile.TemporaryDirectory() as root:
        unitdir = os.path.join(root, "etc/systemd/system")
        os.makedirs(unitdir)
        with open(os.path.join(unitdir, "wo-v.service"), "w") as f:
            f.write(text)
        out = subprocess.run(["systemd-analyze", "security", "--offline=yes", f"--root={root}",
                              "--no-pager", "wo-v.service"], capture_output=True, text=True).stdout
    m = re.search(r"Overall exposure level for \S+: ([\d.]+)", out)
    return m.group(1) if m else "?"


def parse_blocks(lines):
    """Blocks of systemctl show, one per unit or start."""
    blocks, cur = [], {}
    for line in lines + [""]:
        if not line.strip():
            if cur.get("Id"):
                blocks.append(cur)
            cur = {}
            continue
        k, _, value = line.partition("=")
        cur[k] = value
    return blocks


def variant_name(block):
    return block["Id"][len("wo-v-"):-len(".service")]


def ms(block, a, b):
    return (int(block[b]) - int(block[a])) / 1000


def cell(values):
    if not values:
        return "-"
    return f"**{statistics.median(values):.1f}** ({min(values):.1f}–{max(values):.1f})"


def summary(names, boots, rounds, jobs, smp, commit, when):
    """The markdown section, and the starts that failed. names are the
    variants; boots holds (variant at boot or None, parsed report) of each
    boot: the ones with the variants' starts, and the ones with the link off."""
    runs = {name: {"main": [], "unit": [], "medians": []} for name in names}
    at_boot = {name: {"run": [], "first_line": [], "target": []} for name in AT_BOOT}
    ordering = {}
    failed = []
    for boot_variant, report in boots:
        raw = report["sections"]
        for block in parse_blocks(raw.get("sandbox-ordering", [])):
            ordering[variant_name(block)] = (block.get("After", ""), block.get("RequiresMountsFor", ""))
        per_boot = {}
        for s in parse_blocks(raw.get("sandbox-starts", [])):
            name = variant_name(s)
            if name not in runs:
                continue
            if s.get("Result") != "success" or s.get("ExecMainStatus") != "0":
                failed.append(f"{name}: result {s.get('Result')}, status {s.get('ExecMainStatus')}")
                continue
            runs[name]["main"].append(ms(s, "ExecMainStartTimestampMonotonic", "ExecMainExitTimestampMonotonic"))
            unit = ms(s, "InactiveExitTimestampMonotonic", "ActiveEnterTimestampMonotonic")
            runs[name]["unit"].append(unit)
            per_boot.setdefault(name, []).append(unit)
        for name, values in per_boot.items():
            runs[name]["medians"].append(statistics.median(values))
        if boot_variant is None:
            continue
        u = report["units"]["wait-online.service"]
        start = int(u["ExecMainStartTimestampMonotonic"]) / 1000
        r = at_boot[boot_variant]
        r["run"].append(ms(u, "ExecMainStartTimestampMonotonic", "ExecMainExitTimestampMonotonic"))
        target = report["units"].get("network-online.target", {}).get("ActiveEnterTimestampMonotonic", "0")
        if target != "0":
            r["target"].append(int(target) / 1000 - start)
        if report["journal"]:
            r["first_line"].append(min(t for t, _, _ in report["journal"]) * 1000 - start)
    md = ["## 7. The unit's sandbox on the device", "",
          f"Measured {when} with `tests/boot/boot_test.py --bench-sandbox {rounds}` (commit {commit}): "
          f"the Debian 12 armhf image of tests/boot/ (armmp kernel, systemd 252) under qemu-system-arm -M virt, "
          f"TCG, {smp} vCPU, {jobs} boots at a time on a host of {os.cpu_count()} cores that other work shared.", "",
          f"After each of {rounds} boots, with eth0 online (networkd, DHCPv4 and the link-local address), the "
          f"guest starts each variant of the unit {STARTS} times (`systemctl restart`, one after the other, in "
          "a random order each round) and reads its timestamps (`systemctl show`, monotonic): the main process "
          "from its start (fork) to its exit, and the unit from leaving inactive to active, which is what it "
          "holds `network-online.target` for when the network is already there. The score is "
          "`systemd-analyze security --offline=yes` of the variant. Each cell: **median** (min–max), "
          "milliseconds, over all starts.", "",
          "| Variant | Score | Main process, start → exit | Unit, start → active | Unit: range of the boots' medians "
          "| Unit: median − none's (− none running /bin/true's) |",
          "|---|---|---|---|---|---|"]
    for name, (what, text) in names.items():
        r = runs[name]
        # A variant running /bin/true is held against none running it.
        base = runs["none-true" if name.endswith("-true") else "none"]["unit"]
        delta = f"{statistics.median(r['unit']) - statistics.median(base):+.1f}" if r["unit"] and base else "-"
        spread = f"{min(r['medians']):.1f}–{max(r['medians']):.1f}" if r["medians"] else "-"
        md.append(f"| `{name}`: {what} | {score(text)} | {cell(r['main'])} | {cell(r['unit'])} | {spread} | {delta} |")
    md += ["", f"At boot, with the link off from the start, {rounds} boots of each: wait-online.service itself "
           "as one of three variants, with `-d`, the boots of the three in turn. Its run from its start "
           "(fork) to its exit (the 10 s count from the start of the tracking, after the set-up), to its "
           "first line in the journal (which stamps a line when it reads it: late under emulation), and to "
           "`network-online.target`; **median** (min–max), milliseconds:", "",
           "| At boot | n | Start → exit | Start → first line | Start → network-online.target |",
           "|---|---|---|---|---|"]
    for name, r in at_boot.items():
        md.append(f"| `{name}` | {len(r['run'])} | {cell(r['run'])} | {cell(r['first_line'])} | {cell(r['target'])} |")
    md += ["", "Ordering of each variant in the guest (`systemctl show -p After -p RequiresMountsFor`):", ""]
    for name in names:
        after, mounts = ordering.get(name, ("?", "?"))
        md.append(f"- `{name}`: After={' '.join(sorted(after.split()))}; RequiresMountsFor={mounts}")
    md.append("")
    if failed:
        md += [f"{len(failed)} starts failed and are left out: " + "; ".join(sorted(set(failed))), ""]
    return "\n".join(md), failed
