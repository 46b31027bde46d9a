#!/usr/bin/env python3
"""Writes the reading benchmark's data: ROWS rows of COLUMNS random doubles at 17
significant digits under a header c1,c2,...; the last column is a linear function of
the others plus noise, so that training on it means something.

    python3 bench/make_csv.py OUT.csv [ROWS] [COLUMNS]
"""
import random
import sys


def main():
    out = sys.argv[1]
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    columns = int(sys.argv[3]) if len(sys.argv) > 3 else 17
    rng = random.Random(20261220)
    coefficients = [rng.uniform(-3.0, 3.0) for _ in range(columns - 1)]
    with open(out, "w", newline="\n") as f:
        f.write(",".join(f"c{k + 1}" for k in range(columns)) + "\n")
        for _ in range(rows):
            x = [rng.uniform(-1000.0, 1000.0) for _ in range(columns - 1)]
            y = sum(c * v for c, v in zip(coefficients, x)) + rng.gauss(0.0, 10.0)
            f.write(",".join("%.17g" % v for v in x + [y]) + "\n")


if __name__ == "__main__":
    main()
