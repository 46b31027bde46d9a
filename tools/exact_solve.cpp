// Reads a least-squares problem from standard input and prints the exact solver's parameters in
// hexadecimal, for bench/exact_accuracy.py: a line "m n l2", then m lines of n scaled features
// and a target, each a number strtod reads (hexadecimal included).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "design/packed_rows.h"
#include "parallel/thread_team.h"
#include "solvers/exact_solver.h"

int main() {
  std::size_t m = 0;
  std::size_t n = 0;
  std::string l2;
  if (!(std::cin >> m >> n >> l2) || m == 0) {
    std::cerr << "exact_solve: expected \"m n l2\"\n";
    return 1;
  }
  linreg::FeatureMatrix X(m, linreg::FeatureRow(n));
  linreg::TargetVector y(m);
  std::string word;
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t k = 0; k <= n; ++k) {
      if (!(std::cin >> word)) {
        std::cerr << "exact_solve: row " << j << " is short\n";
        return 1;
      }
      (k < n ? X[j][k] : y[j]) = std::strtod(word.c_str(), nullptr);
    }
  }
  const linreg::PackedRows P(X, y);
  linreg::ThreadTeam team(1);
  linreg::FitOptions options;
  options.l2 = std::strtod(l2.c_str(), nullptr);
  const linreg::FitResult fit = linreg::solveExact(P, team, options);
  for (const double w : fit.weights) std::printf("%a ", w);
  std::printf("%a\nrank %zu\n", fit.bias, fit.rank);
  return 0;
}
