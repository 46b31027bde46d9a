#!/usr/bin/env python3
"""The Python estimator against the library it wraps, and predict against numpy.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_bench.py [--rows M] [--reps R]

- exact fit: the estimator's default least-squares fit against the solve alone, with one
  thread and the default threads.
- fit: 1,000,000 x 16 C-ordered float64, 100 iterations, one thread. The estimator's whole
  fit (validation, the library's fit, the attributes) against the library's fit alone, timed
  in C++ around LinearRegression::fit on the same buffer, with the same monitor (the cost
  after every update, which cost_history_ keeps) and without one, and with the same monitor
  and the check against the least-squares optimum that gives the statistics (an exact solve,
  run where it costs at most a tenth of the training, as linreg train runs it).
- memory: what fit adds to the process's peak resident size (VmHWM, reset through
  /proc/self/clear_refs before each fit), against the size of the library's packed copy.
- predict: the estimator's predict with its default threads against numpy's X @ coef_ +
  intercept_ (numpy's BLAS as installed).
Each figure is the best and the median of R runs, the runs of the sides taking turns.
"""
import argparse
import os
import statistics
import time
import warnings

import numpy as np
from sklearn.exceptions import ConvergenceWarning

import linreg
from linreg import _linreg


def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def ms(times):
    return f"best {min(times) * 1e3:.1f} ms, median {statistics.median(times) * 1e3:.1f} ms"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--features", type=int, default=16)
    parser.add_argument("--iterations", type=int, default=100)
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    m, n, its = args.rows, args.features, args.iterations
    rng = np.random.default_rng(1)
    X = rng.uniform(0.0, 10.0, size=(m, n))
    y = X @ rng.normal(size=n) + rng.normal(size=m)
    rate = 0.1
    # 100 iterations stop short of the optimum on purpose: the figure is the time of each one.
    warnings.simplefilter("ignore", ConvergenceWarning)
    print(f"{m} x {n}, {its} iterations, CPUs available: {_linreg.available_cpus()} "
          f"(os.cpu_count {os.cpu_count()})")

    # The default solver: the estimator's least-squares fit against the solve alone on a
    # design made first, untimed (the rest is validation, the packed copy and the statistics).
    for threads in (1, None):
        exact = linreg.LinearRegression(threads=threads)
        fits, solves = [], []
        for _ in range(args.reps):
            fits.append(seconds(lambda: exact.fit(X, y)))
            solves.append(_linreg._solve_seconds(X, y, exact._threads()))
        print(f"exact fit, threads={threads}: estimator {ms(fits)}; solve alone {ms(solves)}; "
              f"median ratio {statistics.median(fits) / statistics.median(solves):.2f}")

    model = linreg.LinearRegression(solver="gd", learning_rate=rate, iterations=its, threads=1)
    estimator, checked, library, bare = [], [], [], []
    for _ in range(args.reps):
        estimator.append(seconds(lambda: model.fit(X, y)))
        checked.append(_linreg._fit_seconds(X, y, rate, its, 1, True, True))
        library.append(_linreg._fit_seconds(X, y, rate, its, 1, True))
        bare.append(_linreg._fit_seconds(X, y, rate, its, 1, False))
    print(f"fit, one thread: estimator {ms(estimator)}; library with the history and the check "
          f"{ms(checked)}; library with the cost history {ms(library)}; library with no monitor "
          f"{ms(bare)}")
    print(f"  estimator / library with the history and the check: "
          f"{min(estimator) / min(checked):.3f}; / library with the history: "
          f"{min(estimator) / min(library):.3f}; / library with no monitor: "
          f"{min(estimator) / min(bare):.3f}")

    # The packed copy: blocks of 16 rows, each block's n columns and a cache line before the
    # next block, and the targets (src/model/packed_rows.h).
    blocks = (m + 15) // 16
    stride = n * 16 + 8
    packed = (blocks * stride + blocks * 16) * 8
    added = []
    for _ in range(args.reps):
        before = status("VmRSS")
        reset_peak()
        model.fit(X, y)
        added.append(status("VmHWM") - before)
    print(f"fit's peak memory: {min(added) / 2**20:.1f} MiB added (largest {max(added) / 2**20:.1f}); "
          f"packed copy {packed / 2**20:.1f} MiB, its residuals {blocks * 16 * 8 / 2**20:.1f} MiB, "
          f"X itself {X.nbytes / 2**20:.1f} MiB")

    fitted = linreg.LinearRegression(solver="gd", learning_rate=rate, iterations=its).fit(X, y)
    ours, theirs, alone = [], [], []
    for _ in range(args.reps):
        ours.append(seconds(lambda: fitted.predict(X)))
        theirs.append(seconds(lambda: X @ fitted.coef_ + fitted.intercept_))
        fitted.set_params(threads=1)
        alone.append(seconds(lambda: fitted.predict(X)))
        fitted.set_params(threads=None)
    print(f"predict, default threads ({fitted._threads()}): estimator {ms(ours)}; numpy "
          f"X @ coef_ + intercept_ {ms(theirs)}; estimator on one thread {ms(alone)}")
    print(f"  estimator / numpy: best {min(ours) / min(theirs):.3f}, "
          f"median {statistics.median(ours) / statistics.median(theirs):.3f}")


if __name__ == "__main__":
    main()
