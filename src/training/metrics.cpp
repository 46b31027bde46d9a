// m = rows.
#include "training/metrics.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace linreg {

namespace {

/// The power of two that values up to `largest` are divided by before they are squared and
/// summed, so that no sum of squares overflows (1 for all but huge values); exact.
double squareScaleFor(double largest) {
  constexpr int kLargestExponent = 480;
  if (!std::isfinite(largest) || !(largest > std::ldexp(1.0, kLargestExponent))) return 1.0;
  return std::ldexp(1.0, std::ilogb(largest) - kLargestExponent + 1);
}

}  // namespace

Metrics metricsOf(const double* predicted, const double* targets, std::size_t m) {
  const auto rows = static_cast<double>(m);
  double largest = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    largest = std::max({largest, std::fabs(predicted[i]), std::fabs(targets[i])});
  }
  const double scale = squareScaleFor(largest);
  double squares = 0.0;  // in units of scale²
  double absolutes = 0.0;
  double targetSum = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double r = (predicted[i] - targets[i]) / scale;
    squares = squares + r * r;
    absolutes = absolutes + std::fabs(predicted[i] - targets[i]);
    targetSum = targetSum + targets[i];
  }
  const double mean = targetSum / rows;
  double spread = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double d = (targets[i] - mean) / scale;
    spread = spread + d * d;
  }
  Metrics out;
  out.rows = m;
  out.mse = squares / rows * scale * scale;
  if (!std::isfinite(out.mse)) {
    throw std::overflow_error(
        "the mean squared error is beyond a double's range: the residuals are too large to "
        "square");
  }
  out.rmse = std::sqrt(squares / rows) * scale;
  out.mae = absolutes / rows;
  // Constant targets leave R² undefined; as scikit-learn's r2_score reports it then, 1 for
  // predictions that are all exact and 0 for any others.
  out.r2 = spread > 0 ? 1.0 - squares / spread : squares == 0 ? 1.0 : 0.0;
  return out;
}

}  // namespace linreg
