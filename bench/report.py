#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns the raw runs of bench/run.sh into results.md and the plot's data.

    report.py RAW_DIR OUT_DIR

RAW_DIR holds runs.tsv (one line per run: figure, tool, count, run, ok, the
key=value line of spawn), idle/ (perf stat and /usr/bin/time outputs),
size.tsv and machine.txt. Writes OUT_DIR/results.md and RAW_DIR/plot-*.dat.
"""
import pathlib
import statistics
import sys

TOOLS = ["wait-online", "networkd", "poll", "floor", "floor-glib", "design"]
PEERS = ["networkd", "poll", "floor", "floor-glib", "design"]
NAMES = {
    "wait-online": "wait-online",
    "networkd": "systemd-networkd-wait-online",
    "poll": "polling loop",
    "floor": "floor",
    "floor-glib": "GLib+libmnl floor",
    "design": "design floor",
    "design-unspec": "design floor, one AF_UNSPEC address dump",
}
SHORT = {"networkd": "networkd", "poll": "polling", "floor": "floor", "floor-glib": "GLib floor",
         "design": "design floor"}
# The RTNL figure's tools, and its two conditions.
RTNL_TOOLS = ["wait-online", "design", "design-unspec"]
RTNL_FIGURES = [("rtnl-free", "RTNL free"), ("rtnl-busy", "RTNL busy")]
# systemd-networkd-wait-online's figures from an earlier measurement (2026-12-22),
# quoted beside the goals for comparison; not this run's.
EARLIER_PEER = {"reaction": 2.1, "idle_cpu_5s": 5.9, "idle_cs_5s": 7, "poll_cpu_5s": 268, "rss_mb": 7.3}


def parse_line(line):
    return {k: int(v) for k, v in (f.split("=", 1) for f in line.split())}


def load_runs(raw):
    """The figures of the runs that counted, and their CPU time (ms, user and
    system, from rusage), each by figure, tool and count; the same by run
    number, for the pairs of one round; the runs that failed (ok 0) and those
    too quick for the monitor (ok 2), counted by figure, tool and count."""
    runs = {}
    cpu = {}
    by_run = {}
    failed = {}
    outran = {}
    path = raw / "runs.tsv"
    if not path.exists():
        return runs, cpu, by_run, failed, outran
    for row in path.read_text().splitlines():
        figure, tool, count, run, ok, line = row.split("\t", 5)
        key = (figure, tool, int(count))
        if ok != "1":
            into = outran if ok == "2" else failed
            into[key] = into.get(key, 0) + 1
            continue
        v = parse_line(line)
        if figure in ("reaction", "scale-burst"):
            ms = (v["exit"] - v["notice"]) / 1e6
        else:
            ms = (v["exit"] - v["exec"]) / 1e6
        cpu_ms = (v["utime"] + v["stime"]) / 1e3
        runs.setdefault(key, []).append(ms)
        cpu.setdefault(key, []).append(cpu_ms)
        by_run.setdefault(key, {})[int(run)] = {"ms": ms, "cpu": cpu_ms}
    return runs, cpu, by_run, failed, outran


def load_idle(raw):
    """Per tool: CPU ms and context switches (perf stat), peak RSS KiB (time),
    wall s; and the same by run number (idle[tool]["by_run"][metric][run])."""
    idle = {t: {"cpu": [], "cs": [], "rss": [], "wall": [], "by_run": {"cpu": {}, "cs": {}, "rss": {}}} for t in TOOLS}
    d = raw / "idle"
    if not d.is_dir():
        return idle
    for f in sorted(d.iterdir()):
        parts = f.name.split(".")
        if len(parts) != 3 or parts[0] not in idle:
            continue
        tool, kind, run = parts
        if not run.isdigit():
            continue

        def add(metric, value, tool=tool, run=int(run)):
            idle[tool][metric].append(value)
            idle[tool]["by_run"][metric][run] = value

        if kind == "perf":
            for line in f.read_text().splitlines():
                cols = line.split(",")
                if len(cols) < 3 or not cols[0].replace(".", "").isdigit():
                    continue
                if cols[2].startswith("task-clock"):
                    add("cpu", float(cols[0]))
                elif cols[2].startswith("context-switches"):
                    add("cs", float(cols[0]))
        elif kind == "time":
            text = f.read_text().split()
            if text and text[-1].isdigit():
                add("rss", int(text[-1]))
    for f in d.glob("*.perf.*.spawn"):
        tool = f.name.split(".")[0]
        v = parse_line(f.read_text())
        if tool in idle and v.get("exit") and v.get("exec"):
            idle[tool]["wall"].append((v["exit"] - v["exec"]) / 1e9)
    return idle


def stats(values):
    if not values:
        return None
    return statistics.median(values), min(values), max(values), len(values)


def fmt(value, digits):
    return f"{value:.{digits}f}"


def cell(values, digits=2, scale=1.0):
    s = stats(values)
    if s is None:
        return "not run"
    med, lo, hi, _n = s
    return f"**{fmt(med * scale, digits)}** ({fmt(lo * scale, digits)}–{fmt(hi * scale, digits)})"


def ratio(ours, peer):
    a, b = stats(ours), stats(peer)
    if a is None or b is None or b[0] == 0:
        return "–"
    return f"{a[0] / b[0]:.2f}×"


def links(n):
    return "link" if n == 1 else "links"


def median(values):
    s = stats(values)
    return None if s is None else s[0]


def goal(ok, text, measured):
    if ok is None:
        return f"| {text} | {measured} | not measured |"
    return f"| {text} | {measured} | {'met' if ok else '**missed**'} |"


def write_plot_data(raw, runs):
    """One file per panel and tool, and plot-have.gp naming the tools with data."""
    have = {}
    for figure in ("reaction", "online"):
        for tool in TOOLS:
            # Latencies of zero cannot sit on a log axis; none should occur.
            values = sorted(v for v in runs.get((figure, tool, 1), []) if v > 0)
            if values:
                have.setdefault(figure, []).append(tool)
                lines = [f"{v:.6f} {(i + 1) / len(values):.4f}" for i, v in enumerate(values)]
                (raw / f"plot-{figure}-{tool}.dat").write_text("\n".join(lines) + "\n")
    counts = sorted({k[2] for k in runs if k[0].startswith("scale")})
    for figure in ("scale-online", "scale-burst"):
        for tool in TOOLS:
            lines = []
            for n in counts:
                s = stats(runs.get((figure, tool, n), []))
                if s and s[1] > 0:
                    lines.append(f"{n} {s[0]:.6f} {s[1]:.6f} {s[2]:.6f}")
            if lines:
                have.setdefault(figure, []).append(tool)
                (raw / f"plot-{figure}-{tool}.dat").write_text("\n".join(lines) + "\n")
    (raw / "plot-have.gp").write_text("".join(
        f'have_{figure.replace("-", "_")} = "{" ".join(have.get(figure, []))}"\n'
        for figure in ("reaction", "online", "scale-online", "scale-burst")))


def overlap(a, b):
    """Whether the ranges (min–max) of two sets of runs overlap."""
    return min(a) <= max(b) and min(b) <= max(a)


def floors_section(md, rows):
    """The three floors and wait-online side by side: what the libraries cost
    (GLib+libmnl floor − bare floor), what the design prescribes (design floor
    − GLib+libmnl floor) and what the tool adds (wait-online − design floor),
    as differences of medians, with whether the runs' ranges overlap."""
    lines = []
    n_min = None
    for label, values_of, digits in rows:
        bare, glib, design, ours = (values_of(t) for t in ("floor", "floor-glib", "design", "wait-online"))
        if not (bare and glib and design and ours):
            continue
        mb, mg, md_, mo = median(bare), median(glib), median(design), median(ours)

        def diff(hi, lo, a, b):
            return f"{hi - lo:+.{digits}f} ({'ranges overlap' if overlap(a, b) else 'apart'})"

        sets = (bare, glib, design, ours)
        n = "/".join(str(len(v)) for v in sets)
        n_min = min([len(v) for v in sets] + ([n_min] if n_min else []))
        lines.append(f"| {label} | {n} | {fmt(mb, digits)} | {fmt(mg, digits)} | {fmt(md_, digits)} | {fmt(mo, digits)} | "
                     f"{diff(mg, mb, glib, bare)} | {diff(md_, mg, design, glib)} | {diff(mo, md_, ours, design)} |")
    if not lines:
        return
    single = (" With a single run of each (a smoke run) no range can overlap unless the values are equal."
              if n_min == 1 else "")
    md.append("### The three floors and wait-online")
    md.append("")
    md.append("Medians of the runs above; the differences are differences of medians, and say whether the "
              "min–max ranges of the two sets of runs overlap. The GLib+libmnl floor minus the floor is what "
              "loading the libraries and running a main loop costs; the design floor minus the GLib+libmnl floor "
              "is what the work that wait-online's design prescribes costs (signal sources and GLib's worker "
              "thread, the configuration file, the link dump, the carrier check); wait-online minus the design "
              "floor is what the tool's own structure adds." + single)
    md.append("")
    md.append("| Figure | n (floor/GLib/design/ours) | floor | GLib+libmnl floor | design floor | wait-online | "
              "libraries: GLib floor − floor | design: design floor − GLib floor | tool: wait-online − design floor |")
    md.append("|---|---|---|---|---|---|---|---|---|")
    md.extend(lines)
    md.append("")


