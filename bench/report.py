#!/usr/bin/env python3
"""Turns linreg_bench's JSON output into the tables of docs/performance.md and a plot.

    taskset -c 3 build/bench/bench/linreg_bench --benchmark_filter='BM_(Fit|FitEigen|FitLong|NormalizeFeatures|Predict|Latency)/' \\
        --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \\
        --benchmark_out=build/bench.json --benchmark_out_format=json
    taskset -c 0-7 build/bench/bench/linreg_bench --benchmark_filter=BM_FitThreads \\
        --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true \\
        --benchmark_out=build/bench-threads.json --benchmark_out_format=json
    python3 bench/report.py build/bench.json build/bench-threads.json docs/performance.png

Prints Markdown tables (medians over the repetitions) on standard output and draws, with
gnuplot (Debian's gnuplot-nox), time per element against problem size beside the speed-up
of each shape against its thread count.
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


def threaded_shape(name):
    m = re.search(r"m:(\d+)/n:(\d+)/threads:(\d+)", name)
    return int(m.group(1)), int(m.group(2)), int(m.group(3))


def fmt(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def main(json_path, threads_path, png_path):
    with open(json_path) as f:
        data = json.load(f)
    times = medians(data["benchmarks"])
    ours = {shape(k): v for k, v in times.items() if k.startswith("BM_Fit/")}
    peer = {shape(k): v for k, v in times.items() if k.startswith("BM_FitEigen/")}
    with open(threads_path) as f:
        threaded = {threaded_shape(k): v for k, v in medians(json.load(f)["benchmarks"]).items()
                    if k.startswith("BM_FitThreads/")}
    latency = {k.split("/")[1]: v / 1024 for k, v in times.items() if k.startswith("BM_Latency/")}

    print(f"Per fit of {TRAINING_ITERATIONS} iterations (median):\n")
    print("| m × n | library | Eigen peer | library time / peer time | library ns per element |")
    print("|---|---|---|---|---|")
    for (m, n) in sorted(ours):
        per_element = ours[(m, n)] / (m * n * TRAINING_ITERATIONS)
        ratio = f"{ours[(m, n)] / peer[(m, n)]:.2f}" if (m, n) in peer else "—"
        peer_time = fmt(peer[(m, n)]) if (m, n) in peer else "—"
        print(f"| {m} × {n} | {fmt(ours[(m, n)])} | {peer_time} | {ratio} | {per_element:.3f} |")

    if latency:
        add, mul, div = latency["add"], latency["mul"], latency["div"]
        bound = 3 * mul + 9 * add + div
        per_iteration = ours[(5, 2)] / TRAINING_ITERATIONS
        print(f"\nLatency (median): addition {add:.3f} ns, multiplication {mul:.3f} ns, "
              f"division {div:.3f} ns. One 5 × 2 iteration's chain, 3 multiplications, 9 "
              f"additions or subtractions and a division: {bound:.2f} ns; the fit takes "
              f"{per_iteration:.2f} ns per iteration, {per_iteration / bound:.2f}× the chain.")
        long_fit = [v for k, v in times.items() if k.startswith("BM_FitLong/")]
        if long_fit:
            per = long_fit[0] / 100000
            print(f"A fit of 100000 iterations takes {per:.2f} ns per iteration, "
                  f"{per / bound:.2f}× the chain.")
        print("\nFloor of an iteration at m rows (each sum is a chain of m additions): "
              + ", ".join(f"m = {m}: {m * add / 1e3:.3g} µs" for m in sorted({m for (m, _) in ours})))

    print("\nThreads (median real time per fit; speed-up against 1 thread of the same build):\n")
    counts = sorted({t for (_, _, t) in threaded})
    print("| m × n | " + " | ".join(f"{t} thread{'s' if t > 1 else ''}" for t in counts) + " |")
    print("|---|" + "---|" * len(counts))
    for (m, n) in sorted({(m, n) for (m, n, _) in threaded}):
        one = threaded[(m, n, 1)]
        cells = [fmt(threaded[(m, n, t)]) + ("" if t == 1 else f" ({threaded[(m, n, t)] / one:.2f}×)")
                 for t in counts]
        print(f"| {m} × {n} | " + " | ".join(cells) + " |")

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
    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as dat:
        curves = sorted({(m, n) for (m, n, _) in threaded if m >= 10000})
        for (m, n) in curves:
            dat.write(f"# {m} x {n}\n")
            for t in counts:
                dat.write(f"{t} {threaded[(m, n, 1)] / threaded[(m, n, t)]}\n")
            dat.write("\n\n")
        speed_path = dat.name
    blocks = [(label, n) for label, series in (("library", ours), ("Eigen peer", peer))
              for n in sorted({n for (_, n) in series})]
    colours = {n: i + 1 for i, n in enumerate(sorted({n for (_, n) in blocks}))}
    plots = ", ".join(
        f"'{dat_path}' index {i} with linespoints lw 2 lc {colours[n]} "
        f"dt {1 if label == 'library' else 2} pt {6 if label == 'library' else 4} "
        f"title '{label}, n = {n}'"
        for i, (label, n) in enumerate(blocks))
    speedups = ", ".join(
        f"'{speed_path}' index {i} with linespoints lw 2 lc {colours.get(n, 1)} "
        f"dt {1 if m == 100000 else 3} pt 7 title '{m} × {n}'"
        for i, (m, n) in enumerate(curves))
    script = f"""
set terminal pngcairo size 1400,560 font ',11'
set output '{png_path}'
set multiplot layout 1,2
set logscale x
set format x '10^{{%L}}'
set xlabel 'problem size m × n (values per iteration)'
set ylabel 'ns per element per iteration'
set title 'fit on one thread: time per element, {TRAINING_ITERATIONS} iterations, median'
set key top right
set grid
plot {plots}
unset logscale x
set format x '%g'
set xlabel 'threads'
set ylabel 'speed-up against one thread'
set title 'fit with a team of threads: speed-up (same bits for every count)'
set key top left
set xrange [0.8:{max(counts) + 0.2}]
set yrange [0:{max(counts)}]
plot x with lines dt 2 lc 'grey' title 'ideal', {speedups}
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


if __name__ == "__main__":
    main(*sys.argv[1:4])
