#!/usr/bin/env python3
"""The Python estimator against the library it wraps, and predict against numpy.

    PYTHONPATH=build/release/python taskset -c 8-11 /usr/bin/python3 bench/python_bench.py

For numpy on OpenBLAS (scripts/install-deps --bench installs it beside the system's BLAS,
which the tests keep using), in that command alone:

    LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread \\
      env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH=build/release/python \\
      taskset -c 8-11 /usr/bin/python3 bench/python_bench.py

For each thread count of --threads (numpy's BLAS set to the same count where it is OpenBLAS):
- exact fit: the estimator's default least-squares fit against the solve alone on a design
  made first, untimed (the rest is validation, the packed copy and the statistics).
- gradient descent, --iterations iterations: the library's fit with the cost after every
  update (what cost_history_ keeps) against the same fit with no monitor, and the estimator's
  whole fit (which also checks the result against least squares).
- predict: the estimator's predict against numpy's X @ coef_ + intercept_, on a C-ordered X
  and on the same values in Fortran order.
Then what fit adds to the process's peak resident size (VmHWM, reset through
/proc/self/clear_refs before each fit), against the size of the library's packed copy.
Each figure is the median (and best) of --reps runs, the runs of the sides taking turns.
"""
import argparse
import ctypes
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


def blas_libraries():
    """The system's BLAS and LAPACK libraries that numpy loaded, from the process's mappings."""
    with open("/proc/self/maps") as f:
        paths = {line.split()[-1] for line in f if "blas" in line or "lapack" in line}
    return sorted(p for p in paths if p.startswith("/usr/lib/x86_64-linux-gnu/"))


def openblas_threads_setter():
    """openblas_set_num_threads of the OpenBLAS numpy loaded, or None on another BLAS."""
    for path in blas_libraries():
        if "openblas" in os.path.basename(path):
            try:
                return ctypes.CDLL(path).openblas_set_num_threads
            except (OSError, AttributeError):
                pass
    return None


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def turns(reps, **sides):
    """Each side's times over `reps` rounds, the sides taking turns within each round."""
    times = {name: [] for name in sides}
    for _ in range(reps):
        for name, run in sides.items():
            times[name].append(run())
    return times


def ms(times):
    return f"median {statistics.median(times) * 1e3:.1f} ms (best {min(times) * 1e3:.1f})"


def ratio(times, a, b):
    return statistics.median(times[a]) / statistics.median(times[b])


def exact_fit(X, y, threads, reps):
    exact = linreg.LinearRegression(threads=threads)
    t = turns(reps, estimator=lambda: seconds(lambda: exact.fit(X, y)),
              solve=lambda: _linreg._solve_seconds(X, y, threads))
    print(f"  exact fit: estimator {ms(t['estimator'])}; solve alone {ms(t['solve'])}; "
          f"ratio {ratio(t, 'estimator', 'solve'):.2f}")


def descent(X, y, threads, its, reps):
    rate = 0.1
    model = linreg.LinearRegression(solver="gd", learning_rate=rate, iterations=its,
                                    threads=threads)
    t = turns(reps, history=lambda: _linreg._fit_seconds(X, y, rate, its, threads, True),
              bare=lambda: _linreg._fit_seconds(X, y, rate, its, threads, False),
              estimator=lambda: seconds(lambda: model.fit(X, y)))
    print(f"  gradient descent, {its} iterations: library with the cost history "
          f"{ms(t['history'])}; with no monitor {ms(t['bare'])}; ratio "
          f"{ratio(t, 'history', 'bare'):.3f}; estimator {ms(t['estimator'])}")


def prediction(X, y, threads, reps):
    fitted = linreg.LinearRegression(threads=threads).fit(X, y)
    F = np.asfortranarray(X)
    coef, intercept = fitted.coef_, fitted.intercept_
    for name, A in (("C order", X), ("Fortran order", F)):
        t = turns(reps, estimator=lambda: seconds(lambda: fitted.predict(A)),
                  numpy=lambda: seconds(lambda: A @ coef + intercept))
        print(f"  predict, {name}: estimator {ms(t['estimator'])}; numpy X @ coef_ + "
              f"intercept_ {ms(t['numpy'])}; ratio {ratio(t, 'estimator', 'numpy'):.2f}")


def memory(X, y, its, reps):
    m, n = X.shape
    model = linreg.LinearRegression(solver="gd", learning_rate=0.1, iterations=its, threads=1)
    # The packed copy: blocks of 16 rows, each block's n columns and a cache line before the
    # next block, and the targets (src/design/packed_rows.h).
    blocks = (m + 15) // 16
    packed = (blocks * (n * 16 + 8) + blocks * 16) * 8
    added = []
    for _ in range(reps):
        before = status("VmRSS")
        reset_peak()
        model.fit(X, y)
        added.append(status("VmHWM") - before)
    print(f"fit's peak memory: {min(added) / 2**20:.1f} MiB added (largest "
          f"{max(added) / 2**20:.1f}); packed copy {packed / 2**20:.1f} MiB, X itself "
          f"{X.nbytes / 2**20:.1f} MiB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--features", type=int, default=16)
    parser.add_argument("--iterations", type=int, default=100)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--reps", type=int, default=7)
    args = parser.parse_args()
    m, n = args.rows, args.features
    rng = np.random.default_rng(1)
    X = rng.uniform(0.0, 10.0, size=(m, n))
    y = X @ rng.normal(size=n) + rng.normal(size=m)
    # 100 iterations stop short of the optimum on purpose: the figure is the time of each one.
    warnings.simplefilter("ignore", ConvergenceWarning)
    set_blas_threads = openblas_threads_setter()
    print(f"{m} x {n}; CPUs {sorted(os.sched_getaffinity(0))} ({_linreg.available_cpus()} "
          f"available, {_linreg.free_cpus()} free); numpy {np.__version__} on "
          f"{', '.join(blas_libraries()) or 'its own BLAS'}")
    for threads in args.threads:
        blas = "numpy's BLAS on its own threads"
        if set_blas_threads is not None:
            set_blas_threads(threads)
            blas = f"OpenBLAS on {threads}"
        print(f"threads={threads} ({blas}):")
        exact_fit(X, y, threads, args.reps)
        descent(X, y, threads, args.iterations, args.reps)
        prediction(X, y, threads, args.reps)
    memory(X, y, args.iterations, min(args.reps, 3))


if __name__ == "__main__":
    main()
