#!/usr/bin/env python3
"""Runs the build row, merges it with the client's and the in-process figures and prints the Markdown table.

  report.py --client FIGURES.json --out LATEST.json [--inproc FIGURES.json] [--build-row SRC_DIR JOBS]

The build row times clean builds in a fresh folder (ccache off): the bare echo server (the floor),
then corvane_core, then the rest of the tree. Machine facts go into the JSON next to the rows.
"""
import argparse
import datetime
import json
import math
import os
import platform
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time


def timed(cmd, env):
    """Runs cmd; (wall seconds, CPU seconds of the children)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def build_rows(src, jobs):
    env = dict(os.environ, CCACHE_DISABLE="1")
    folder = tempfile.mkdtemp(prefix="corvane-build-bench-")
    try:
        configure = [
            "cmake",
            "-S",
            src,
            "-B",
            folder,
            "-G",
            "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DCMAKE_CXX_COMPILER=" + os.environ.get("CXX", "clang++-19"),
        ]
        conf_wall, conf_cpu = timed(configure, env)
        ninja = ["ninja", "-C", folder, "-j", str(jobs)]
        echo_wall, echo_cpu = timed(ninja + ["corvane_bench_echo"], env)
        core_wall, core_cpu = timed(ninja + ["corvane_core"], env)
        rest_wall, rest_cpu = timed(ninja, env)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    whole_wall = conf_wall + echo_wall + core_wall + rest_wall
    whole_cpu = conf_cpu + echo_cpu + core_cpu + rest_cpu

    def value(wall, cpu):
        return {
            "value": round(wall, 1),
            "unit": "s",
            "cpu_s": round(cpu, 1),
            "cores_used": round(cpu / wall, 2),
            "jobs": jobs,
        }

    floor = value(echo_wall, echo_cpu)
    return [
        {
            "id": "6a",
            "path": "clean build of corvane_core (s)",
            "hub": value(core_wall, core_cpu),
            "floor": floor,
            "floor_name": "one bare Beast TU (echo server)",
            "target": "-",
        },
        {
            "id": "6b",
            "path": "clean build of the whole tree, configure included (s)",
            "hub": value(whole_wall, whole_cpu),
            "floor": floor,
            "floor_name": "one bare Beast TU (echo server)",
            "target": "-",
        },
    ]


def machine_facts():
    facts = {
        "cores": os.cpu_count(),
        "cpu_model": None,
        "kernel": platform.release(),
        "load_average": os.getloadavg(),
        "mem_total_mib": None,
        "bench_cpus": os.environ.get("BENCH_CPUS") or None,
    }
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    facts["cpu_model"] = line.split(":", 1)[1].strip()
                    break
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    facts["mem_total_mib"] = int(line.split()[1]) // 1024
    except OSError:
        pass
    try:
        facts["compiler"] = subprocess.run(
            [os.environ.get("CXX", "clang++-19"), "--version"], capture_output=True, text=True
        ).stdout.splitlines()[0]
    except (OSError, IndexError):
        facts["compiler"] = None
    return facts


def fmt(x):
    if x is None:
        return "-"
    if isinstance(x, int):
        return str(x)
    if x >= 100:
        return f"{x:.0f}"
    if x >= 10:
        return f"{x:.1f}"
    return f"{x:.3f}" if x < 1 else f"{x:.2f}"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return "-"
    return f"{a / b:.1f}x"


def ratio_cells(r, h, f):
    """The hub/floor columns: the medians' ratios, or for a row of pairs the pairs' median and p99."""
    pairs = r.get("pair_ratio")
    if pairs:
        return f"{pairs['p50']:.1f}x of pairs | {pairs['p99']:.1f}x of pairs"
    return f"{ratio(h[0], f[0])} | {ratio(h[1], f[1])}"


def cells(fig):
    """(p50, p99, max) of a figure, or (value, -, -) of a single value."""
    if not fig:
        return (None, None, None)
    if "value" in fig:
        return (fig["value"], None, None)
    return (fig["p50"], fig["p99"], fig["max"])


STAT = r"(?:p[0-9]{1,2}|max)"
NUMBER = r"[0-9]+(?:\.[0-9]+)?"
# One clause of a goal. "rate >= Rx floor (time <= Kx)" is judged on the time's median; "[stats] <=
# Kx floor" on each statistic named (p50 when none is); "[stats] <= floor + D ms" on each one's margin.
CLAUSE = re.compile(
    rf"rate\s*>=\s*{NUMBER}x\s*floor\s*\(\s*time\s*<=\s*(?P<rate_k>{NUMBER})x\s*\)"
    rf"|(?P<margin_stats>{STAT}(?:\s*,\s*{STAT})*)?\s*<=\s*floor\s*\+\s*(?P<d>{NUMBER})\s*ms"
    rf"|(?P<ratio_stats>{STAT}(?:\s*,\s*{STAT})*)?\s*<=?\s*(?P<k>{NUMBER})x(?:\s*floor)?"
)
# Words a goal may hold besides its clauses: how a row of pairs is judged, and the joints.
QUALIFIERS = ("of each hub/floor pair",)


NOT_MEASURED = "not measured"
NOT_JUDGED = "not judged"


def finite(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x)


def side_measured(fig):
    """Whether a side's figure holds work: present, not flagged as measuring nothing, samples taken."""
    if not fig or fig.get("no_work"):
        return False
    n = fig.get("n", 1)
    return finite(n) and n > 0


