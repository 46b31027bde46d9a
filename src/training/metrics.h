// m = rows.
#pragma once

#include <cstddef>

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

}  // namespace linreg
