#!/usr/bin/env python3
"""Peak memory and time of `linreg predict` and `linreg evaluate` on a large CSV, two builds
side by side (say the commit before streaming and this one), runs alternating.

    /usr/bin/python3 bench/stream_bench.py BEFORE_LINREG AFTER_LINREG [DATA.csv] [ROUNDS]

DATA.csv defaults to /tmp/linreg-stream-5m.csv, written by bench/make_csv.py (5,000,000 rows
of 16 features and a target, 17 significant digits, about 1.6 GB) if it is missing. A model is
trained once, by AFTER_LINREG on the first 200,000 rows. Each round runs predict (to a file)
and evaluate with each build, the builds' order swapped every round; the first round's
outputs must be the same bytes from both. Peak memory is GNU time's maximum resident set size
(scripts/install-deps --bench), the time the wall clock's around it. Pin the CPUs from
outside: `taskset -c 0-3 /usr/bin/python3 bench/stream_bench.py ...`.
"""
import filecmp
import os
import statistics
import subprocess
import sys
import tempfile
import time


def run(linreg, args):
    """The wall time in seconds and peak resident memory in bytes of one linreg run."""
    # Through GNU time, whose own small process forks linreg, so that the peak is linreg's.
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", linreg] + args, capture_output=True,
                          text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{linreg} {' '.join(args)} failed with status {done.returncode}: "
                 f"{done.stderr}")
    return seconds, int(done.stderr.split()[-1]) * 1024, done.stdout


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    builds = {"before": os.path.abspath(sys.argv[1]), "after": os.path.abspath(sys.argv[2])}
    data = sys.argv[3] if len(sys.argv) > 3 else "/tmp/linreg-stream-5m.csv"
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    if not os.path.exists(data):
        subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "make_csv.py"),
                        data, "5000000", "17"], check=True)
    with tempfile.TemporaryDirectory() as scratch:
        head = os.path.join(scratch, "head.csv")
        with open(data) as source, open(head, "w") as out:
            for k, line in enumerate(source):
                if k > 200_000:
                    break
                out.write(line)
        model = os.path.join(scratch, "model.json")
        subprocess.run([builds["after"], "train", head, "--model", model, "--quiet"], check=True)
        commands = {
            "predict": lambda out: ["predict", data, "--model", model, "--output", out],
            "evaluate": lambda out: ["evaluate", data, "--model", model],
        }
        seconds = {(c, b): [] for c in commands for b in builds}
        peaks = {(c, b): [] for c in commands for b in builds}
        # Where each build's output of each command goes: predict's file, evaluate's lines.
        output = lambda command, build: os.path.join(scratch, f"{command}-{build}.out")
        for r in range(rounds):
            order = list(builds) if r % 2 == 0 else list(reversed(builds))
            for command, args in commands.items():
                for build in order:
                    s, peak, text = run(builds[build], args(output(command, build)))
                    seconds[command, build].append(s)
                    peaks[command, build].append(peak)
                    if command == "evaluate":
                        with open(output(command, build), "w") as f:
                            f.write(text)
                if r == 0 and not filecmp.cmp(*(output(command, b) for b in builds),
                                              shallow=False):
                    sys.exit(f"{command}: the two builds' outputs differ")
                for build in builds:
                    os.remove(output(command, build))
    size = os.path.getsize(data)
    print(f"data: {data}, {size / 1e6:.0f} MB; {rounds} rounds, builds alternating; "
          f"{len(os.sched_getaffinity(0))} CPUs")
    print(f"{'command':<9} {'build':<7} {'median s':>9} {'range s':>13} {'peak RSS MiB':>13}"
          f" {'time after/before':>18}")
    for command in commands:
        for build in builds:
            s = seconds[command, build]
            ratio = statistics.median(s) / statistics.median(seconds[command, "before"])
            print(f"{command:<9} {build:<7} {statistics.median(s):>9.2f} "
                  f"{min(s):>6.2f}-{max(s):<6.2f} {max(peaks[command, build]) / 2**20:>13.1f}"
                  f" {ratio:>18.3f}")


if __name__ == "__main__":
    main()