def paired(ours, peer):
    """Per-round ratios ours/peer of the runs that both have, by run number."""
    return [ours[k] / peer[k] for k in sorted(ours.keys() & peer.keys()) if peer[k] > 0]


def quartiles(values):
    q = statistics.quantiles(values, n=4) if len(values) > 1 else [values[0]] * 3
    return q[0], q[2]


def design_section(md, rows):
    """wait-online over the design floor, as a ratio of medians and as the
    median of the ratios of the two runs of each round (the tools alternate
    round by round, so a pair shares the machine's state), against 1.05."""
    lines = []
    for label, ours, design, goal_row in rows:
        ratios = paired(ours, design)
        if not ratios:
            continue
        of_medians = median(list(ours.values())) / median(list(design.values()))
        mid = statistics.median(ratios)
        lo, hi = quartiles(ratios)
        verdict = ("met" if mid <= 1.05 else "**missed**") if goal_row else ""
        lines.append(f"| {label} | {len(ratios)} | {of_medians:.2f}× | **{mid:.2f}×** ({lo:.2f}–{hi:.2f}) | {verdict} |")
    if not lines:
        return
    md.append("### wait-online against the design floor")
    md.append("")
    md.append("The design floor (bench/tools/nlfloor_design.c) does the least that a waiter built as wait-online "
              "is designed can do; the goal is wait-online within 1.05× of it on the reaction, the CPU time of an "
              "already-online run and the idle CPU time. Paired: the median, and the quartiles, of the ratios of "
              "wait-online's run to the design floor's run of the same round.")
    md.append("")
    md.append("| Figure | pairs | ratio of the medians | paired ratio: median (quartiles) | goal ≤ 1.05× |")
    md.append("|---|---|---|---|---|")
    md.extend(lines)
    md.append("")


