// m = rows.
#include "training/metrics.h"

#include <cmath>

namespace linreg {

Metrics metricsOf(const double* predicted, const double* targets, std::size_t m) {
  const auto rows = static_cast<double>(m);
  double squares = 0.0;
  double absolutes = 0.0;
  double targetSum = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double r = predicted[i] - targets[i];
    squares = squares + r * r;
    absolutes = absolutes + std::fabs(r);
    targetSum = targetSum + targets[i];
  }
  const double mean = targetSum / rows;
  double spread = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double d = targets[i] - mean;
    spread = spread + d * d;
  }
  Metrics out;
  out.rows = m;
  out.mse = squares / rows;
  out.rmse = std::sqrt(out.mse);
  out.mae = absolutes / rows;
  out.r2 = 1.0 - squares / spread;
  return out;
}

}  // namespace linreg
