# SPDX-License-Identifier: MIT
"""What the unit's sandbox costs on the device: the installed unit in
variants, from none of its sandbox to the sandbox drop-in, each a unit of its
own (wo-v-NAME.service) that the guest starts in turn, a number of times
after the boot, with the network already online (guest/wo-unit-bench).
boot_test.py --bench-sandbox ROUNDS boots ROUNDS times and writes the
medians, the ranges and each variant's systemd-analyze score."""

import os
import re
import statistics
import subprocess
import tempfile

# Starts of each variant in one boot.
STARTS = 10
UNIT = "lib/systemd/system/wait-online.service"
SANDBOX = "usr/share/doc/wait-online/examples/sandbox.conf"
# The unit's settings that are not its sandbox.
BASE = {"Type", "RemainAfterExit", "ExecStart", "TimeoutStartSec", "StandardOutput"}
# The process attributes of the shipped sandbox (prctl and umask); the rest
# of it are seccomp filters.
PROCESS = {"CapabilityBoundingSet", "NoNewPrivileges", "UMask"}
# The sandbox's own settings that make a user of the unit.
USER = {"DynamicUser", "PrivateUsers"}


def service_lines(text):
    """The key=value lines of the [Service] section, as (key, line)."""
    out, section = [], None
    for line in text.splitlines():
        s = line.strip()
        if s.startswith("[") and s.endswith("]"):
            section = s[1:-1]
        elif section == "Service" and s and s[0] not in "#;" and "=" in s:
            out.append((s.split("=", 1)[0].strip(), s))
    return out


def variants(tree):
    """{name: (what it is, [Service] lines)} from the installed unit and the
    sandbox drop-in of the tree."""
    with open(os.path.join(tree, UNIT)) as f:
        shipped = service_lines(f.read())
    with open(os.path.join(tree, SANDBOX)) as f:
        sandbox = service_lines(f.read())
    keys = {k for k, _ in shipped}
    missing = (BASE | PROCESS) - keys
    if missing:
        raise SystemExit(f"sandbox bench: the unit has no {sorted(missing)}")
    base = [line for k, line in shipped if k in BASE]
    ship = [line for _, line in shipped]
    return {
        "none": ("the unit without its sandbox", base),
        "process": ("+ " + ", ".join(sorted(PROCESS)), base + [l for k, l in shipped if k in PROCESS]),
        "shipped": ("+ the seccomp filters: the unit as shipped", ship),
        "ipaddressdeny": ("shipped + IPAddressDeny=any", ship + ["IPAddressDeny=any"]),
        "devicepolicy": ("shipped + DevicePolicy=closed", ship + ["DevicePolicy=closed"]),
        "protectclock": ("shipped + ProtectClock=yes", ship + ["ProtectClock=yes"]),
        "namespaces": ("shipped + sandbox.conf without " + ", ".join(sorted(USER)),
                       ship + [l for k, l in sandbox if k not in USER]),
        "sandbox": ("shipped + sandbox.conf", ship + [l for _, l in sandbox]),
    }


def unit_text(lines):
    return ("[Unit]\nDescription=wait-online, sandbox variant\nDefaultDependencies=no\n"
            "After=network.target\n\n[Service]\n" + "\n".join(lines) + "\n")


def install_variants(tree):
    """Writes each variant as /etc/systemd/system/wo-v-NAME.service; returns
    the variants."""
    names = variants(tree)
    for name, (_, lines) in names.items():
        with open(os.path.join(tree, "etc/systemd/system", f"wo-v-{name}.service"), "w") as f:
            f.write(unit_text(lines))
    return names


def score(lines):
    """systemd-analyze security's exposure of a variant, offline."""
    with tempfile.TemporaryDirectory() as root:
        unitdir = os.path.join(root, "etc/systemd/system")
        os.makedirs(unitdir)
        with open(os.path.join(unitdir, "wo-v.service"), "w") as f:
            f.write(unit_text(lines))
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
        key, _, value = line.partition("=")
        cur[key] = value
    return blocks