def rtnl_section(md, raw, machine, r, rc):
    """The start under a busy RTNL: wait-online and the design floor with
    per-family address dumps, and the design floor with one AF_UNSPEC dump."""
    lines = []
    for figure, label in RTNL_FIGURES:
        for what, values_of, digits in (("exec → exit (ms)", r, 2), ("CPU (ms)", rc, 2)):
            cells = [cell(values_of(figure, t), digits) for t in RTNL_TOOLS]
            if all(c == "not run" for c in cells):
                continue
            ours, per_family, unspec = (values_of(figure, t) for t in RTNL_TOOLS)
            gain = (f"{median(unspec) - median(per_family):+.2f} "
                    f"({'ranges overlap' if overlap(unspec, per_family) else 'apart'})"
                    if unspec and per_family else "–")
            lines.append(f"| {label}: already online, {what} | " + " | ".join(cells) + f" | {gain} |")
    dumps = {}
    for state in ("free", "busy"):
        path = raw / f"rtnl-dumps-{state}.txt"
        if path.exists():
            for line in path.read_text().splitlines():
                name, *fields = line.split()
                dumps[(state, name)] = dict(f.split("=") for f in fields)
    if not lines and not dumps:
        return
    md.append("## 2b. Start while RTNL is busy")
    md.append("")
    md.append(f"Each round: the three tools start with `wo0` already online while `nlchurn` (bench/tools/nlchurn.c), in a "
              f"network namespace of its own, creates and deletes ifb links in {machine.get('rtnl threads', '?')} threads "
              f"(each request waited for: RTNL is the kernel's one lock, whatever the namespace), then the three again "
              f"once it has stopped. The load made {machine.get('rtnl cycles', '?')} links a second. The design floor "
              "asks for the addresses of each family in turn, as the Linux service does (the kernel serves one "
              "family's dump without RTNL); its AF_UNSPEC variant asks for every family at once (`rtnl_dump_all`, "
              "under RTNL). The last column is the AF_UNSPEC variant's median minus the per-family one's.")
    md.append("")
    md.append("| Figure | " + " | ".join(NAMES[t] for t in RTNL_TOOLS) + " | AF_UNSPEC − per family |")
    md.append("|---|---|---|---|---|")
    md.extend(lines)
    md.append("")
    if dumps:
        runs = (raw / "rtnl-dumps-runs.txt").read_text().strip() if (raw / "rtnl-dumps-runs.txt").exists() else "?"
        md.append(f"The dumps alone (`nldump`, bench/tools/nldump.c, in `wo0`'s namespace): each timed from its request "
                  f"to its NLMSG_DONE, {runs} of each, taking turns, with the same load and without it; µs.")
        md.append("")
        md.append("| Dump | RTNL free: p50 | p90 | p99 | max | RTNL busy: p50 | p90 | p99 | max |")
        md.append("|---|---|---|---|---|---|---|---|---|")
        for name, label in (("link", "links (RTM_GETLINK, AF_UNSPEC)"),
                            ("unspec", "addresses, every family at once (AF_UNSPEC)"),
                            ("family", "addresses, AF_INET then AF_INET6")):
            cells = []
            for state in ("free", "busy"):
                d = dumps.get((state, name), {})
                cells += [d.get(k, "–") for k in ("p50", "p90", "p99", "max")]
            md.append(f"| {label} | " + " | ".join(cells) + " |")
        md.append("")


