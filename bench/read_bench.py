#!/usr/bin/env python3
"""Reading speed and memory of `linreg train --solver gd --iterations 1` against pandas.read_csv on the
same CSV, side by side in one run, rounds interleaved.

    /usr/bin/python3 bench/read_bench.py LINREG [DATA.csv] [ROUNDS]

DATA.csv defaults to build/bench-data.csv, written by bench/make_csv.py (1,000,000 rows of
17 random doubles at 17 significant digits, about 330 MB) if it is missing. Needs Debian's
python3-pandas and GNU time (scripts/install-deps --bench).
"""
import os
import subprocess
import sys
import tempfile
import time

import pandas


def run_linreg(linreg, data, model):
    # Through GNU time, whose own small process forks linreg: a child forked from this one
    # would start from this process's peak (which pandas has raised), and Linux keeps a
    # process's peak across exec.
    start = time.perf_counter()
    run = subprocess.run(["/usr/bin/time", "-f", "%M", linreg, "train", data, "--model", model,
                          "--solver", "gd", "--iterations", "1", "--quiet"], capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if run.returncode != 0:
        sys.exit(f"linreg failed with status {run.returncode}: {run.stderr}")
    return seconds, int(run.stderr.split()[-1]) * 1024


def run_pandas(data):
    start = time.perf_counter()
    frame = pandas.read_csv(data)
    seconds = time.perf_counter() - start
    return seconds, frame.shape


def main():
    linreg = os.path.abspath(sys.argv[1])
    data = sys.argv[2] if len(sys.argv) > 2 else "build/bench-data.csv"
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    if not os.path.exists(data):
        subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "make_csv.py"),
                        data], check=True)
    with tempfile.TemporaryDirectory() as scratch:
        model = os.path.join(scratch, "model.json")
        ours, theirs, peaks = [], [], []
        shape = None
        for _ in range(rounds):
            seconds, peak = run_linreg(linreg, data, model)
            ours.append(seconds)
            peaks.append(peak)
            seconds, shape = run_pandas(data)
            theirs.append(seconds)
    rows, columns = shape
    doubles = rows * columns * 8
    ours.sort()
    theirs.sort()
    median = lambda v: v[len(v) // 2]
    print(f"data: {data}, {os.path.getsize(data) / 1e6:.0f} MB, {rows} rows x {columns} columns;"
          f" {os.cpu_count()} cores; pandas {pandas.__version__}")
    print(f"linreg train --solver gd --iterations 1: median {median(ours):.2f} s of {rounds}"
          f" ({', '.join(f'{s:.2f}' for s in ours)})")
    print(f"pandas.read_csv:             median {median(theirs):.2f} s of {rounds}"
          f" ({', '.join(f'{s:.2f}' for s in theirs)})")
    print(f"time ratio linreg / pandas:  {median(ours) / median(theirs):.2f}")
    print(f"linreg peak resident memory: {max(peaks) / 1e6:.0f} MB ="
          f" {max(peaks) / doubles:.2f} x the data's doubles ({doubles / 1e6:.0f} MB)")


if __name__ == "__main__":
    main()
