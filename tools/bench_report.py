#!/usr/bin/env python3
"""Runs the benchmark programs of a build and prints each figure with its ratio against the
reference measured in the same run.

A benchmark source names its reference in one line at its top:
    // Reference: BM_Direct for BM_Layer
    // Reference: BM_CurlProgram/* for BM_DownloadFromFtp/*
A "*" stands for the same rest of the name on both sides (a capture or an argument). The program
is the source's name without ".cpp", built into the same folder below the build's bench/.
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
    for reference, measured in references(source):
        ref_re, measured_re = pattern(reference), pattern(measured)
        for name, ns in sorted(times.items()):
            m = measured_re.match(name)
            if not m:
                continue
            ref_name = reference.replace("*", m.group(1)) if m.groups() else reference
            if ref_name not in times or not ref_re.match(ref_name):
                print(f"{prog}: {name}: {fmt(ns)} (reference {ref_name} not run)")
                continue
            ratio = ns / times[ref_name] if times[ref_name] else float("inf")
            print(f"{prog}: {name} vs {ref_name}: {fmt(ns)} vs {fmt(times[ref_name])}: "
                  f"{ratio:.2f}x")
    return True


def fmt(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: bench_report.py BUILD_BENCH_DIR SOURCE_BENCH_DIR [NAME ...]")
    build, sources, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    wanted = re.compile("|".join(names)) if names else None
    ok = True
    for folder in sorted(os.listdir(sources)):
        src_dir = os.path.join(sources, folder)
        if not os.path.isdir(src_dir):
            continue
        for source in sorted(os.listdir(src_dir)):
            if not source.endswith(".cpp"):
                continue
            prog_name = source[:-4]
            program = os.path.join(build, folder, prog_name)
            if not os.access(program, os.X_OK):
                continue
            # A name that matches the program runs all of it; otherwise names pick benchmarks.
            name_filter = None
            if wanted and not wanted.search(prog_name):
                name_filter = "|".join(names)
            ok = run(program, os.path.join(src_dir, source), name_filter) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