def cores_text(machine):
    """The cores the run had, and the machine's when the run was pinned to fewer."""
    cores, total = machine.get("cores", "?"), machine.get("machine cores")
    if total and total != cores:
        return f"{cores} of its {total} cores (the run pinned with taskset)"
    return f"{cores} cores"


def main():
    raw, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    machine = dict(
        line.split(": ", 1) for line in (raw / "machine.txt").read_text().splitlines() if ": " in line
    )
    runs, cpu, by_run, failed, outran = load_runs(raw)
    idle = load_idle(raw)
    write_plot_data(raw, runs)

    def r(figure, tool, n=1):
        return runs.get((figure, tool, n), [])

    def rc(figure, tool, n=1):
        return cpu.get((figure, tool, n), [])

    def pairs(figure, tool, what, n=1):
        return {k: v[what] for k, v in by_run.get((figure, tool, n), {}).items()}

    md = []
    md.append("# wait-online benchmarks")
    md.append("")
    md.append(
        f"Measured {machine.get('date', '?')} on this project's development machine: "
        f"{machine.get('cpu', '?')}, {cores_text(machine)}, {machine.get('memory', '?')}, "
        f"{machine.get('virtualization', '?')}, Linux {machine.get('kernel', '?')}, "
        f"{machine.get('os', '?')}, systemd {machine.get('systemd', '?')}. wait-online: "
        f"{machine.get('build', '?')} build of commit {machine.get('commit', '?')} "
        f"({machine.get('compiler', '?')}). Mode {machine.get('mode', '?')}, "
        f"{machine.get('runs', '?')} runs of each figure and tool, the tools alternating run by run; "
        f"the whole run took {machine.get('elapsed', '?')} s. "
        + (f"Load average (1, 5, 15 min) {machine['load']}: other work was running on the machine at the same time."
           if "load" in machine else "Other work may have been running on the machine at the same time.")
    )
    md.append("")
    md.append("Each cell: **median** (min–max). Ratios are wait-online's median over the peer's.")
    md.append("")

    header = "| Figure | " + " | ".join(NAMES[t] for t in TOOLS) + " | " + " | ".join(f"÷ {SHORT[p]}" for p in PEERS) + " |"
    md.append(header)
    md.append("|" + "---|" * (1 + len(TOOLS) + len(PEERS)))

    def row(label, values_of, digits=2, scale=1.0):
        cells = [cell(values_of(t), digits, scale) for t in TOOLS]
        ratios = [ratio(values_of("wait-online"), values_of(p)) for p in PEERS]
        md.append(f"| {label} | " + " | ".join(cells) + " | " + " | ".join(ratios) + " |")

    row("1. Reaction, RTM_NEWADDR → exit (ms)", lambda t: r("reaction", t), 3)
    row("2. Already online, exec → exit (ms)", lambda t: r("online", t), 2)
    row("2. Already online: CPU time (ms)", lambda t: rc("online", t), 2)
    row("3. Idle: CPU time over the wait (ms)", lambda t: idle[t]["cpu"], 2)
    row("3. Idle: context switches", lambda t: idle[t]["cs"], 0)
    row("3. Idle: peak RSS (MiB)", lambda t: [k / 1024 for k in idle[t]["rss"]], 2)
    row("3. Idle: length of the wait (s)", lambda t: idle[t]["wall"], 2)
    counts = sorted({k[2] for k in runs if k[0].startswith("scale")})
    for n in counts:
        row(f"4. {n} {links(n)} online, exec → exit (ms)", lambda t, n=n: r("scale-online", t, n), 2)
    for n in counts:
        row(f"4. {n} {links(n)} in one burst, last address → exit (ms)", lambda t, n=n: r("scale-burst", t, n), 2)
    for figure, label in (("scale-online", "exec → exit"), ("scale-burst", "burst")):
        if 100 in counts and 1000 in counts:
            cells = []
            for t in TOOLS:
                a, b = median(r(figure, t, 100)), median(r(figure, t, 1000))
                cells.append(f"{b / a:.1f}×" if a and b else "–")
            md.append(f"| 4. Growth 100 → 1000 links, {label} | " + " | ".join(cells) + " |" * (len(PEERS) + 1))
    md.append("")

    fails = sum(failed.values())
    if fails:
        md.append(f"**{fails} run{'s' if fails != 1 else ''} failed** and are left out of the figures: " + ", ".join(
            f"{f} {NAMES[t]} ({n} links): {c}" for (f, t, n), c in sorted(failed.items())) + ".")
        md.append("")
    quick = sum(outran.values())
    if quick:
        md.append(f"**{quick} run{'s were' if quick != 1 else ' was'} too quick for the monitor**: the tool went online before spawn's "
                  "monitor thread stamped the last notification, so they give no figure and are left out: " +
                  ", ".join(f"{f} {NAMES[t]} ({n} links): {c}" for (f, t, n), c in sorted(outran.items())) + ".")
        md.append("")

    floor_rows = [
        ("1. Reaction (ms)", lambda t: r("reaction", t), 3),
        ("2. Already online (ms)", lambda t: r("online", t), 2),
        ("2. Already online, CPU (ms)", lambda t: rc("online", t), 2),
        ("3. Idle CPU (ms)", lambda t: idle[t]["cpu"], 2),
        ("3. Idle context switches", lambda t: idle[t]["cs"], 0),
        ("3. Idle peak RSS (MiB)", lambda t: [k / 1024 for k in idle[t]["rss"]], 2),
    ]
    for n in counts:
        floor_rows.append((f"4. {n} {links(n)} online (ms)", lambda t, n=n: r("scale-online", t, n), 2))
    for n in counts:
        floor_rows.append((f"4. {n} {links(n)} in one burst (ms)", lambda t, n=n: r("scale-burst", t, n), 2))
    floors_section(md, floor_rows)

    design_rows = [
        ("1. Reaction", pairs("reaction", "wait-online", "ms"), pairs("reaction", "design", "ms"), True),
        ("2. Already online, exec → exit", pairs("online", "wait-online", "ms"), pairs("online", "design", "ms"), False),
        ("2. Already online, CPU", pairs("online", "wait-online", "cpu"), pairs("online", "design", "cpu"), True),
        ("3. Idle CPU", idle["wait-online"]["by_run"]["cpu"], idle["design"]["by_run"]["cpu"], True),
        ("3. Idle peak RSS", idle["wait-online"]["by_run"]["rss"], idle["design"]["by_run"]["rss"], False),
    ]
    for n in counts:
        design_rows.append((f"4. {n} {links(n)} online, exec → exit", pairs("scale-online", "wait-online", "ms", n),
                            pairs("scale-online", "design", "ms", n), False))
    for n in counts:
        design_rows.append((f"4. {n} {links(n)} in one burst", pairs("scale-burst", "wait-online", "ms", n),
                            pairs("scale-burst", "design", "ms", n), False))
    design_section(md, design_rows)
    rtnl_section(md, raw, machine, r, rc)

    md.append("## 5. Size")
    md.append("")
    md.append("| Program | Arch | Stripped binary (bytes) | Shared libraries it loads beyond libc and libm (bytes) |")
    md.append("|---|---|---|---|")
    size_path = raw / "size.tsv"
    if size_path.exists():
        for line in size_path.read_text().splitlines():
            tool, arch, size, libs = (line.split("\t") + ["", "", "", ""])[:4]
            names = raw / (f"size.libs.{tool}" + ("-armhf" if arch == "armhf" else ""))
            extra = f" ({names.read_text().strip()})" if names.exists() and names.read_text().strip() else ""
            if tool == "poll":
                md.append(f"| {NAMES[tool]} | {arch} | {size} (the script) | {libs} (sh, ip, grep, seq, sleep themselves) |")
            else:
                md.append(f"| {NAMES[tool]} | {arch} | {size} | {libs or '–'}{extra} |")
    md.append("")

    md.append("## Goals")
    md.append("")
    md.append("| Goal | Measured | |")
    md.append("|---|---|---|")
    ours_re, sd_re, floor_re = median(r("reaction", "wait-online")), median(r("reaction", "networkd")), median(r("reaction", "floor"))
    if ours_re is not None and sd_re is not None:
        md.append(goal(ours_re <= sd_re / 4, "Reaction ≤ ¼ of systemd-networkd-wait-online's",
                       f"{ours_re:.3f} ms vs ¼ × {sd_re:.3f} ms = {sd_re / 4:.3f} ms (measured earlier, 2026-12-22: {EARLIER_PEER['reaction']} ms)"))
    else:
        md.append(goal(None, "Reaction ≤ ¼ of systemd-networkd-wait-online's", "–"))
    if ours_re is not None and floor_re is not None:
        md.append(goal(ours_re - floor_re <= 0.3, "Reaction within 0.3 ms of the floor",
                       f"{ours_re - floor_re:+.3f} ms ({ours_re:.3f} vs {floor_re:.3f} ms)"))
    ours_on, sd_on = median(r("online", "wait-online")), median(r("online", "networkd"))
    if ours_on is not None and sd_on is not None:
        md.append(goal(ours_on <= sd_on / 2, "Already online ≤ ½ of systemd-networkd-wait-online's",
                       f"{ours_on:.2f} ms vs ½ × {sd_on:.2f} ms = {sd_on / 2:.2f} ms"))
    cpu, cs, rss = median(idle["wait-online"]["cpu"]), median(idle["wait-online"]["cs"]), median(idle["wait-online"]["rss"])
    if cpu is not None:
        md.append(goal(cpu < 1.0, "Idle: under 1 ms of CPU over the 10 s",
                       f"{cpu:.3f} ms (max {max(idle['wait-online']['cpu']):.3f}); networkd-wait-online {median(idle['networkd']['cpu']) or 0:.3f} ms, polling loop {median(idle['poll']['cpu']) or 0:.1f} ms"))
    if cs is not None:
        md.append(goal(cs < 5, "Idle: under 5 context switches over the 10 s",
                       f"{cs:.0f} (max {max(idle['wait-online']['cs']):.0f}); networkd-wait-online {median(idle['networkd']['cs']) or 0:.0f}"))
    if rss is not None:
        md.append(goal(rss / 1024 < 4.0, "Peak RSS under 4 MiB",
                       f"{rss / 1024:.2f} MiB; networkd-wait-online {(median(idle['networkd']['rss']) or 0) / 1024:.2f} MiB (measured earlier, 2026-12-22: {EARLIER_PEER['rss_mb']} MB)"))
    big, mid = median(r("scale-online", "wait-online", 1000)), median(r("scale-online", "wait-online", 100))
    if big is not None:
        md.append(goal(big < 100, "1000 links: exec → exit under 100 ms", f"{big:.2f} ms"))
    if big is not None and mid is not None:
        md.append(goal(big / mid < 15, "Growth from 100 to 1000 links under 15×", f"{big / mid:.1f}× ({mid:.2f} → {big:.2f} ms)"))
    md.append("")

    md.append("## How each figure is measured")
    md.append("")
    md.append(f"""Every run goes through `spawn` (bench/tools/spawn.c), which enters the tool's namespaces
first, so that entering them is not timed, then forks; the child takes CLOCK_MONOTONIC just
before `execve` (**exec**). The parent holds a pidfd of the child and takes CLOCK_MONOTONIC when
it becomes readable, that is when the process has ended (**exit**); `wait4` then gives its
status and rusage (the CPU figures of single runs: user plus system time). The configuration
file's name goes into the tool's environment from spawn itself (`-e`), so no `env` is exec'd
inside the figure.

- Topology: for wait-online, the polling loop and the floors, a veth pair between two network
  namespaces made by the bench, `wo0` measured, its peer up (carrier), IPv6 off in every
  namespace. For systemd-networkd-wait-online the same pair in two more namespaces, `wo0` managed
  by systemd-networkd 252 (`.network`: `Address=198.51.100.2/24`, `LLDP=no`, no link-local, no RA)
  running without systemd as PID 1: in a private mount namespace with `/sys` remounted
  read-only, tmpfs on `/run/systemd` (and `/run/dbus`), the `.network` file in
  `/run/systemd/network/`; systemd-networkd-wait-online runs in its mount and network
  namespaces and is called with `-4`. wait-online and the design floor read a key file `[wo0] ipv4=static
  ipv4-addresses=198.51.100.2 ipv6=disabled`.
- 1. Reaction: the tool is started, and once it has used no CPU for 30 ms (systemd-networkd too,
  for its peer) the trigger runs: `nlburst addr-add 198.51.100.2/24 wo0` (one RTM_NEWADDR
  request), or for systemd-networkd the veth peer is set up, on which networkd adds the
  address itself. The polling loop is not waited for: the trigger comes 100–200 ms (random)
  after its start, at a random phase of its 100 ms sleep. The kernel's notification is
  timestamped by spawn's monitor, a thread blocked on a NETLINK_ROUTE socket in the same
  namespace, joined to the IPv4 address group, which takes CLOCK_MONOTONIC as each RTM_NEWADDR
  arrives. Where nlburst made the address, the moment its `sendmsg` returned is an earlier bound
  when the monitor's own wake-up lagged (the kernel has sent every notification of a request
  before that `sendmsg` returns), and then counts instead. Figure: exit − that notification.
- 2. Already online: the address is on `wo0` (networkd: the link is configured), exit − exec.
- 3. Idle: `wo0` has carrier and no address (networkd's `wo0`: no carrier), so nothing happens
  and each tool waits until its own timeout: wait-online's 10 s, `--timeout=10`, the polling
  loop's 100 tries (10 s plus the cost of the tries), the floors' 10 s. Half of the runs go
  under `perf stat -e task-clock,context-switches` (CPU time and context switches of the
  tool and every child it made), the other half under `/usr/bin/time -f %M` (peak RSS);
  {machine.get('runs', '?')} of each, started {machine.get('idle batch', '?')} at a time in parallel, every tool in each batch.
- 4. Scale: 1, 10, 100, 1000 `{machine.get('link kind', 'ifb')}` links `wod0…` (the kernel of this machine has no
  dummy driver; ifb links are the same kind of software link: carrier as soon as they are up,
  no traffic), each with 198.51.100.2/32 when online. Exec → exit with all online, then the
  addresses are removed and, once the tool is idle, added in one burst: `nlburst` sends all the
  RTM_NEWADDR requests in one `sendmsg` (for systemd-networkd, whose links use
  `ActivationPolicy=manual`, all links are set up in one `sendmsg` and networkd adds the
  addresses). Figure: exit − the notification of the last address, taken as in 1. The polling
  loop counts global IPv4 addresses with one `ip -4 -o addr show` per try; the floors count links with an IPv4 address (the design floor: up, with carrier).
- 5. Size: `strip` (`arm-linux-gnueabihf-strip` for armhf) of a copy of each binary; the shared
  libraries are those `ldd` resolves.
- The floor (bench/tools/nlfloor.c) joins the IPv4 address group of a NETLINK_ROUTE socket, asks
  once for the current addresses, and exits at the first RTM_NEWADDR (or dump entry) that
  makes the count of links with an IPv4 address reach the wanted count: no configuration, no
  carrier check, no main loop. Built with `cc -O2`, linked to libc only.
- The GLib+libmnl floor (bench/tools/nlfloor_glib.c) is the same wait written on the libraries
  wait-online uses: the socket opened, bound and read with libmnl (`mnl_socket_open2`,
  `mnl_socket_bind`, `mnl_socket_recvfrom`, `mnl_cb_run`), watched with `g_unix_fd_add` from a
  GMainLoop on the default context, and a `g_timeout_add_seconds` timeout. Linked as wait-online
  is: libglib-2.0 and libmnl shared, `-z relro -z now`. Its difference from the floor is what
  the libraries cost (loading, relocation, the main loop).
- The design floor (bench/tools/nlfloor_design.c) does the least that a waiter built as
  wait-online is designed can do, on the same libraries linked the same way: GLib's loop with
  the three signal sources (`g_unix_signal_add`, which starts GLib's worker thread) and the 10 s
  `g_timeout_add_seconds`; the configuration file read with GKeyFile, the first group whose
  pattern matches a link's name deciding whether it is ignored; one libmnl socket joined to the
  groups the Linux service joins (links, IPv6 link info, IPv4 and IPv6 addresses), with its
  4 MiB receive buffer; a dump of the links, then of the IPv4 and of the IPv6 addresses (the
  RTNL figure's variant: one AF_UNSPEC address dump); it exits at the first usable address
  (IPv4 not of host scope, IPv6 neither tentative nor DAD-failed) of a link that is up, has
  carrier and is not loopback (at scale, once COUNT links are). Its difference from the
  GLib+libmnl floor is what that prescribed work costs; wait-online's difference from it is what
  the tool's own structure adds: the service's mirror, handles and notification queue, the
  tracker's records and subscriptions, the readiness checks against the whole configuration,
  the log lines.
- 2b. RTNL busy: `nlchurn` creates and deletes ifb links in a loop, in threads of its own and
  a namespace of its own, each request waited for, started before the round and stopped by its
  pid after it (bounded to 60 s in any case); the tools then start with `wo0` already online,
  as in 2, under the load and then without it.
- A run counts only when its tool exited the way a wait that succeeded (or, for idle, one that
  timed out) exits, and after the notification of every address of the burst. A run whose tool
  went online before spawn's monitor thread stamped the last notification (a busy machine can
  hold that thread back) is too quick to time: reported apart, without a figure. Any other run
  is reported as failed. wait-online's 10 s timeout, and the GLib+libmnl and design floors', is
  a `g_timeout_add_seconds`, which GLib fires on a whole-second tick, so their idle wait lasts
  between about 9 and 11 s.""")
    md.append("")
    md.append("![latency distributions](latency.png)")
    md.append("")
    # The boot figures come from another run (tests/boot/boot_test.py --bench),
    # kept in boot.md beside this file.
    boot = pathlib.Path(__file__).with_name("boot.md")
    if boot.exists() and machine.get("mode") == "full":
        md.append(boot.read_text().rstrip())
        md.append("")
    notes = pathlib.Path(__file__).with_name("notes.md")
    if notes.exists() and machine.get("mode") == "full":
        md.append(notes.read_text().rstrip())
        md.append("")
    (out / "results.md").write_text("\n".join(md) + "\n")


if __name__ == "__main__":
    main()
