#!/usr/bin/env python3
"""Exact least-squares answers for the exact solver's tests, in rational arithmetic.

Every case's data are dyadic doubles made by a 64-bit linear congruential generator that the
C++ test repeats operation for operation (Python floats are IEEE doubles, each operation
rounded on its own), so both sides hold the same matrix A = [X 1] and targets y. The answer is
then computed exactly with fractions.Fraction, sharing nothing with the library:

- full rank: the normal equations A^T A theta = A^T y (with m * l2 added to the weights'
  diagonal for ridge), solved by exact Gaussian elimination;
- rank-deficient: the least-norm minimiser A^+ y from a full-rank factorisation A = B C
  (B a maximal set of independent columns, C exact): A^+ = C^T (C C^T)^-1 (B^T B)^-1 B^T.

Weighted cases take weights that are squares of dyadic numbers (0, 1/4, 1, 4, 9), so that the
rows multiplied by their square roots, as the solver's copy holds them, stay exact; a model
without an intercept has a column of zeros in place of the ones, whose parameter the least-norm
answer leaves at 0.

Each answer is printed rounded to the nearest double (Fraction -> float rounds correctly), in
hexadecimal, as the tests hold them.

    /usr/bin/python3 tests/reference/least_squares.py
"""
from fractions import Fraction

MASK = (1 << 64) - 1


class Dyadic:
    """Doubles in [0, 1) with 53 random bits, the C++ test's generator."""

    def __init__(self, seed):
        self.state = seed

    def __call__(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) & MASK
        return float(self.state >> 11) * 2.0**-53


COEFFICIENTS = [2.0, -3.0, 0.5]


def noisy_linear(m, n, seed):
    """X uniform in [0, 1), y = 0.5 + sum of coefficient_k x_k + noise in [-1/16, 1/16)."""
    u = Dyadic(seed)
    X, y = [], []
    for _ in range(m):
        row = [u() for _ in range(n)]
        t = 0.5
        for k in range(n):
            t = t + COEFFICIENTS[k % 3] * row[k]
        t = t + (u() - 0.5) * 0.125
        X.append(row)
        y.append(t)
    return X, y


def case(name):
    """The named case: (X, y, l2), as tests/exact_solver_test.cpp builds it."""
    if name == "full_rank":
        X, y = noisy_linear(40, 3, 1)
        return X, y, 0.0
    if name == "constant_column":
        X, y = noisy_linear(40, 3, 2)
        for row in X:
            row[1] = 0.0
        return X, y, 0.0
    if name == "duplicate_column":
        X, y = noisy_linear(40, 3, 3)
        for row in X:
            row[2] = row[0]
        return X, y, 0.0
    if name == "fewer_rows":
        X, y = noisy_linear(3, 5, 4)
        return X, y, 0.0
    if name == "ridge":
        # m l2 = 4: the augmented rows are 2 exactly.
        X, y = noisy_linear(64, 3, 5)
        return X, y, 0.0625
    if name == "wide_zero_column":
        # More columns than a leaf keeps in registers, one of them zero.
        X, y = noisy_linear(80, 34, 7)
        for row in X:
            row[5] = 0.0
        return X, y, 0.0
    if name == "demonstration":
        X = [[0.0, 0.0], [0.25, 0.25], [0.5, 0.5], [0.75, 0.75], [1.0, 1.0]]
        return X, [5.0, 7.0, 9.0, 11.0, 13.0], 0.0
    raise KeyError(name)


CASES = ["full_rank", "constant_column", "duplicate_column", "fewer_rows", "ridge", "demonstration",
         "wide_zero_column"]

# The weights of the weighted cases, row by row in turn.
WEIGHTS = [0.25, 1.0, 4.0, 0.0, 9.0, 1.0]


def weighted_case(name):
    """The named case of a weighted fit or one without an intercept: (X, y, l2, weights or None,
    intercept), as tests/exact_solver_test.cpp builds it."""
    if name == "weighted":
        X, y = noisy_linear(40, 3, 8)
        return X, y, 0.0, [WEIGHTS[i % len(WEIGHTS)] for i in range(40)], True
    if name == "no_intercept":
        X, y = noisy_linear(40, 3, 9)
        return X, y, 0.0, None, False
    if name == "weighted_no_intercept":
        X, y = noisy_linear(40, 3, 10)
        return X, y, 0.0, [WEIGHTS[i % len(WEIGHTS)] for i in range(40)], False
    if name == "weighted_ridge":
        # The weights sum to 64, times l2 = 1/16 is 4: the augmented rows are 2 exactly.
        X, y = noisy_linear(24, 3, 11)
        return X, y, 0.0625, [9.0, 1.0, 4.0, 0.0, 1.0, 1.0] * 4, True
    raise KeyError(name)