def goal_checks(r):
    """The checks a row's goal names, (statistic, limit, "ratio" | "margin") each; None when the row has
    no goal ("-", or information only), NOT_JUDGED when some of its text is no clause this reads."""
    target = (r.get("target") or "-").split(";")[0].strip()
    if target in ("", "-") or target.startswith("information"):
        return None
    checks = []
    rest = target
    for m in CLAUSE.finditer(target):
        if m.group("rate_k"):
            checks.append(("p50", float(m.group("rate_k")), "ratio"))
        else:
            kind = "margin" if m.group("d") else "ratio"
            stats = m.group("margin_stats") if kind == "margin" else m.group("ratio_stats")
            limit = float(m.group("d") if kind == "margin" else m.group("k"))
            checks += [(stat.strip(), limit, kind) for stat in (stats or "p50").split(",")]
        rest = rest.replace(m.group(0), " ", 1)
    for words in QUALIFIERS:
        rest = rest.replace(words, " ")
    if not checks or re.sub(r"[\s,]|\band\b", "", rest):
        return NOT_JUDGED
    return checks


def judged_figures(r, checks):
    """[(statistic, the figure judged, its limit, kind)], or NOT_MEASURED when the figures cannot answer
    a check (a side missing or measuring no work, a statistic missing, not finite, or a floor or a ratio
    that is not positive)."""
    hub, floor = r.get("hub"), r.get("floor")
    if not side_measured(hub) or not side_measured(floor):
        return NOT_MEASURED
    pairs = r.get("pair_ratio")
    if "pair_ratio" in r and not side_measured(pairs):
        return NOT_MEASURED
    out = []
    for stat, k, kind in checks:
        key = "value" if "value" in hub else stat
        h, f = hub.get(key), floor.get(key)
        if not finite(h) or not finite(f) or f <= 0 or h <= 0:
            return NOT_MEASURED
        if kind == "margin":
            out.append((stat, h - f, k, kind))
            continue
        # A row of hub/floor pairs is judged on the pairs' ratios (their median, their p99).
        ratio = pairs.get(stat) if pairs else h / f
        if not finite(ratio) or ratio <= 0:
            return NOT_MEASURED
        out.append((stat, ratio, k, kind))
    return out


def judge(r):
    """Whether a row meets its goal: True, False, None when it has none, NOT_JUDGED when the goal's text
    is not all clauses this reads, NOT_MEASURED when it has one that its figures cannot answer. A row
    not measured never counts as met.

    A goal is the text before any ";" (what follows is information): clauses "[stat[, stat...]] <= Kx
    floor", the statistic p50 when none is named (the value of a one-value row); "rate >= Rx floor
    (time <= Kx)" is judged on the time; "[stat[, stat...]] <= floor + D ms" on the margin. Every
    statistic a clause names is judged, and a statistic the row did not write is not measured.
    """
    checks = goal_checks(r)
    if checks is None or checks is NOT_JUDGED:
        return checks
    figures = judged_figures(r, checks)
    if figures is NOT_MEASURED:
        return NOT_MEASURED
    return all(x <= k for _, x, k, _ in figures)


