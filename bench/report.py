#!/usr/bin/env python3
"""Turns linreg_bench's JSON output into the tables of docs/performance.md and a plot.

    build/bench/bench/linreg_bench --benchmark_repetitions=5 \\
        --benchmark_enable_random_interleaving=true \\
        --benchmark_out=build/bench.json --benchmark_out_format=json
    python3 bench/report.py build/bench.json docs/performance.png

Prints Markdown tables (medians over the repetitions) on standard output and draws time per
element against problem size with gnuplot (Debian's gnuplot-nox).
"""
import json
import re
import subprocess
import sys
import tempfile

TRAINING_ITERATIONS = 100  # kTrainingIterations in bench_training.cpp


def medians(runs):
    """name -> real time in ns, the median where there are repetitions."""
    times = {}
    for run in runs:
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
            continue
        if run.get("run_type") == "iteration" and run.get("repetitions", 1) > 1:
            continue
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[run["time_unit"]]
        times[run["run_name"]] = run["real_time"] * scale
    return times


def shape(name):
    m = re.search(r"m:(\d+)/n:(\d+)", name)
    return int(m.group(1)), int(m.group(2))


def fmt(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def main(json_path, png_path):
    with open(json_path) as f:
        data = json.load(f)
    times = medians(data["benchmarks"])
    ours = {shape(k): v for k, v in times.items() if k.startswith("BM_Fit/")}
    peer = {shape(k): v for k, v in times.items() if k.startswith("BM_FitEigen/")}

    print(f"Per fit of {TRAINING_ITERATIONS} iterations (median):\n")
    print("| m × n | library | Eigen peer | library time / peer time | library ns per element |")
    print("|---|---|---|---|---|")
    for (m, n) in sorted(ours):
        per_element = ours[(m, n)] / (m * n * TRAINING_ITERATIONS)
        ratio = f"{ours[(m, n)] / peer[(m, n)]:.2f}" if (m, n) in peer else "—"
        peer_time = fmt(peer[(m, n)]) if (m, n) in peer else "—"
        print(f"| {m} × {n} | {fmt(ours[(m, n)])} | {peer_time} | {ratio} | {per_element:.3f} |")

    print("\nnormalizeFeatures and predict (median):\n")
    print("| benchmark | time |")
    print("|---|---|")
    for name, ns in sorted(times.items()):
        if name.startswith(("BM_NormalizeFeatures/", "BM_Predict/")):
            print(f"| {name} | {fmt(ns)} |")

    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as dat:
        for label, series in (("library", ours), ("Eigen", peer)):
            for n in sorted({n for (_, n) in series}):
                dat.write(f'# {label} n={n}\n')
                for m in sorted(mm for (mm, nn) in series if nn == n):
                    dat.write(f"{m * n} {series[(m, n)] / (m * n * TRAINING_ITERATIONS)}\n")
                dat.write("\n\n")
        dat_path = dat.name
    blocks = [(label, n) for label, series in (("library", ours), ("Eigen peer", peer))
              for n in sorted({n for (_, n) in series})]
    colours = {n: i + 1 for i, n in enumerate(sorted({n for (_, n) in blocks}))}
    plots = ", ".join(
        f"'{dat_path}' index {i} with linespoints lw 2 lc {colours[n]} "
        f"dt {1 if label == 'library' else 2} pt {6 if label == 'library' else 4} "
        f"title '{label}, n = {n}'"
        for i, (label, n) in enumerate(blocks))
    script = f"""
set terminal pngcairo size 900,560 font ',11'
set output '{png_path}'
set logscale x
set format x '10^{{%L}}'
set xlabel 'problem size m × n (values per iteration)'
set ylabel 'ns per element per iteration'
set title 'fit: time per element, {TRAINING_ITERATIONS} iterations, median'
set key top right
set grid
plot {plots}
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


if __name__ == "__main__":
    main(*sys.argv[1:3])
