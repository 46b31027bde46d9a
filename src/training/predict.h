// m = rows to predict, n = features of the model.
#pragma once

#include "common/matrix_view.h"
#include "io/trained_model.h"
#include "model/linear_regression.h"

namespace linreg {

/// The library's model of a trained one, predicting with up to `threads` threads.
[[nodiscard]] LinearRegression estimatorOf(const TrainedModel& model, int threads = 1);

/// Throws std::invalid_argument, saying why in the words of `names`, unless the model gives
/// prediction intervals: it holds statistics, of least squares, with residual degrees of
/// freedom.
void requireIntervals(const TrainedModel& model, const OptionNames& names);

/// Intervals at `level` for new observations at the raw rows of X (statsmodels' obs_ci_lower
/// and obs_ci_upper), about `predicted` (the model's predictions of them) into lower and
/// upper, m each. Throws std::invalid_argument as requireIntervals does, or for a level
/// outside (0, 1) or an X of another width.
void predictIntervals(const TrainedModel& model, const MatrixView& X, const double* predicted,
                      double level, double* lower, double* upper, const OptionNames& names);

}  // namespace linreg
