// m = rows to predict, n = features of the model.
#include "training/predict.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/csv_reader.h"
#include "io/number_text.h"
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

std::vector<TargetPredictions> predictEach(const std::vector<TrainedModel>& models,
                                           const MatrixView& X, int threads, double level,
                                           const OptionNames& names) {
  std::vector<TargetPredictions> out(models.size());
  for (std::size_t t = 0; t < models.size(); ++t) {
    TargetPredictions& p = out[t];
    p.values.resize(X.rows());
    estimatorOf(models[t], threads).predict(X, p.values.data());
    if (level <= 0) continue;
    p.lower.resize(X.rows());
    p.upper.resize(X.rows());
    predictIntervals(models[t], X, p.values.data(), level, p.lower.data(), p.upper.data(), names);
  }
  return out;
}

NotFinite firstNotFinite(const std::vector<TargetPredictions>& predictions,
                         const std::vector<bool>& missing) {
  const std::size_t m = missing.size();
  NotFinite first{m, ""};
  const auto look = [&](const std::vector<double>& values, const char* what) {
    for (std::size_t i = 0; i < values.size() && i < first.row; ++i) {
      if (!missing[i] && !std::isfinite(values[i])) first = {i, what};
    }
  };
  for (const TargetPredictions& p : predictions) {
    look(p.values, "the prediction");
    look(p.lower, "the interval's lower bound");
    look(p.upper, "the interval's upper bound");
  }
  return first;
}

void writePredictions(const ModelRows& rows, const std::vector<std::string>& keep,
                      const std::vector<TrainedModel>& models,
                      const std::vector<TargetPredictions>& predictions,
                      const std::function<void(const std::string&)>& write) {
  const char d = rows.delimiter;
  const std::size_t k = models.size();
  std::string text;
  for (const std::string& name : keep) text += csvField(name, d) + d;
  for (std::size_t t = 0; t < k; ++t) {
    const std::string& target = models[t].target;
    text += (t > 0 ? std::string(1, d) : std::string()) + csvField(target, d);
    if (predictions[t].lower.empty()) continue;
    text += k == 1 ? std::string(1, d) + "lower" + d + "upper"
                   : d + csvField(target + "_lower", d) + d + csvField(target + "_upper", d);
  }
  text += '\n';
  for (std::size_t i = 0; i < rows.m; ++i) {
    for (std::size_t j = 0; j < keep.size(); ++j) {
      text += csvField(rows.kept[i * keep.size() + j], d) + d;
    }
    for (std::size_t t = 0; t < k; ++t) {
      const TargetPredictions& p = predictions[t];
      if (t > 0) text += d;
      if (!rows.missing[i]) {
        text += formatNumber(p.values[i]);
        if (!p.lower.empty()) text += d + formatNumber(p.lower[i]) + d + formatNumber(p.upper[i]);
      } else if (!p.lower.empty()) {
        text += std::string(2, d);
      }
    }
    text += '\n';
    if (text.size() >= (std::size_t{1} << 20)) {
      write(text);
      text.clear();
    }
  }
  write(text);
}

std::vector<Metrics> evaluateEach(const std::vector<TrainedModel>& models, const ModelRows& rows,
                                  int threads, NotFinite& notFinite) {
  const std::size_t n = models.front().features.size();
  const std::size_t k = models.size();
  // The rows with every value, compacted.
  std::vector<double> values;
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < rows.m; ++i) {
    if (rows.missing[i]) continue;
    kept.push_back(i);
    values.insert(values.end(), rows.values.begin() + static_cast<std::ptrdiff_t>(i * n),
                  rows.values.begin() + static_cast<std::ptrdiff_t>((i + 1) * n));
  }
  const std::vector<TargetPredictions> predicted = predictEach(
      models, MatrixView::rowMajor(values.data(), kept.size(), n), threads, 0.0, kLibraryNames);
  notFinite = firstNotFinite(predicted, std::vector<bool>(kept.size(), false));
  if (notFinite.row < kept.size()) {
    notFinite.row = kept[notFinite.row];
    return {};
  }
  notFinite.row = rows.m;
  std::vector<Metrics> out;
  std::vector<double> targets(kept.size());
  for (std::size_t t = 0; t < k; ++t) {
    for (std::size_t j = 0; j < kept.size(); ++j) targets[j] = rows.targets[kept[j] * k + t];
    out.push_back(metricsOf(predicted[t].values.data(), targets.data(), kept.size()));
  }
  return out;
}

}  // namespace linreg
