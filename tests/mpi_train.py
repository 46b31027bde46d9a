#!/usr/bin/env python3
"""linreg train under mpirun against one process: the model files byte for byte, what linreg
prints, and its exit status, for P ranks of one or two threads; and a table given as several
files against their concatenation, in one process and under mpirun. Usage: mpi_train.py LINREG
WITH_MPI (ON or OFF). Where linreg was built without MPI or mpirun is missing, runs the
one-process checks and exits 77 (skipped), saying so. A third argument, "reduced" (a sanitizer's
build), runs each case with its first number of ranks alone."""

import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

from mpi_env import mpi_environment

LINREG = sys.argv[1]
MPIRUN = shutil.which("mpirun")
REDUCED = len(sys.argv) > 3 and sys.argv[3] == "reduced"


def skip(why):
    print("skipped: " + why)
    sys.exit(77)


# Why the runs under mpirun are skipped, if they are.
WHY_NOT_MPI = ("linreg was built without MPI (no MPI found, or -DLINREG_WITH_MPI=OFF)"
               if sys.argv[2] != "ON" else
               "mpirun is not installed (openmpi-bin)" if MPIRUN is None else None)

ENV = mpi_environment(8192)
FAILURES = []


def write_table(path, rows, seed, bad_line=None, missing_every=0, zero_every=0):
    """Rows of a, b, c, w (a weight, 0 on every zero_every-th row), y and z, some with a
    missing a; line bad_line (1 the header) holds a cell that is not a number."""
    r = random.Random(seed)
    with open(path, "w") as f:
        f.write("a,b,c,w,y,z\n")
        for i in range(rows):
            a, b, c = r.uniform(-5, 5), r.uniform(0, 100), r.gauss(0, 1)
            y = 1 + 2 * a - 0.3 * b + c + r.gauss(0, 1)
            z = a * b + r.gauss(0, 3)
            cells = [repr(a), repr(b), repr(c), repr(r.uniform(0.1, 2)), repr(y), repr(z)]
            if missing_every and i % missing_every == 3:
                cells[0] = "NA"
            if zero_every and i % zero_every == 1:
                cells[3] = "0"
            if bad_line == i + 2:
                cells[1] = "1.5x"
            f.write(",".join(cells) + "\n")


def write_wide(path, rows, features, seed):
    """Rows of `features` features x0, x1, ..., a weight w (0 on every fifth row) and y: more
    features than one group of the sums the ranks hand on, the last group partial."""
    r = random.Random(seed)
    names = [f"x{k}" for k in range(features)]
    with open(path, "w") as f:
        f.write(",".join(names + ["w", "y"]) + "\n")
        for i in range(rows):
            xs = [r.uniform(-3, 3) + 0.2 * k for k in range(features)]
            y = 2 + sum((k % 5 - 2) * x for k, x in enumerate(xs)) + r.gauss(0, 1)
            w = "0" if i % 5 == 2 else repr(r.uniform(0.1, 2))
            f.write(",".join([repr(x) for x in xs] + [w, repr(y)]) + "\n")


def write_huge(path, rows, seed):
    """Rows of a, b and y, y near 1e200: targets too large to square, which the packed copy
    divides by a power of two."""
    r = random.Random(seed)
    with open(path, "w") as f:
        f.write("a,b,y\n")
        for _ in range(rows):
            a, b = r.uniform(-5, 5), r.uniform(0, 10)
            f.write(f"{a!r},{b!r},{(3 * a - b + r.gauss(0, 1)) * 1e200!r}\n")


def run(command, ranks):
    """linreg's status, standard output and its own lines of standard error."""
    if ranks > 0:
        command = [MPIRUN, "--oversubscribe", "--allow-run-as-root", "-n", str(ranks)] + command
    done = subprocess.run(command, capture_output=True, text=True, env=ENV, timeout=120)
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


