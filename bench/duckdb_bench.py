#!/usr/bin/env python3
"""linreg's train (least squares: read, solve, write the model) and predict against DuckDB's
load of the same CSV into a table, on the same CPUs, side by side, rounds taking turns.

    /usr/bin/python3 bench/duckdb_bench.py LINREG DATA.csv [ROUNDS [PAUSE]]

Run it under taskset to choose the CPUs; linreg train and DuckDB are given as many threads
as there are CPUs in the affinity mask (predict takes the free ones of them by default). Each figure is the median of ROUNDS (default 5) with its range, and
linreg's peak resident memory (GNU time) against the data's doubles. DATA.csv may be written by
bench/make_csv.py (its last column is the target). PAUSE (seconds, default 0) is slept before
every command: a user's first run, after memory freed before it went back to a virtual
machine's host (docs/performance.md, "Reading CSV"). Needs node and @duckdb/node-api in
build/npm (scripts/install-deps --bench).
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def timed(command):
    """Seconds and peak resident bytes of a command run through GNU time."""
    start = time.perf_counter()
    run = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if run.returncode != 0:
        sys.exit(f"{command[0]} failed with status {run.returncode}: {run.stderr}")
    return seconds, int(run.stderr.split()[-1]) * 1024, run.stdout


def duckdb(data, threads):
    run = subprocess.run(["node", os.path.join(HERE, "duckdb_load.mjs"), data, str(threads)],
                         capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"DuckDB failed: {run.stderr}")
    return float(run.stdout.split()[0])


def describe(name, values, unit="s"):
    values = sorted(values)
    return (f"{name}: median {statistics.median(values):.3f} {unit} "
            f"({values[0]:.3f} .. {values[-1]:.3f}, {len(values)} rounds)")


def main():
    linreg, data = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    pause = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
    cpus = len(os.sched_getaffinity(0))
    with open(data) as f:
        columns = f.readline().count(",") + 1
        rows = sum(1 for _ in f)
    doubles = rows * columns * 8
    train, predict, load, train_peak, predict_peak = [], [], [], [], []
    with tempfile.TemporaryDirectory() as scratch:
        model = os.path.join(scratch, "model.json")
        out = os.path.join(scratch, "predictions.csv")
        for r in range(rounds):
            sides = ["linreg", "duckdb"] if r % 2 == 0 else ["duckdb", "linreg"]
            for side in sides:
                time.sleep(pause)
                if side == "duckdb":
                    load.append(duckdb(data, cpus))
                    continue
                seconds, peak, _ = timed([linreg, "train", data, "--model", model, "--quiet",
                                          "--threads", str(cpus)])
                train.append(seconds)
                train_peak.append(peak)
                time.sleep(pause)
                seconds, peak, _ = timed([linreg, "predict", data, "--model", model, "--output",
                                          out])
                predict.append(seconds)
                predict_peak.append(peak)
    print(f"data: {data}, {os.path.getsize(data) / 1e6:.0f} MB, {rows} rows x {columns} "
          f"columns; {cpus} CPUs; a pause of {pause:g} s before each command")
    print(describe("linreg train (least squares)", train))
    print(describe("linreg predict", predict))
    print(describe("DuckDB CREATE TABLE AS read_csv", load))
    median = statistics.median
    print(f"train / DuckDB: {median(train) / median(load):.2f}; "
          f"predict / DuckDB: {median(predict) / median(load):.2f}")
    print(f"peak memory: train {max(train_peak) / 2**20:.0f} MiB = "
          f"{max(train_peak) / doubles:.2f} x the data's doubles ({doubles / 2**20:.0f} MiB); "
          f"predict {max(predict_peak) / 2**20:.0f} MiB")


if __name__ == "__main__":
    main()
