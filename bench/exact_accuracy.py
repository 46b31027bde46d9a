#!/usr/bin/env python3
"""Correct digits of the exact solver's parameters and of numpy.linalg.lstsq (LAPACK's gelsd)
on the same scaled data, against the exact answers of tests/reference/least_squares.py.

    /usr/bin/python3 bench/exact_accuracy.py build/test/tools/exact_solve

Digits: -log10(max_k |theta_k - exact_k| / max_k |exact_k|), or "all bits" where every parameter
is the exact answer correctly rounded; printed as a Markdown table for docs/performance.md.
"""
import csv
import math
import os
import subprocess
import sys

import numpy

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "reference"))
import least_squares as ls  # noqa: E402


def scaled(columns):
    """Each column min-max scaled as the library's scaleValue does, (x - lo) / (hi - lo)."""
    out = []
    for col in columns:
        lo, hi = min(col), max(col)
        span = hi - lo if hi > lo else 1.0
        out.append([(x - lo) / span for x in col])
    return [list(r) for r in zip(*out)]


def polynomial(m, degree, seed):
    """Columns x, x^2, ..., x^degree of x uniform in [0, 1), scaled; y a smooth function."""
    u = ls.Dyadic(seed)
    xs = [u() for _ in range(m)]
    columns = []
    for d in range(1, degree + 1):
        col = []
        for x in xs:
            t = x
            for _ in range(d - 1):
                t = t * x
            col.append(t)
        columns.append(col)
    y = [1.0 / (1.0 + x) + (u() - 0.5) * 2.0**-10 for x in xs]
    return scaled(columns), y


def houses():
    path = os.path.join(os.path.dirname(__file__), "..", "examples", "houses.csv")
    with open(path) as f:
        rows = list(csv.reader(f))[1:]
    values = [[float(v) for v in r] for r in rows]
    return scaled([[r[k] for r in values] for k in range(3)]), [r[3] for r in values]


def cases():
    for name in ls.CASES:
        yield (name,) + ls.case(name)
    for degree in (3, 5, 7, 9, 11, 13):
        X, y = polynomial(200, degree, 10 + degree)
        yield (f"polynomial, degree {degree}", X, y, 0.0)
    X, y = houses()
    yield ("examples/houses.csv", X, y, 0.0)
    X, y = ls.noisy_linear(2000, 16, 7)
    yield ("random 2000 x 16", X, y, 0.0)


def ours(tool, X, y, l2):
    text = f"{len(X)} {len(X[0])} {float(l2).hex()}\n"
    text += "".join(" ".join(float(v).hex() for v in row + [t]) + "\n" for row, t in zip(X, y))
    out = subprocess.run([tool], input=text, capture_output=True, text=True, check=True).stdout
    return [float.fromhex(v) for v in out.split("\n")[0].split()]


def numpy_lstsq(X, y, l2):
    A = numpy.array([row + [1.0] for row in X])
    b = numpy.array(y)
    if l2 > 0:
        m, n = len(X), len(X[0])
        ridge = numpy.zeros((n, n + 1))
        ridge[:, :n] = math.sqrt(m * l2) * numpy.eye(n)
        A = numpy.vstack([A, ridge])
        b = numpy.concatenate([b, numpy.zeros(n)])
    return list(numpy.linalg.lstsq(A, b, rcond=None)[0]), numpy.linalg.cond(A)


def digits(theta, exact):
    from fractions import Fraction
    scale = max(abs(e) for e in exact)
    err = max(abs(Fraction(t) - e) for t, e in zip(theta, exact))
    if all(t == float(e) for t, e in zip(theta, exact)):
        return "all bits"
    return f"{-math.log10(float(err / scale)):.1f}"


def main():
    tool = sys.argv[1]
    print("| case | m x n | condition of A | digits, exact solver | digits, numpy lstsq |")
    print("| --- | --- | --- | --- | --- |")
    for name, X, y, l2 in cases():
        exact = ls.exact_least_squares(X, y, l2)
        theta = ours(tool, X, y, l2)
        reference, cond = numpy_lstsq(X, y, l2)
        print(f"| {name} | {len(X)} x {len(X[0])} | {cond:.1e} | {digits(theta, exact)} | "
              f"{digits(reference, exact)} |")


if __name__ == "__main__":
    main()