def same_as_one_process(work, name, args, ranks, outputs=("model.json",), stops_early=False,
                        prints=None, first_threads=(1, 2)):
    """Runs `linreg train ... args` alone and under mpirun -n P for each P (the first P with
    each of first_threads threads a rank): the same files, lines and status. stops_early: the
    one process's descent must have met its tolerance before its last iteration; prints: text
    one of the one process's lines of standard error must hold."""
    def train(tag, p, threads):
        paths = {o: os.path.join(work, f"{tag}.{o}") for o in outputs}
        for path in paths.values():
            if os.path.exists(path):
                os.remove(path)
        line = [LINREG, "train"] + [paths.get(a, a) for a in args] + ["--threads", str(threads)]
        result = run(line, p)
        return result, {o: read(paths[o]) for o in outputs}

    want = train("one", 0, 1)
    if want[0][0] == 0 and want[1]["model.json"] is None:
        FAILURES.append(f"{name}: one process wrote no model")
    if prints is not None and not any(prints in line for line in want[0][2]):
        FAILURES.append(f"{name}: one process printed no line with {prints!r}: {want[0][2]}")
    if stops_early and want[1]["model.json"] is not None:
        training = json.loads(want[1]["model.json"])["training"]
        limit = int(args[args.index("--iterations") + 1])
        if not (training.get("converged") and training["iterations"] < limit):
            FAILURES.append(f"{name}: the descent did not stop early: {training}")
    for p in ranks[:1] if REDUCED else ranks:
        for threads in first_threads if p == ranks[0] else (1,):
            got = train(f"p{p}t{threads}", p, threads)
            check(f"{name}, {p} ranks of {threads} threads", want, got)


def with_quoted_break(data, path, line):
    """The table with a column of notes, plain but for line `line`'s, quoted over two lines:
    the ranks' shares cannot be cut, so every rank reads it whole."""
    with open(data) as f:
        lines = f.read().splitlines()
    with open(path, "w") as f:
        f.write(lines[0] + ",note\n")
        for i, row in enumerate(lines[1:]):
            f.write(row + (',"two\nlines"' if i + 2 == line else ",n") + "\n")


def with_crlf(data, path):
    """The table with carriage returns before its line ends: read whole on every rank."""
    with open(data) as f, open(path, "w", newline="") as out:
        out.write(f.read().replace("\n", "\r\n"))


def several_files(work, data):
    """The table cut into three files (each with the header), given as a list and as a quoted
    pattern: the concatenation's model; a file whose header differs is refused, naming it."""
    with open(data) as f:
        lines = f.readlines()
    parts = []
    for i, (first, last) in enumerate([(1, 3001), (3001, 3002), (3002, len(lines))]):
        parts.append(os.path.join(work, f"part-{i}.csv"))
        with open(parts[-1], "w") as f:
            f.writelines([lines[0]] + lines[first:last])
    out = os.path.join(work, "several.json")
    whole = run([LINREG, "train", data, "--model", out], 0), read(out)
    runs = [("a list", parts, 0), ("a pattern", [os.path.join(work, "part-*.csv")], 0)]
    if WHY_NOT_MPI is None:
        runs.append(("a pattern, 3 ranks", [os.path.join(work, "part-*.csv")], 3))
    for name, files, ranks in runs:
        os.remove(out)
        check(f"several files: {name}", whole,
              (run([LINREG, "train"] + files + ["--model", out], ranks), read(out)))
    with open(parts[1], "w") as f:
        f.write(lines[0].replace("a,", "x,", 1) + lines[3001])
    os.remove(out)
    got = run([LINREG, "train"] + parts + ["--model", out], 0), read(out)
    check("several files: another header", ((1, "", [
        f"linreg: {parts[1]}:1: the header is not that of {parts[0]}: every file of a table "
        "needs the same columns in the same order"]), None), got)


def shared_parts(work):
    """Cases for a table of three files of unequal sizes read a share per rank: 4000, 300 and
    3000 rows, so that a share takes lines of two or three files and, for 2 and 3 ranks, rank
    0's lies inside the first. Bad cells on line 150 of the second file (rank 1's for 2 and 3
    ranks, rank 2's for 4) and line 2000 of the third (the last rank's): the second's is
    reported, by its file's name and line."""
    def parts(tag, bad=False, header=None):
        table = os.path.join(work, f"{tag}-all.csv")
        write_table(table, 7300, 8, missing_every=11)
        with open(table) as f:
            lines = f.readlines()
        names = []
        for i, (first, last) in enumerate([(1, 4001), (4001, 4301), (4301, 7301)]):
            names.append(os.path.join(work, f"{tag}-{i}.csv"))
            body = lines[first:last]
            if bad and i > 0:
                at = 150 if i == 1 else 2000  # the file's line: the header is its first
                body[at - 2] = body[at - 2].replace(",", ",1.5x", 1)
            with open(names[-1], "w") as f:
                f.writelines([header if header and i == 2 else lines[0]] + body)
        return names

    good = parts("part")
    bad = parts("bad", bad=True)
    other = parts("other", header="a,b,c,w,z,y\n")
    drop = ["--missing", "drop", "--target", "y"]
    model = ["--model", "model.json"]
    pattern = [os.path.join(work, "part-*.csv")]
    return [
        ("several files, a pattern", pattern + drop + model, [2, 3, 4]),
        ("several files, a list, weighted, two targets",
         good + ["--missing", "drop", "--weights", "w", "--target", "y,z"] + model, [3]),
        ("several files, gd", pattern + drop + ["--solver", "gd", "--iterations", "50",
                                               "--learning-rate", "0.2"] + model, [3]),
        ("several files, bad lines in the second and third", bad + drop + model, [4, 2]),
        ("several files, the third's header differs", other + drop + model, [3]),
        ("several files, one missing", [good[0], os.path.join(work, "none.csv"), good[2]] +
         drop + model, [3]),
    ]


