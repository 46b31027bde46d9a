// The exact solver beside Eigen's Householder QR of the same scaled matrix with its column of
// ones, and with teams. m = samples (rows), n = features.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>

#include "model/exact_solver.h"
#include "model/packed_rows.h"
#include "parallel/thread_team.h"

#ifdef LINREG_HAVE_EIGEN
#include <Eigen/Dense>
#endif

namespace linreg {
namespace {

struct Problem {
  FeatureMatrix X;
  TargetVector y;
};

/// Features in [0, 1), as after scaling, and targets of a noisy linear function of them.
Problem makeProblem(std::size_t m, std::size_t n) {
  std::mt19937_64 rng(m * 1000 + n);
  const auto unit = [&rng] { return static_cast<double>(rng() >> 11) * 0x1p-53; };
  Problem d{FeatureMatrix(m, FeatureRow(n)), TargetVector(m)};
  for (std::size_t j = 0; j < m; ++j) {
    double y = 0.5 + (unit() - 0.5) * 0.1;
    for (std::size_t k = 0; k < n; ++k) {
      d.X[j][k] = unit();
      y += (k % 2 == 0 ? 1.5 : -0.5) * d.X[j][k];
    }
    d.y[j] = y;
  }
  return d;
}

/// solveExact on a packed copy made once, with a team of range(2) members.
void BM_Exact(benchmark::State& state) {
  const auto m = static_cast<std::size_t>(state.range(0));
  const auto n = static_cast<std::size_t>(state.range(1));
  const Problem d = makeProblem(m, n);
  const PackedRows P(d.X, d.y);
  ThreadTeam team(static_cast<int>(state.range(2)));
  const FitOptions options;
  for (auto _ : state) {
    const FitResult fit = solveExact(P, team, options);
    benchmark::DoNotOptimize(fit.bias);
  }
}

#ifdef LINREG_HAVE_EIGEN
/// Eigen's HouseholderQR and its solve, of [X 1] and y, made once.
void BM_ExactEigen(benchmark::State& state) {
  const auto m = static_cast<std::size_t>(state.range(0));
  const auto n = static_cast<std::size_t>(state.range(1));
  const Problem d = makeProblem(m, n);
  const auto rows = static_cast<Eigen::Index>(m);
  const auto cols = static_cast<Eigen::Index>(n);
  Eigen::MatrixXd A(rows, cols + 1);
  Eigen::VectorXd y(rows);
  for (Eigen::Index j = 0; j < rows; ++j) {
    for (Eigen::Index k = 0; k < cols; ++k) {
      A(j, k) = d.X[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)];
    }
    A(j, cols) = 1.0;
    y(j) = d.y[static_cast<std::size_t>(j)];
  }
  for (auto _ : state) {
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(A);
    const Eigen::VectorXd theta = qr.solve(y);
    benchmark::DoNotOptimize(theta.data());
  }
}
BENCHMARK(BM_ExactEigen)
    ->Args({100000, 16})
    ->Args({1000000, 16})
    ->ArgNames({"m", "n"})
    ->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_Exact)
    ->Args({100000, 16, 1})
    ->Args({1000000, 16, 1})
    ->Args({1000000, 16, 8})
    ->ArgNames({"m", "n", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace linreg
