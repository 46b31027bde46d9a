// m = rows.
#pragma once

#include <cstddef>
#include <vector>

#include "parallel/ranks.h"

namespace linreg {

/// How well predictions match targets, each sum in row order.
struct Metrics {
  std::size_t rows = 0;
  double mse = 0.0;
  double rmse = 0.0;
  double mae = 0.0;
  /// 1 − SS_res / SS_tot; with constant targets, 1 if every prediction is exact, else 0.
  double r2 = 0.0;
};

/// The metrics of `predicted` against `targets`, m of each. Throws std::overflow_error where the
/// mean squared error cannot be a double.
[[nodiscard]] Metrics metricsOf(const double* predicted, const double* targets, std::size_t m);

/// metricsOf of rows handed over a block at a time, to the bit what metricsOf gives for all of
/// them at once. It keeps every row's prediction and target (16 bytes a row, in pieces of a
/// fixed size, so that growing never copies): R²'s sum of squares about the targets' mean
/// needs that mean, which only the last row settles, and both sums of squares the power of
/// two that keeps them from overflowing, which only the largest value settles.
class MetricsOfBlocks {
 public:
  /// Appends m rows.
  void add(const double* predicted, const double* targets, std::size_t m);

  /// The rows added so far.
  [[nodiscard]] std::size_t rows() const { return rows_; }

  /// metricsOf of every row added, in order. Throws as metricsOf does.
  [[nodiscard]] Metrics metrics() const;

  /// On every rank of `ranks` at once: metricsOf of every rank's rows, taken in rank order, as
  /// one MetricsOfBlocks given them all would have them, to the bit. Throws as metricsOf does,
  /// on every rank alike.
  [[nodiscard]] Metrics metrics(Ranks& ranks) const;

 private:
  std::vector<std::vector<double>> predicted_;  // pieces of kPieceRows, the last filling
  std::vector<std::vector<double>> targets_;
  std::size_t rows_ = 0;
};

}  // namespace linreg
