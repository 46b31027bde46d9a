#!/usr/bin/env bash
# Counts the instructions of one run of the program and of the minimal program that only
# prints thirteen lines, with valgrind's callgrind, and prints their ratio.
#   bench/count_instructions.sh [build folder, default build/bench]
set -euo pipefail
build=${1:-build/bench}
count() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
program=$(count "$build/src/app/linear_regression")
minimal=$(count "$build/bench/minimal_output")
echo "program: $program instructions; minimal program: $minimal instructions"
awk -v p="$program" -v m="$minimal" 'BEGIN { printf "ratio: %.3f\n", p / m }'
