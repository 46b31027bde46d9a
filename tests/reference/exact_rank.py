#!/usr/bin/env python3
"""The rank the exact solver must find for its threshold tests, in rational arithmetic.

Each design is x1 = u() / 2 (53 random bits, tests/reference/least_squares.py's generator),
x2 = x1 + delta or x1 - delta (rows alternating), both rounded to doubles as the C++ test
rounds them (Python's floats are IEEE doubles), and a column of ones, 64 rows; the doubles are
then taken exactly as rationals. Pivoted Gram-Schmidt in fractions gives the
exact |R_kk| of the column-pivoted QR (the largest remaining norm first, the first of equals,
as the solver pivots), and the rank is the count of pivots with |R_kk| > tol * |R_00|, for the
solver's tolerance max(m, p) * eps and for the two wrong ones a test must catch: min(m, p) * eps
and 1000 times the right one. Comparisons are of squares, exactly.

    /usr/bin/python3 tests/reference/exact_rank.py
"""
from fractions import Fraction

from least_squares import Dyadic

EPS = Fraction(1, 2**52)


def design(delta_units, seed, m=64):
    u = Dyadic(seed)
    delta = delta_units * 2.0**-53
    rows = []
    for i in range(m):
        x1 = u() / 2
        x2 = x1 + delta if i % 2 == 0 else x1 - delta
        rows.append([Fraction(x1), Fraction(x2), Fraction(1)])
    return rows


def pivots_squared(rows):
    """|R_kk|^2 of the column-pivoted QR, in pivot order."""
    cols = [list(c) for c in zip(*rows)]
    out = []
    while cols:
        norms = [sum(v * v for v in c) for c in cols]
        best = max(range(len(cols)), key=lambda k: (norms[k], -k))
        q = cols.pop(best)
        out.append(norms[best])
        if norms[best] == 0:
            continue
        cols = [[v - (sum(a * b for a, b in zip(c, q)) / norms[best]) * w for v, w in zip(c, q)]
                for c in cols]
    return out


def rank(squares, tol):
    return sum(1 for s in squares if s > tol * tol * squares[0])


def main():
    m, p = 64, 3
    for name, units in (("just below", 40), ("just above", 1000)):
        squares = pivots_squared(design(units, 20261221))
        ratio = float((squares[-1] / squares[0]) ** 0.5 / EPS) if squares[-1] else 0.0
        print(f"{name}: delta = {units} * 2^-53, |R_22| / |R_00| = {ratio:.4g} eps; rank "
              f"{rank(squares, max(m, p) * EPS)} (max(m, p)), {rank(squares, min(m, p) * EPS)} "
              f"(min(m, p)), {rank(squares, 1000 * max(m, p) * EPS)} (1000 times)")


if __name__ == "__main__":
    main()
