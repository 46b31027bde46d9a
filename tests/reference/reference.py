#!/usr/bin/env python3
"""Independent computation of the expected bits in the C++ tests.

Python floats are IEEE doubles and every operation below is rounded on its own
(CPython never fuses or reorders), so this follows the library's order of
operations without sharing any of its code. It prints the hexadecimal literals
that the tests compare against, then checks that the data really are sensitive
to the order: scaling by a reciprocal, a fused multiply-add or a reversed sum
each give other bits.

    python3 tests/reference/reference.py
"""
from fractions import Fraction

X_RAW = [[0.1, 2.7, -1.3], [0.45, 1.9, 0.2], [0.3, 3.3, 0.05], [0.95, 2.2, -0.7], [0.62, 2.95, -0.15]]
Y = [1.7, 0.3, 2.9, -0.4, 1.15]
QUERY = [0.5, 3.0, -0.5]
LEARNING_RATE = 0.1
ITERATIONS = 300


def fma(a, b, c):
    """a * b + c rounded once, as a contracted multiply-add would give."""
    return float(Fraction(a) * Fraction(b) + Fraction(c))


def plain_add_product(s, a, b):
    return s + a * b


def scale(X, reciprocal=False):
    X = [row[:] for row in X]
    ranges = []
    for j in range(len(X[0])):
        lo = hi = X[0][j]
        for row in X[1:]:
            if lo > row[j]:
                lo = row[j]
            if row[j] > hi:
                hi = row[j]
        ranges.append((lo, hi))
        for row in X:
            row[j] = (row[j] - lo) * (1.0 / (hi - lo)) if reciprocal else (row[j] - lo) / (hi - lo)
    return X, ranges


def train(X, Y, madd=plain_add_product, reverse=False):
    m, n = len(X), len(X[0])
    w, b = [0.0] * n, 0.0

    def predict(x):
        s = b
        for i in range(len(x)):
            s = madd(s, w[i], x[i])
        return s

    def cost():
        total = 0.0
        for i in range(m):
            r = predict(X[i]) - Y[i]
            total = total + r * r
        return total / float(2 * m)

    costs = []
    for it in range(ITERATIONS):
        dw, db = [0.0] * n, 0.0
        order = reversed(range(m)) if reverse else range(m)
        for j in order:
            e = predict(X[j]) - Y[j]
            for k in range(n):
                dw[k] = madd(dw[k], e, X[j][k])
            db = db + e
        for k in range(n):
            w[k] = w[k] - (LEARNING_RATE * dw[k]) / float(m)
        b = b - (LEARNING_RATE * db) / float(m)
        if it % 100 == 0:
            costs.append(cost())
    return w, b, cost(), predict, costs


def main():
    X, ranges = scale(X_RAW)
    w, b, c, predict, costs = train(X, Y)
    q = [(v - lo) / (hi - lo) for v, (lo, hi) in zip(QUERY, ranges)]
    print("scaled rows:")
    for row in X:
        print("  {" + ", ".join(v.hex() for v in row) + "},")
    print("scaled query:", ", ".join(v.hex() for v in q))
    print("weights:", ", ".join(v.hex() for v in w))
    print("bias:", b.hex())
    print("cost:", c.hex())
    print("progress costs:", ", ".join(repr(v) for v in costs))
    print("prediction:", predict(q).hex())

    assert scale(X_RAW, reciprocal=True)[0] != X, "reciprocal scaling should differ"
    fused = train(X, Y, madd=lambda s, a, x: fma(a, x, s))
    assert (fused[0], fused[1]) != (w, b), "a fused multiply-add should differ"
    reordered = train(X, Y, reverse=True)
    assert (reordered[0], reordered[1]) != (w, b), "a reversed sum should differ"
    print("order checks: reciprocal, fused and reversed forms all give other bits")


if __name__ == "__main__":
    main()
