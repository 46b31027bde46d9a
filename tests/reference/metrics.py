#!/usr/bin/env python3
"""The metrics of linreg evaluate, computed apart from it for tests/linreg_test.cpp.

    python3 tests/reference/metrics.py DATA.csv PREDICTIONS.csv TARGET

takes the targets from column TARGET of DATA.csv and, row for row, the predictions that
linreg predict wrote for it, and prints rows, mse, rmse, mae and r2 one a line, each
number as float.hex(). Python floats are IEEE doubles, float() reads decimal text to the
nearest one, math.sqrt rounds once and CPython never fuses or reorders, so each sum taken
in row order gives the bits the program must print.
"""
import csv
import math
import sys


def metrics(predicted, targets):
    rows = float(len(targets))
    squares = absolutes = total = 0.0
    for p, y in zip(predicted, targets):
        r = p - y
        squares = squares + r * r
        absolutes = absolutes + abs(r)
        total = total + y
    mean = total / rows
    spread = 0.0
    for y in targets:
        d = y - mean
        spread = spread + d * d
    mse = squares / rows
    return mse, math.sqrt(mse), absolutes / rows, 1.0 - squares / spread


def main():
    data_path, predictions_path, target = sys.argv[1:]
    with open(data_path, newline="") as data:
        targets = [float(row[target]) for row in csv.DictReader(data)]
    with open(predictions_path, newline="") as predictions:
        predicted = [float(row[0]) for row in list(csv.reader(predictions))[1:]]
    assert len(predicted) == len(targets), "one prediction per row"

    mse, rmse, mae, r2 = metrics(predicted, targets)
    # Sums in another order must give other bits here, or the comparison would prove little.
    backwards = metrics(predicted[::-1], targets[::-1])
    assert all(a != b for a, b in zip((mse, rmse, mae), backwards)), "the order should show"

    print("rows:", len(targets))
    print("mse:", mse.hex())
    print("rmse:", rmse.hex())
    print("mae:", mae.hex())
    print("r2:", r2.hex())


if __name__ == "__main__":
    main()
