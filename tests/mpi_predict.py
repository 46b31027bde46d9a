#!/usr/bin/env python3
"""linreg predict and evaluate under mpirun against one process: the output's bytes, what
linreg prints, its exit status and whether an output file is left, for P ranks of one or two
threads, each reading its share of the file or (standard input, a quoted line break) rank 0
reading it all. Usage: mpi_predict.py LINREG WITH_MPI (ON or OFF). Where linreg was built
without MPI or mpirun is missing, exits 77 (skipped), saying so."""

import os
import random
import shutil
import subprocess
import sys
import tempfile

from mpi_env import mpi_environment

LINREG = sys.argv[1]
# A sanitizer's build: each case with its first ranks and threads alone.
REDUCED = len(sys.argv) > 3 and sys.argv[3] == "reduced"
MPIRUN = shutil.which("mpirun")

ENV = mpi_environment(4096)
FAILURES = []


def write_table(path, rows, seed, edits=None, missing_every=0):
    """Rows of a, b, a level g, a note, y and z, some missing b; `edits` maps a line (1 the
    header) to (column, text) to put there."""
    r = random.Random(seed)
    edits = edits or {}
    with open(path, "w") as f:
        f.write("a,b,g,note,y,z\n")
        for i in range(rows):
            a, b, g = r.uniform(-5, 5), r.uniform(0, 100), r.choice("pqr")
            y = 1 + 2 * a - 0.3 * b + {"p": 0, "q": 3, "r": -2}[g] + r.gauss(0, 1)
            cells = [repr(a), repr(b), g, f"n{i}", repr(y), repr(a * b + r.gauss(0, 3))]
            if missing_every and i % missing_every == 3:
                cells[1] = "NA"
            for column, text in [edits[i + 2]] if i + 2 in edits else []:
                cells[column] = text
            f.write(",".join(cells) + "\n")


def run(command, ranks, stdin=None):
    """linreg's status, standard output and its own lines of standard error."""
    if ranks > 0:
        command = [MPIRUN, "--oversubscribe", "--allow-run-as-root", "-n", str(ranks)] + command
    with open(stdin if stdin else os.devnull) as given:
        done = subprocess.run(command, stdin=given, capture_output=True, text=True, env=ENV,
                              timeout=120)
    own = [line for line in done.stderr.splitlines() if line.startswith("linreg:")]
    return done.returncode, done.stdout, own


