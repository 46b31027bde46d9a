// The exact solver beside Eigen's Householder QR of the same scaled matrix with its column of
// ones, and with teams. m = samples (rows), n = features.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>

#include "bench_data.h"
#include "design/packed_rows.h"
#include "parallel/thread_team.h"
#include "solvers/exact_solver.h"

#ifdef LINREG_HAVE_EIGEN
#include <Eigen/Dense>
#endif

namespace linreg {
namespace {

/// solveExact on a packed copy made once, with a team of range(2) members.
void BM_Exact(benchmark::State& state) {
  const auto m = static_cast<std::size_t>(state.range(0));
  const auto n = static_cast<std::size_t>(state.range(1));
  const Data d = makeData(m, n);
  const PackedRows P(d.X, d.Y);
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
  const Data d = makeData(m, n);
  const auto rows = static_cast<Eigen::Index>(m);
  const auto cols = static_cast<Eigen::Index>(n);
  Eigen::MatrixXd A(rows, cols + 1);
  Eigen::VectorXd y(rows);
  for (Eigen::Index j = 0; j < rows; ++j) {
    for (Eigen::Index k = 0; k < cols; ++k) {
      A(j, k) = d.X[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)];
    }
    A(j, cols) = 1.0;
    y(j) = d.Y[static_cast<std::size_t>(j)];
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
