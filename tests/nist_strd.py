#!/usr/bin/env python3
"""linreg against NIST's certified linear least-squares results (StRD).

    /usr/bin/python3 tests/nist_strd.py LINREG STRD_DIR [--table]

STRD_DIR holds NIST's eleven data sets as CSV and their certified values (certified.json). For
each set, linreg train (least squares, with --no-intercept for NoInt1 and NoInt2) and linreg
summary --json; the log relative error (LRE: -log10 |est - cert| / |cert|, capped at the
certified digits) of every estimate and standard deviation and of R², each required to reach
the digits the data allow: 12, but where the data's own form sets a floor. Filip's CSV holds
its powers of x rounded to doubles, so that even the exact fit of the file agrees with the
certified values to about 7.6 digits. Wampler1, 3, 4 and 5 hold exact integers whose
polynomial columns, scaled to [0, 1] by their range, round: the exact least-squares answer of
the scaled doubles, in rational arithmetic, has the LREs linreg has (11.1 10.6 11.0 11.8 13.1
14.8 for Wampler1; worst 10.1, 8.3 and 6.3 for Wampler3, 4 and 5), which the floors below sit
just under. With --table it prints every LRE. Exits 77 (a skip, to CTest) where STRD_DIR is
missing.
"""
import json
import math
import os
import subprocess
import sys
import tempfile

REQUIRED = {"Filip": 7.0, "Wampler1": 10.0, "Wampler3": 10.0, "Wampler4": 8.0, "Wampler5": 6.0}
DEFAULT = 12.0


def lre(estimate, certified):
    if certified["value"] == 0:
        error = abs(estimate)
    else:
        error = abs(estimate - certified["value"]) / abs(certified["value"])
    return certified["digits"] if error == 0 else min(certified["digits"], -math.log10(error))


def main():
    linreg, folder = sys.argv[1], sys.argv[2]
    table = "--table" in sys.argv[3:]
    if not os.path.isfile(os.path.join(folder, "certified.json")):
        print(f"{folder} holds no certified.json: NIST's data sets are not here")
        return 77
    with open(os.path.join(folder, "certified.json")) as f:
        sets = json.load(f)["datasets"]
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        model = os.path.join(work, "m.json")
        for name, s in sets.items():
            options = ["--target", s["target"], "--features", ",".join(s["features"])]
            if not s["intercept"]:
                options.append("--no-intercept")
            subprocess.run([linreg, "train", os.path.join(folder, s["csv"]), "--model", model,
                            "--quiet"] + options, check=True)
            summary = json.loads(subprocess.run([linreg, "summary", model, "--json"], check=True,
                                                capture_output=True, text=True).stdout)
            figures = []
            for p in s["parameters"]:
                figures.append((p["name"], lre(summary["params"][p["column"]], p["estimate"])))
                figures.append((p["name"] + " sd", lre(summary["bse"][p["column"]], p["sd"])))
            figures.append(("R2", lre(summary["rsquared"], s["r_squared"])))
            required = REQUIRED.get(name, DEFAULT)
            worst = min(v for _, v in figures)
            if table:
                print(f"{name:9s} worst {worst:5.1f}  " +
                      " ".join(f"{label}={v:.1f}" for label, v in figures))
            if worst < required:
                failures += 1
                print(f"{name}: an LRE of {worst:.1f}, below the {required} required")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
