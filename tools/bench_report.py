#!/usr/bin/env python3
"""Runs the benchmark programs of a build and prints each figure with its ratio against the
reference measured in the same run.

A benchmark source names its reference in one line at its top:
    // Reference: BM_Direct for BM_Layer
    // Reference: BM_CurlProgram/* for BM_DownloadFromFtp/*
A "*" stands for the same rest of the name on both sides (a capture or an argument). The program
is the source's name without ".cpp", built into the same folder below the build's bench/.

Extra arguments are regular expressions: those that match a program's name pick the programs to
run (all of each); the others pick benchmarks by name in every program run.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

REFERENCE = re.compile(r"^//\s*Reference:\s*(\S+)\s+for\s+(\S+)")
UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def references(source):
    pairs = []
    with open(source, encoding="utf-8") as f:
        for line in f:
            m = REFERENCE.match(line.strip())
            if m:
                pairs.append((m.group(1), m.group(2)))
    return pairs


def base_name(name):
    """The benchmark's name without the run options Google Benchmark appends."""
    parts = [p for p in name.split("/")
             if not re.match(r"^(iterations|real_time|min_time|repeats|threads|manual_time)", p)]
    return "/".join(parts)


def pattern(glob):
    return re.compile("^" + re.escape(glob).replace(r"\*", "(.*)") + "$")


def run(program, source, name_filter):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        args = [program, "--benchmark_out=" + out.name, "--benchmark_out_format=json"]
        if name_filter:
            args.append("--benchmark_filter=" + name_filter)
        code = subprocess.call(args)
        if code != 0:
            print(f"{os.path.basename(program)}: exited with {code}")
            return False
        try:
            data = json.load(open(out.name, encoding="utf-8"))
        except ValueError:
            return True  # the filter left nothing of this program
    times = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration" or "real_time" not in b:
            continue
        times[base_name(b["name"])] = (b["real_time"] * UNIT_NS[b.get("time_unit", "ns")])
    prog = os.path.basename(program)
    lines = []  # (benchmark run, its reference) for each reference line that measures it
    for reference, measured in references(source):
        measured_re = pattern(measured)
        for name in sorted(times):
            m = measured_re.match(name)
            if m:
                ref_name = reference.replace("*", m.group(1)) if m.groups() else reference
                lines.append((name, ref_name))
    # A benchmark that another reference line compares is not short of a reference.
    compared = {name for name, ref_name in lines if ref_name in times}
    for name, ref_name in lines:
        ns = times[name]
        if ref_name in times:
            ratio = ns / times[ref_name] if times[ref_name] else float("inf")
            print(f"{prog}: {name} vs {ref_name}: {fmt(ns)} vs {fmt(times[ref_name])}: "
                  f"{ratio:.2f}x")
        elif name not in compared:
            print(f"{prog}: {name}: {fmt(ns)} (reference {ref_name} not run)")
    return True


def fmt(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def programs(build, sources):
    """(name, program, source) of each benchmark source, in folder and name order."""
    found = []
    for folder in sorted(os.listdir(sources)):
        src_dir = os.path.join(sources, folder)
        if not os.path.isdir(src_dir):
            continue
        for source in sorted(os.listdir(src_dir)):
            if source.endswith(".cpp"):
                found.append((source[:-4], os.path.join(build, folder, source[:-4]),
                              os.path.join(src_dir, source)))
    return found


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: bench_report.py BUILD_BENCH_DIR SOURCE_BENCH_DIR [NAME ...]")
    build, sources, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    # Each program's lines stay beside its table, and are kept if a later program hangs.
    sys.stdout.reconfigure(line_buffering=True)
    found = programs(build, sources)
    # Names that match a program pick programs; the others pick benchmarks in them by name.
    program_names = [n for n in names if any(re.search(n, prog) for prog, _, _ in found)]
    bench_names = [n for n in names if n not in program_names]
    name_filter = "|".join(bench_names) or None
    ok = True
    for prog, program, source in found:
        if program_names and not any(re.search(n, prog) for n in program_names):
            continue
        if os.access(program, os.X_OK):
            ok = run(program, source, name_filter) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
