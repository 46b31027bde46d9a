// m = rows to predict, n = features of the model.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/matrix_view.h"
#include "io/data_columns.h"
#include "io/trained_model.h"
#include "model/linear_regression.h"
#include "training/metrics.h"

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

/// One target's predictions for m rows, and the bounds of their intervals where asked for.
struct TargetPredictions {
  std::vector<double> values;
  std::vector<double> lower;  ///< empty without intervals
  std::vector<double> upper;
};

/// Each target's model's predictions for the raw rows of X, with up to `threads` threads, and
/// with level > 0 their intervals at that level. Throws as predictIntervals does.
[[nodiscard]] std::vector<TargetPredictions> predictEach(const std::vector<TrainedModel>& models,
                                                         const MatrixView& X, int threads,
                                                         double level, const OptionNames& names);

/// A row, outside those marked missing, with a figure that is not finite, and which figure:
/// "the prediction", "the interval's lower bound" or its upper one; row is m where none is.
struct NotFinite {
  std::size_t row;
  std::string what;
};
[[nodiscard]] NotFinite firstNotFinite(const std::vector<TargetPredictions>& predictions,
                                       const std::vector<bool>& missing);

/// `linreg predict`'s CSV of `rows` (its delimiter): the kept columns' cells, as written, then
/// each target's prediction, with its interval's bounds after it where there are any (named
/// lower and upper, or TARGET_lower and TARGET_upper with several targets); a row missing a
/// value gets empty fields. Handed to `write` a megabyte at a time.
void writePredictions(const ModelRows& rows, const std::vector<std::string>& keep,
                      const std::vector<TrainedModel>& models,
                      const std::vector<TargetPredictions>& predictions,
                      const std::function<void(const std::string&)>& write);

/// Each target's metrics on `rows` (read with every target), its rows missing a value left
/// out; the predictions are checked first, as firstNotFinite does. Throws
/// std::overflow_error as metricsOf does.
[[nodiscard]] std::vector<Metrics> evaluateEach(const std::vector<TrainedModel>& models,
                                                const ModelRows& rows, int threads,
                                                NotFinite& notFinite);

}  // namespace linreg