def main():
    work = tempfile.mkdtemp(prefix="linreg-mpi-")
    try:
        data = os.path.join(work, "data.csv")
        write_table(data, 7 * 1024 + 300, 1)  # 8 leaves: 3 and 5 ranks hold uneven runs
        small = os.path.join(work, "small.csv")
        write_table(small, 1500, 2)  # 2 leaves: most of 4 or 5 ranks hold none
        several_files(work, data)
        if WHY_NOT_MPI is not None:
            return finish()
        gaps = os.path.join(work, "gaps.csv")
        write_table(gaps, 5000, 3, missing_every=7)
        bad = os.path.join(work, "bad.csv")
        write_table(bad, 6000, 4, bad_line=5990)  # in the last rank's share
        zeros = os.path.join(work, "zeros.csv")
        write_table(zeros, 6000, 5, zero_every=3)
        quoted = os.path.join(work, "quoted.csv")
        with_quoted_break(data, quoted, 7000)
        # A share is seen to hold a quote only as it is read: a bad line before the quote in
        # the first share fails there, as in one process, the text after it never read.
        bad_early = os.path.join(work, "bad_early.csv")
        write_table(bad_early, 7000, 6, bad_line=40)
        quoted_bad = os.path.join(work, "quoted_bad.csv")
        with_quoted_break(bad_early, quoted_bad, 300)
        crlf = os.path.join(work, "crlf.csv")
        with_crlf(data, crlf)
        # 19 features: groups of 4, 4, 4, 4 and 3; 6 leaves, and 2 leaves where 4 ranks hold 0 or 1.
        wide = os.path.join(work, "wide.csv")
        write_wide(wide, 5 * 1024 + 77, 19, 6)
        wide_small = os.path.join(work, "wide_small.csv")
        write_wide(wide_small, 1100, 19, 7)
        bad_middle = os.path.join(work, "bad_middle.csv")
        write_table(bad_middle, 6000, 8, bad_line=3000)  # in the middle one of 3 ranks' shares
        tiny = os.path.join(work, "tiny.csv")
        write_table(tiny, 50, 10)  # few enough for every rank to descend whole, in registers
        huge = os.path.join(work, "huge.csv")
        write_huge(huge, 2000, 9)
        model = ["--model", "model.json"]
        gd = ["--solver", "gd", "--target", "y", "--exclude", "w"]
        cases = [
            ("plain", [data] + model, [2, 3, 4, 5]),
            ("weighted, several targets", [data, "--weights", "w", "--target", "y,z"] + model,
             [3, 4]),
            ("no intercept, ridge", [data, "--no-intercept", "--l2", "0.5", "--target", "y"] +
             model, [2, 5]),
            ("missing dropped", [gaps, "--missing", "drop", "--target", "y"] + model, [3]),
            ("too small for most ranks", [small] + model, [4, 5]),
            ("gd", [data, "--solver", "gd", "--iterations", "300", "--learning-rate", "0.05",
                    "--report-every", "50", "--history", "history.csv"] + model, [2, 3]),
            ("gd, tolerance, auto rate", [data, "--solver", "gd", "--tolerance", "1e-3",
                                          "--learning-rate", "auto", "--target", "y,z",
                                          "--history", "history.csv"] + model, [4]),
            ("gd, groups of features handed on", [wide, "--iterations", "40",
                                                   "--learning-rate", "0.3", "--report-every",
                                                   "10", "--history", "history.csv"] + gd + model,
             [2, 3, 4]),
            ("gd, weights with zeros, ridge, auto rate, a tolerance that stops it",
             [wide, "--solver", "gd", "--target", "y", "--weights", "w", "--l2", "0.01",
              "--learning-rate", "auto", "--tolerance", "0.01", "--iterations", "3000",
              "--report-every", "100"] + model, [3, 2]),
            ("gd, too small for most ranks, no intercept, positive",
             [wide_small, "--no-intercept", "--positive", "--iterations", "30",
              "--learning-rate", "0.2"] + gd + model, [4]),
            ("gd, a bad line in the middle rank's share",
             [bad_middle, "--solver", "gd", "--iterations", "20"] + model, [3],
             "bad_middle.csv:3000: "),
            ("gd, weighted, ridge, stopped far from least squares", [
                wide, "--iterations", "200", "--learning-rate", "0.3", "--l2", "0.1",
                "--weights", "w"] + gd + model, [3],
             "standard errors from the least-squares fit"),
            ("gd, a table read whole", [tiny, "--solver", "gd", "--iterations", "50",
                                        "--report-every", "10"] + model, [3]),
            ("gd, targets too large to square, with costs reported",
             [huge, "--solver", "gd", "--iterations", "20"] + model, [2],
             "the targets are too large to square"),
            ("gd, targets too large to square, no costs",
             [huge, "--solver", "gd", "--iterations", "200", "--learning-rate", "auto",
              "--report-every", "0"] + model, [3]),
            ("weights with zeros, ridge", [zeros, "--weights", "w", "--l2", "0.1"] + model,
             [2, 4]),
            ("a quoted line break late in the file", [quoted, "--exclude", "note"] + model,
             [3]),
            ("a bad line in the last rank's share", [bad] + model, [2, 3, 5]),
            ("a bad line, then a quoted line break", [quoted_bad, "--exclude", "note"] +
             model, [2, 4]),
            ("carriage returns", [crlf] + model, [3]),
            ("a missing file", [os.path.join(work, "none.csv")] + model, [3]),
            ("no such target: the header's line", [data, "--target", "q"] + model, [3]),
        ] + shared_parts(work)
        # These fail before any rank's threads matter: one thread a rank alone.
        case_threads = {"several files, the third's header differs": (1,),
                        "several files, one missing": (1,),
                        "no such target: the header's line": (1,)}
        for i, (name, args, ranks, *prints) in enumerate(cases):
            outputs = ("model.json", "history.csv") if "history.csv" in args else ("model.json",)
            case = os.path.join(work, f"case{i}")
            os.mkdir(case)
            threads = case_threads.get(name, (1, 2))
            same_as_one_process(case, name, args, ranks, outputs, "stops it" in name,
                                prints[0] if prints else None, threads)

        # A file only rank 0 can open: every rank stops with the first failing rank's message,
        # as one process that cannot open it reports it, and no model is written.
        missing = os.path.join(work, "elsewhere.csv")
        out = os.path.join(work, "partial.json")
        mpmd = [MPIRUN, "--oversubscribe", "--allow-run-as-root",
                "-n", "1", LINREG, "train", data, "--model", out, ":",
                "-n", "2", LINREG, "train", missing, "--model", out]
        done = subprocess.run(mpmd, capture_output=True, text=True, env=ENV, timeout=120)
        own = [line for line in done.stderr.splitlines() if line.startswith("linreg:")]
        alone = run([LINREG, "train", missing, "--model", out], 0)
        check("a file one rank cannot open", (alone[0], alone[2]), (done.returncode, own))
        check("a file one rank cannot open: no model", None, read(out))

        # Standard input reaches rank 0 alone: refused on every rank, saying why.
        with open(data) as table:
            done = subprocess.run([MPIRUN, "--oversubscribe", "--allow-run-as-root", "-n", "2",
                                   LINREG, "train", "-", "--model", out], stdin=table,
                                  capture_output=True, text=True, env=ENV, timeout=120)
        own = [line for line in done.stderr.splitlines() if line.startswith("linreg:")]
        check("standard input", (1, ["linreg: standard input: under mpirun every rank reads "
                                     "the data: name a file they can all read"], None),
              (done.returncode, own, read(out)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return finish()


def finish():
    """The status: 1 where a check failed, else 77 where mpirun's were skipped, else 0."""
    for failure in FAILURES:
        print("FAIL " + failure)
    if FAILURES:
        return 1
    if WHY_NOT_MPI is not None:
        skip(WHY_NOT_MPI + "; the one-process checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