WEIGHTED_CASES = ["weighted", "no_intercept", "weighted_no_intercept", "weighted_ridge"]


def square_root(w):
    """The exact square root of a weight in WEIGHTS."""
    return {0.0: 0.0, 0.25: 0.5, 1.0: 1.0, 4.0: 2.0, 9.0: 3.0}[w]


def solve(M, b):
    """M x = b exactly, M square and invertible."""
    p = len(M)
    A = [[Fraction(v) for v in row] + [Fraction(b[i])] for i, row in enumerate(M)]
    for j in range(p):
        pivot = next(i for i in range(j, p) if A[i][j] != 0)
        A[j], A[pivot] = A[pivot], A[j]
        for i in range(p):
            if i != j and A[i][j] != 0:
                f = A[i][j] / A[j][j]
                A[i] = [a - f * c for a, c in zip(A[i], A[j])]
    return [A[i][p] / A[i][i] for i in range(p)]


def transpose(M):
    return [list(col) for col in zip(*M)]


def product(A, B):
    Bt = transpose(B)
    return [[sum((a * b for a, b in zip(row, col)), Fraction(0)) for col in Bt] for row in A]


def independent_columns(A):
    """The indices of a maximal set of independent columns, the first found in order."""
    basis, chosen = [], []
    for j in range(len(A[0])):
        col = [Fraction(row[j]) for row in A]
        reduced = col[:]
        for b, pivot in basis:
            if reduced[pivot] != 0:
                f = reduced[pivot] / b[pivot]
                reduced = [r - f * v for r, v in zip(reduced, b)]
        pivot = next((i for i, v in enumerate(reduced) if v != 0), None)
        if pivot is not None:
            basis.append((reduced, pivot))
            chosen.append(j)
    return chosen


def inverse_times(M, B):
    """M^-1 B exactly, column by column."""
    return transpose([solve(M, col) for col in transpose(B)])


def exact_least_squares(X, y, l2=0.0, weights=None, intercept=True):
    """The minimiser of |A theta - y|^2 + M l2 |w|^2 of least norm, theta = (w, b), exactly: A's
    rows and y multiplied by the weights' square roots, A's last column those roots (ones
    unweighted, zeros without an intercept), M the weights' sum (m unweighted)."""
    m, n = len(X), len(X[0])
    roots = [Fraction(1)] * m if weights is None else [Fraction(square_root(w)) for w in weights]
    m = sum(r * r for r in roots)
    A = [[r * Fraction(v) for v in row] + [r if intercept else Fraction(0)]
         for r, row in zip(roots, X)]
    Y = [[r * Fraction(v)] for r, v in zip(roots, y)]
    At = transpose(A)
    if l2 > 0:
        G = product(At, A)
        for k in range(n):
            G[k][k] += m * Fraction(l2)
        return solve(G, [r[0] for r in product(At, Y)])
    cols = independent_columns(A)
    B = [[row[j] for j in cols] for row in A]
    Bt = transpose(B)
    C = inverse_times(product(Bt, B), product(Bt, A))  # A = B C
    Ct = transpose(C)
    theta = product(Ct, inverse_times(product(C, Ct), inverse_times(product(Bt, B),
                                                                   product(Bt, Y))))
    return [r[0] for r in theta]


def main():
    for name in CASES:
        X, y, l2 = case(name)
        theta = exact_least_squares(X, y, l2)
        literals = ", ".join(float(t).hex() for t in theta)
        print(f"{name}: {{{literals}}}")
    for name in WEIGHTED_CASES:
        X, y, l2, weights, intercept = weighted_case(name)
        theta = exact_least_squares(X, y, l2, weights, intercept)
        literals = ", ".join(float(t).hex() for t in theta)
        print(f"{name}: {{{literals}}}")


if __name__ == "__main__":
    main()
