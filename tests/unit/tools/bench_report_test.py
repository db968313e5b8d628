#!/usr/bin/env python3
"""The benchmark report run on stand-in benchmark programs: names that match a program pick the
programs, the others filter benchmarks by name; a reference line is printed for each figure."""
import os
import subprocess
import sys
import tempfile

REPORT = sys.argv[1]

# Each stand-in answers as a Google Benchmark program does: the benchmarks its filter matches go
# to --benchmark_out; with none it says so and writes nothing. It logs how it was called.
STAND_IN = """#!{python}
import json, re, sys
args = dict(a[2:].split("=", 1) for a in sys.argv[1:])
wanted = re.compile(args.get("benchmark_filter", "."))
with open({log!r}, "a") as log:
    log.write({name!r} + " " + args.get("benchmark_filter", "-") + "\\n")
print({name!r} + " ran", flush=True)
runs = [{{"name": n, "real_time": t, "time_unit": "ms"}} for n, t in {times!r} if wanted.search(n)]
if not runs:
    print("Failed to match any benchmarks against regex: " + wanted.pattern)
    sys.exit(0)
with open(args["benchmark_out"], "w") as out:
    json.dump({{"benchmarks": runs}}, out)
"""

PROGRAMS = {
    ("db", "db_bench"): (["// Reference: BM_Direct for BM_Layer"],
                         [("BM_Direct/iterations:1", 10.0), ("BM_Layer/iterations:1", 20.0)]),
    ("exchange", "upload_bench"): ([], [("BM_Upload", 1.0)]),
    ("pns", "pns_bench"): ([], [("BM_Crc32c", 1.0), ("BM_Compress", 1.0)]),
    ("pns", "pns_link_bench"): ([], [("BM_LinkPing", 1.0)]),
    ("packages", "zip_package_bench"): (
        ["// Reference: BM_UnzipProgram/* for BM_Extract/*",
         "// Reference: BM_LiblzmaDirect for BM_Extract/lzma"],
        [("BM_Extract/stored", 30.0), ("BM_UnzipProgram/stored", 60.0),
         ("BM_Extract/lzma", 40.0), ("BM_LiblzmaDirect", 80.0), ("BM_Extract/bzip2", 50.0)]),
}
ALL = ["db_bench -", "upload_bench -", "zip_package_bench -", "pns_bench -", "pns_link_bench -"]

# (arguments, the calls the programs saw, in run order)
CASES = [
    ([], ALL),
    (["upload_bench"], ["upload_bench -"]),
    (["db_bench", "upload_bench"], ["db_bench -", "upload_bench -"]),
    (["pns"], ["pns_bench -", "pns_link_bench -"]),
    (["BM_Crc"], [c.replace(" -", " BM_Crc") for c in ALL]),
    (["BM_Crc", "BM_Layer"], [c.replace(" -", " BM_Crc|BM_Layer") for c in ALL]),
    (["pns_bench", "BM_Crc"], ["pns_bench BM_Crc"]),
]


def lay_out(root):
    log = os.path.join(root, "calls.log")
    for (folder, name), (header, times) in PROGRAMS.items():
        for top in ("src", "build"):
            os.makedirs(os.path.join(root, top, folder), exist_ok=True)
        with open(os.path.join(root, "src", folder, name + ".cpp"), "w") as f:
            f.write("\n".join(header + ["#include <benchmark/benchmark.h>"]) + "\n")
        program = os.path.join(root, "build", folder, name)
        with open(program, "w") as f:
            f.write(STAND_IN.format(python=sys.executable, log=log, name=name, times=times))
        os.chmod(program, 0o755)
    return log


def report(root, names):
    # Into a pipe, as a run saved to a file; without the setting that would hide buffering.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    return subprocess.run([sys.executable, REPORT, os.path.join(root, "build"),
                           os.path.join(root, "src")] + names,
                          capture_output=True, text=True, check=True, env=env).stdout


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as root:
        log = lay_out(root)
        for names, calls in CASES:
            open(log, "w").close()
            out = report(root, names)
            with open(log) as f:
                seen = f.read().splitlines()
            if seen != calls:
                failures += 1
                print(f"FAIL {names}: ran {seen}, expected {calls}\n{out}")

        out = report(root, ["zip_package_bench", "db_bench"])
        # Each program's lines come right after its own run.
        expected = [
            "db_bench ran",
            "db_bench: BM_Layer vs BM_Direct: 20 ms vs 10 ms: 2.00x",
            "zip_package_bench ran",
            "zip_package_bench: BM_Extract/bzip2: 50 ms (reference BM_UnzipProgram/bzip2 not run)",
            "zip_package_bench: BM_Extract/stored vs BM_UnzipProgram/stored: 30 ms vs 60 ms: 0.50x",
            "zip_package_bench: BM_Extract/lzma vs BM_LiblzmaDirect: 40 ms vs 80 ms: 0.50x",
        ]
        lines = out.splitlines()
        if lines != expected:
            failures += 1
            print("FAIL reference lines:\n" + "\n".join(lines))
    print(f"{len(CASES) + 1 - failures} passed, {failures} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
