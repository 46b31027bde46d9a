// m = samples (rows), n = features, p = n + 1 parameters (the weights', then the bias's).
#pragma once

#include <optional>

#include "common/matrix_view.h"
#include "model/design.h"
#include "model/linear_regression.h"
#include "stats/fit_statistics.h"

namespace linreg {

/// What training keeps beside a model's parameters, and what it checked them against.
struct TrainingCheck {
  /// The model's statistics, where there is a least-squares factorisation of its design: the
  /// exact solver's, or that of gradient descent's check; with ridge, the design's without it.
  std::optional<FitStatistics> statistics;
  /// The cost at the least-squares optimum of the same cost, where gradient descent was
  /// checked against it (only where that solve costs at most a tenth of the training).
  std::optional<double> optimumCost;
};

/// The check and the statistics of `model`, just fitted on `design` with targets `y` (the
/// design's own, in its row order); every sum in row order.
[[nodiscard]] TrainingCheck checkTraining(const Design& design, const LinearRegression& model,
                                          const VectorView& y);

/// How far short of `optimumCost` gradient descent stopped, as a fraction of what training
/// from zero could gain; NaN where it could gain nothing.
[[nodiscard]] double shortfallOf(const Design& design, const LinearRegression& model,
                                 double optimumCost);

}  // namespace linreg