def judged_text(r):
    """The figures a row is judged on, as the goal names them: "p50 1.52x", "p95 +56 ms"."""
    checks = goal_checks(r)
    if checks is None or checks is NOT_JUDGED:
        return "-"
    figures = judged_figures(r, checks)
    if figures is NOT_MEASURED:
        return "-"
    one_value = "value" in r["hub"]
    parts = []
    for stat, x, _, kind in figures:
        label = "" if one_value else stat + " "
        parts.append(f"{label}{x:+.0f} ms" if kind == "margin" else f"{label}{x:.2f}x")
    return ", ".join(parts)


def met_text(met, r=None):
    if met is NOT_MEASURED:
        text = "**not measured**"
    elif met is NOT_JUDGED:
        text = "**not judged**"
    else:
        text = "-" if met is None else ("yes" if met else "**no**")
    if r is not None and r.get("measured_again"):
        text += " (measured again)"
    if r is not None and r.get("misread"):
        # Samples whose reading failed its check bits: refused, never figures, and said here.
        text += f" ({r['misread']} misread samples refused)"
    return text


def summary(rows):
    """The line under the table: rows met of rows judged; rows not met, rows not measured and rows whose
    goal could not be read named."""
    judged = [judge(r) for r in rows]
    missed = [r["id"] for r, met in zip(rows, judged) if met is False]
    unmeasured = [r["id"] for r, met in zip(rows, judged) if met is NOT_MEASURED]
    unread = [r["id"] for r, met in zip(rows, judged) if met is NOT_JUDGED]
    met = judged.count(True)
    total = met + len(missed) + len(unmeasured)
    names = missed + [f"{i} (not measured)" for i in unmeasured]
    text = f"Goals met: {met} of {total} judged rows" + (f"; not met: {', '.join(names)}" if names else "")
    if unread:
        text += f"; not judged (goal not readable): {', '.join(unread)}"
    return text


def table(rows):
    out = [
        "| # | path | hub p50 | hub p99 | hub max | floor p50 | floor p99 | floor max | hub/floor p50 | hub/floor p99 | floor | target | judged | met |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        h, f = cells(r.get("hub")), cells(r.get("floor"))
        unit = "ms"
        for fig in (r.get("hub"), r.get("floor")):
            if fig and "unit" in fig:
                unit = fig["unit"]
        hub_cols = [fmt(v) for v in h]
        if r.get("hub") and "cores_used" in r["hub"]:
            hub_cols[1] = f"{r['hub']['cores_used']} cores"
            hub_cols[2] = f"-j{r['hub']['jobs']}"
        out.append(
            f"| {r['id']} | {r['path']} | "
            + " | ".join(hub_cols)
            + " | "
            + " | ".join(fmt(v) for v in f)
            + f" | {ratio_cells(r, h, f)} | "
            f"{r.get('floor_name', '-')} | {r.get('target', '-')} | {judged_text(r)} | {met_text(judge(r), r)} |"
        )
    return (
        "\n".join(out)
        + "\n\nTimes in ms unless the path says otherwise (rows 7: MiB of PSS, or threads; rows 29: per camera above the host without cameras, CPU in % of one core over the steady window and MiB of PSS); p50/p99/max over the timed requests after a warm-up. Build rows: wall time, then the cores used (CPU time / wall) and the jobs."
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--inproc", action="append", default=[], help="figures of corvane_bench_inproc (repeatable)")
    parser.add_argument("--build-row", nargs=2, metavar=("SRC", "JOBS"))
    args = parser.parse_args()

    with open(args.client) as f:
        figures = json.load(f)
    rows = figures["rows"]
    notes = figures.get("notes", [])
    for path in args.inproc:
        with open(path) as f:
            inproc = json.load(f)
        rows += inproc["rows"]
        notes += inproc.get("notes", [])
    if args.build_row:
        print("bench: clean builds (row 6)", file=sys.stderr, flush=True)
        rows += build_rows(args.build_row[0], int(args.build_row[1]))
    else:
        notes.append("row 6 not run (short run or --no-build)")

    text = table(rows)
    print(text)
    print("\n" + summary(rows) + "\n")
    for note in notes:
        print(f"- {note}")
    result = {
        "time": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "machine": machine_facts(),
        "short": figures.get("short", False),
        "counts": figures.get("counts"),
        "rows": rows,
        "notes": notes,
        "table": text,
    }
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(result, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