def variant_name(block):
    return block["Id"][len("wo-v-"):-len(".service")]


def cell(values):
    if not values:
        return "-"
    return f"**{statistics.median(values):.1f}** ({min(values):.1f}–{max(values):.1f})"


def summary(names, boots, jobs, smp, commit, when):
    """The markdown section, and the starts that failed; names are the
    variants, boots holds each boot's report sections."""
    runs = {name: {"main": [], "unit": [], "medians": []} for name in names}
    ordering = {}
    failed = []
    for report in boots:
        for block in parse_blocks(report.get("sandbox-ordering", [])):
            ordering[variant_name(block)] = (block.get("After", ""), block.get("RequiresMountsFor", ""))
        per_boot = {}
        for s in parse_blocks(report.get("sandbox-starts", [])):
            name = variant_name(s)
            if name not in runs:
                continue
            if s.get("Result") != "success" or s.get("ExecMainStatus") != "0":
                failed.append(f"{name}: result {s.get('Result')}, status {s.get('ExecMainStatus')}")
                continue
            t = {k: int(s[k]) / 1000 for k in ("InactiveExitTimestampMonotonic", "ExecMainStartTimestampMonotonic",
                                                 "ExecMainExitTimestampMonotonic", "ActiveEnterTimestampMonotonic")}
            main = t["ExecMainExitTimestampMonotonic"] - t["ExecMainStartTimestampMonotonic"]
            unit = t["ActiveEnterTimestampMonotonic"] - t["InactiveExitTimestampMonotonic"]
            runs[name]["main"].append(main)
            runs[name]["unit"].append(unit)
            per_boot.setdefault(name, []).append(unit)
        for name, values in per_boot.items():
            runs[name]["medians"].append(statistics.median(values))
    base = runs["none"]["unit"]
    md = ["## 7. The unit's sandbox on the device", "",
          f"Measured {when} with `tests/boot/boot_test.py --bench-sandbox {len(boots)}` (commit {commit}): "
          f"the Debian 12 armhf image of tests/boot/ (armmp kernel, systemd 252) under qemu-system-arm -M virt, "
          f"TCG, {smp} vCPU, {jobs} boots at a time on a host of {os.cpu_count()} cores that other work shared. "
          "After each boot, with eth0 online (networkd, DHCPv4 and the link-local address), the guest starts "
          f"each variant of the unit {STARTS} times, in a random order each round, and reads its timestamps "
          "(`systemctl show`, monotonic): the main process from its start (fork) to its exit, and the unit "
          "from leaving inactive to active, which is what it holds `network-online.target` for when the "
          f"network is already there. n = {len(boots)} boots × {STARTS} starts of each variant; the score is "
          "`systemd-analyze security --offline=yes` of the variant.", "",
          "Each cell: **median** (min–max), milliseconds.", "",
          "| Variant | Score | Main process, start → exit | Unit, start → active | Unit: range of the boots' medians | Unit: median − none |",
          "|---|---|---|---|---|---|"]
    for name, (what, lines) in names.items():
        r = runs[name]
        delta = f"{statistics.median(r['unit']) - statistics.median(base):+.1f}" if r["unit"] and base else "-"
        spread = f"{min(r['medians']):.1f}–{max(r['medians']):.1f}" if r["medians"] else "-"
        md.append(f"| `{name}`: {what} | {score(lines)} | {cell(r['main'])} | {cell(r['unit'])} | {spread} | {delta} |")
    md += ["", "Ordering of each variant in the guest (`systemctl show -p After -p RequiresMountsFor`):", ""]
    for name in names:
        after, mounts = ordering.get(name, ("?", "?"))
        md.append(f"- `{name}`: After={after}; RequiresMountsFor={mounts}")
    md.append("")
    if failed:
        md += [f"{len(failed)} starts failed and are left out: " + "; ".join(sorted(set(failed))), ""]
    return "\n".join(md), failed
