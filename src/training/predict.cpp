// m = rows to predict, n = features of the model.
#include "training/predict.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "stats/fit_statistics.h"

namespace linreg {

LinearRegression estimatorOf(const TrainedModel& model, int threads) {
  LinearRegression lr;
  lr.setParameters(model.weights, model.bias, model.scaling);
  lr.setThreadCount(threads);
  return lr;
}

void requireIntervals(const TrainedModel& model, const OptionNames& names) {
  if (!model.statistics) throw std::invalid_argument(noStatisticsMessage(model, names));
  const std::string why = whyNoInference(model);
  if (!why.empty()) throw std::invalid_argument("no prediction intervals: " + why);
}

void predictIntervals(const TrainedModel& model, const MatrixView& X, const double* predicted,
                      double level, double* lower, double* upper, const OptionNames& names) {
  requireIntervals(model, names);
  const std::size_t n = model.weights.size();
  if (X.columns() != n) {
    throw std::invalid_argument("the rows have " + std::to_string(X.columns()) +
                                " values, but the model has " + std::to_string(n) + " features");
  }
  const PredictionIntervals intervals(*model.statistics, model.scaling, level);
  std::vector<double> row(n);  // at() reads a row's values side by side
  for (std::size_t i = 0; i < X.rows(); ++i) {
    for (std::size_t k = 0; k < n; ++k) row[k] = X(i, k);
    intervals.at(row.data(), predicted[i], lower[i], upper[i]);
  }
}

}  // namespace linreg