def read(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def check(name, want, got):
    if want != got:
        FAILURES.append(f"{name}:\n  one process: {want!r:.600}\n  under mpirun: {got!r:.600}")


def same_as_one_process(work, name, args, ranks, stdin=None, before=None):
    """`linreg args` alone and under mpirun -n P for each (P, threads a rank) of `ranks`: the
    same status, lines printed and output file OUT: its bytes, or none, or where it held
    `before` at the start, that."""
    def once(tag, p, threads):
        out = os.path.join(work, f"{tag}.csv")
        if before is not None:
            with open(out, "wb") as f:
                f.write(before)
        line = [LINREG] + [out if a == "OUT" else a for a in args] + ["--threads", str(threads)]
        result = run(line, p, stdin)
        return result, read(out)

    want = once("one", 0, 1)
    if want[0][0] == 0 and want[0][1] == "" and want[1] in (None, before):
        FAILURES.append(f"{name}: one process wrote nothing")
    for p, threads in ranks[:1] if REDUCED else ranks:
        check(f"{name}, {p} ranks of {threads} threads", want, once(f"p{p}t{threads}", p,
                                                                    threads))
    leftovers = [name for name in os.listdir(work) if ".tmp-" in name]
    check(f"{name}: temporary files left", [], leftovers)
    return want


def main():
    if sys.argv[2] != "ON":
        print("skipped: linreg was built without MPI (no MPI found, or -DLINREG_WITH_MPI=OFF)")
        return 77
    if MPIRUN is None:
        print("skipped: mpirun is not installed (openmpi-bin)")
        return 77
    work = tempfile.mkdtemp(prefix="linreg-mpi-predict-")
    try:
        def path(name):
            return os.path.join(work, name)

        write_table(path("train.csv"), 400, 1)
        write_table(path("data.csv"), 3000, 2)
        write_table(path("gaps.csv"), 2000, 3, missing_every=5)
        write_table(path("tiny.csv"), 2, 4)  # 4 ranks: two shares hold no line
        # Line 2900 lies in the last share of 2 or 3: a cell that is not a number, alone and
        # after a row whose prediction no double holds in the middle share.
        write_table(path("bad.csv"), 3000, 5, {2900: (1, "1.5x")})
        write_table(path("far.csv"), 3000, 6, {1500: (0, "1e308")})
        write_table(path("far_bad.csv"), 3000, 7, {1500: (0, "1e308"), 2900: (1, "1.5x")})
        with open(path("data.csv")) as f:
            lines = f.read().splitlines(True)
        lines[2000] = lines[2000].replace(",n1998,", ',"two\nlines",')
        with open(path("quoted.csv"), "w") as f:
            f.writelines(lines)
        plain, levels = path("plain.json"), path("levels.json")
        for model, options in [(plain, ["--exclude", "g,note", "--target", "y"]),
                               (levels, ["--exclude", "note", "--categorical", "g",
                                         "--target", "y,z"])]:
            status = run([LINREG, "train", path("train.csv"), "--model", model, "--quiet"] +
                         options, 0)
            if status[0] != 0:
                FAILURES.append(f"training {model}: {status}")
                return finish()

        def predict(data, model, *more):
            return ["predict", path(data), "--model", model, "--output", "OUT"] + list(more)

        def evaluate(data, model, *more):
            return ["evaluate", path(data), "--model", model] + list(more)

        # (P, threads a rank): a failing run takes mpirun a second or two to end, so those
        # are few.
        cases = [
            ("predict", predict("data.csv", plain), [(2, 1), (2, 2), (3, 1), (4, 1)]),
            ("predict, intervals, kept columns, to standard output",
             ["predict", path("data.csv"), "--model", plain, "--interval", "0.9", "--keep",
              "note,g"], [(3, 2)]),
            ("predict, categorical, several targets", predict("data.csv", levels, "--keep", "g"),
             [(2, 1), (4, 2)]),
            ("predict, missing dropped, intervals",
             predict("gaps.csv", plain, "--missing", "drop", "--interval", "0.95"), [(3, 1)]),
            ("predict, a rank without a line", predict("tiny.csv", levels), [(4, 1)]),
            ("predict, a row no double holds", predict("far.csv", plain), [(3, 1)]),
            ("predict, a quoted line break: rank 0 reads it", predict("quoted.csv", plain),
             [(3, 2)]),
            ("evaluate", evaluate("data.csv", plain), [(2, 2), (3, 1), (4, 1)]),
            ("evaluate, several targets, missing dropped",
             evaluate("gaps.csv", levels, "--missing", "drop"), [(3, 2)]),
            ("evaluate, a rank without a line", evaluate("tiny.csv", plain), [(4, 1)]),
            ("evaluate, a bad line in the last share", evaluate("bad.csv", plain), [(2, 1)]),
            ("evaluate, a row no double holds", evaluate("far.csv", plain), [(3, 2)]),
        ]
        for i, (name, args, ranks) in enumerate(cases):
            case = path(f"case{i}")
            os.mkdir(case)
            same_as_one_process(case, name, args, ranks)

        # A failing run leaves the file that was there as it was.
        for name, data in [("a bad line in the last share", "bad.csv"),
                           ("a row no double holds before a bad line", "far_bad.csv")]:
            case = path(data + ".out")
            os.mkdir(case)
            same_as_one_process(case, "predict, " + name, predict(data, plain), [(3, 2)],
                                before=b"as it was\n")

        # Standard input reaches rank 0 alone, which reads it all.
        case = path("stdin")
        os.mkdir(case)
        want = same_as_one_process(case, "predict, standard input",
                                   ["predict", "-", "--model", plain, "--output", "OUT"],
                                   [(3, 1)], stdin=path("data.csv"))
        whole = run([LINREG, "predict", path("data.csv"), "--model", plain], 0)
        check("predict, standard input as the file", whole[1].encode(), want[1])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return finish()


def finish():
    for failure in FAILURES:
        print("FAIL " + failure)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
