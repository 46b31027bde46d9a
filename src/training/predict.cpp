// m = rows to predict, n = features of the model.
#include "training/predict.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/tuning.h"
#include "io/csv_reader.h"
#include "io/file_error.h"
#include "io/number_text.h"
#include "stats/fit_statistics.h"

namespace linreg {

LinearRegression estimatorOf(const TrainedModel& model, int threads) {
  LinearRegression lr;
  lr.setParameters(model.weights, model.bias, model.scaling);
  lr.setThreadCount(threads);
  return lr;
}

// Missing statistics have a message of their own, so they are tested before whyNoInference is
// asked for a reason; an empty reason means intervals can be given.
void requireIntervals(const TrainedModel& model, const OptionNames& names) {
  if (!model.statistics) throw std::invalid_argument(noStatisticsMessage(model, names));
  const std::string why = whyNoInference(model);
  if (!why.empty()) throw std::invalid_argument("no prediction intervals: " + why);
}

// Puts an interval around predictions already computed, rather than predicting again. `predicted`,
// `lower` and `upper` each need room for X.rows() values.
void predictIntervals(const TrainedModel& model, const MatrixView& X, const double* predicted,
                      double level, double* lower, double* upper, const OptionNames& names) {
  // Has to come first: the statistics are dereferenced below, and this call throws where the model
  // has none.
  requireIntervals(model, names);
  const std::size_t n = model.weights.size();
  if (X.columns() != n) {
    throw std::invalid_argument("the rows have " + std::to_string(X.columns()) +
                                " values, but the model has " + std::to_string(n) + " features");
  }
  // Built once for the whole call, since the covariance, the ranges and the level are the same for
  // every row.
  const PredictionIntervals intervals(*model.statistics, model.scaling, level);
  std::vector<double> row(n);  // at() reads a row's values side by side
  for (std::size_t i = 0; i < X.rows(); ++i) {
    for (std::size_t k = 0; k < n; ++k) row[k] = X(i, k);
    intervals.at(row.data(), predicted[i], lower[i], upper[i]);
  }
}

// One entry per model, in the models' order. A level of 0 or less asks for no intervals and leaves
// `lower` and `upper` empty, which is how the functions below tell that there are none.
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

// Finds the earliest row with an infinite or NaN figure, passing over rows marked missing. The
// result's row is m when there is none, so callers compare it with their row count.
NotFinite firstNotFinite(const std::vector<TargetPredictions>& predictions,
                         const std::vector<bool>& missing) {
  const std::size_t m = missing.size();
  NotFinite first{m, ""};
  const auto look = [&](const std::vector<double>& values, const char* what) {
    // The bound first.row shrinks with each find, so a later vector replaces it only with a
    // strictly earlier row. With m = 5, a bad prediction at row 3 and a bad lower bound at row 1,
    // it goes 5, 3, 1; an upper bound also bad at row 3 would change nothing. Empty bounds end the
    // loop at once.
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

// Rows per block, limited both by a row count and by the number of values held. The inner max
// avoids dividing by zero features; the outer one keeps a block at one row when n exceeds
// kStreamValues and the division gives 0.
std::size_t streamRows(std::size_t n) {
  return std::max<std::size_t>(
      1, std::min(tuning::kStreamRows, tuning::kStreamValues / std::max<std::size_t>(n, 1)));
}

namespace {

/// The first row of a table with a figure no double can hold, once one is found: the line it
/// starts on and which figure.
struct FirstNotFinite {
  bool found = false;
  // Copied from the block when noted, because a row's index counts only within its own block.
  long line = 0;
  std::string what;

  /// Notes the block's row `row`, unless a row before it was noted.
  void note(const ModelRows& rows, std::size_t row, const std::string& figure) {
    if (found) return;
    found = true;
    line = rows.lines[row];
    what = figure;
  }

  /// Throws FileError, naming the row, if one was noted: no output may carry such a figure.
  void require(const std::string& data) const {
    if (!found) return;
    throw FileError(data, line,
                    what +
                        " is beyond a double's range: the row lies too far outside the training "
                        "data for the model");
  }
};

/// The header line of predictTable's CSV.
std::string predictionHeader(const std::vector<TrainedModel>& models,
                             const std::vector<std::string>& keep, bool intervals, char d) {
  // With a kept column id, targets a and b, intervals and a comma, the line is
  // id,a,a_lower,a_upper,b,b_lower,b_upper. A single target's bounds are plainly lower and upper.
  const std::size_t k = models.size();
  std::string text;
  for (const std::string& name : keep) text += csvField(name, d) + d;
  for (std::size_t t = 0; t < k; ++t) {
    const std::string& target = models[t].target;
    text += (t > 0 ? std::string(1, d) : std::string()) + csvField(target, d);
    if (!intervals) continue;
    text += k == 1 ? std::string(1, d) + "lower" + d + "upper"
                   : d + csvField(target + "_lower", d) + d + csvField(target + "_upper", d);
  }
  text += '\n';
  return text;
}

/// Appends the lines of a block's rows to `text`, handing `write` what it holds each time it
/// passes a megabyte.
void appendPredictionRows(const ModelRows& rows, std::size_t keptColumns,
                          const std::vector<TargetPredictions>& predictions, std::string& text,
                          const std::function<void(const std::string&)>& write) {
  const char d = rows.delimiter;
  const std::size_t k = predictions.size();
  for (std::size_t i = 0; i < rows.m; ++i) {
    for (std::size_t j = 0; j < keptColumns; ++j) {
      text += csvField(rows.kept[i * keptColumns + j], d) + d;
    }
    for (std::size_t t = 0; t < k; ++t) {
      const TargetPredictions& p = predictions[t];
      if (t > 0) text += d;
      if (!rows.missing[i]) {
        text += formatNumber(p.values[i]);
        if (!p.lower.empty()) text += d + formatNumber(p.lower[i]) + d + formatNumber(p.upper[i]);
      } else if (!p.lower.empty()) {
        // A missing row keeps its place with empty fields, as many as the header has. With one
        // target, intervals and a kept 7, the line is 7,,, which is four fields.
        text += std::string(2, d);
      }
    }
    text += '\n';
    // Tested between rows, so each piece handed over ends with a whole line. What remains below
    // the limit stays in `text` for the caller to write.
    if (text.size() >= (std::size_t{1} << 20)) {
      write(text);
      text.clear();
    }
  }
}

}  // namespace

// Needs at least one model, as the first one's features decide which columns are read. Blocks are
// predicted, checked and then formatted, so earlier pieces may have reached `write` before a later
// row makes this throw.
void predictTable(const std::vector<TrainedModel>& models, const TableSource& table,
                  const std::vector<std::string>& keep, int threads, double level,
                  const OptionNames& names, const std::function<void(const std::string&)>& write,
                  std::size_t blockRows) {
  const std::size_t n = models.front().features.size();
  std::string text;
  bool headed = false;
  FirstNotFinite bad;
  const auto onBlock = [&](const ModelRows& rows) {
    // After a row no output may carry, the rest is read only for its errors, which win.
    if (bad.found) return;
    const std::vector<TargetPredictions> predictions = predictEach(
        models, MatrixView::rowMajor(rows.values.data(), rows.m, n), threads, level, names);
    const NotFinite first = firstNotFinite(predictions, rows.missing);
    if (first.row < rows.m) {
      bad.note(rows, first.row, first.what);
      text = std::string();
      return;
    }
    // The header waits for a block because the delimiter arrives with the rows.
    if (!headed) {
      text = predictionHeader(models, keep, level > 0, rows.delimiter);
      headed = true;
    }
    appendPredictionRows(rows, keep.size(), predictions, text, write);
  };
  readModelRows(table.data, models.front(), table.modelPath, {}, table.format, keep,
                blockRows > 0 ? blockRows : streamRows(n), onBlock);
  // Stands before the last write, so the remaining text is not handed over when a row was noted.
  bad.require(table.data);
  write(text);
}

Evaluation evaluateTable(const std::vector<TrainedModel>& models, const TableSource& table,
                         int threads, std::size_t blockRows) {
  const std::size_t n = models.front().features.size();
  const std::size_t k = models.size();
  std::vector<std::string> targets;
  targets.reserve(k);
  for (const TrainedModel& model : models) targets.push_back(model.target);
  Evaluation out;
  std::vector<MetricsOfBlocks> sums(k);
  FirstNotFinite bad;
  // A block's rows with every value, compacted, and each target's values of them.
  std::vector<double> values;
  // Indices within the block of the rows with every value; they lead from a compacted row back to
  // its line and targets.
  std::vector<std::size_t> kept;
  std::vector<double> target;
  const auto onBlock = [&](const ModelRows& rows) {
    const auto left =
        static_cast<std::size_t>(std::count(rows.missing.begin(), rows.missing.end(), true));
    out.left += left;
    out.rows += rows.m - left;
    if (bad.found) return;
    const double* x = rows.values.data();
    kept.clear();
    for (std::size_t i = 0; i < rows.m; ++i) {
      if (!rows.missing[i]) kept.push_back(i);
    }
    // Without missing rows the block is predicted in place, with no copy. With n = 2, four rows
    // and row 1 missing, `kept` is 0, 2, 3 and the values copied are those at 0 to 1, 4 to 5 and 6
    // to 7.
    if (left > 0) {
      values.clear();
      for (const std::size_t i : kept) {
        values.insert(values.end(), rows.values.begin() + static_cast<std::ptrdiff_t>(i * n),
                      rows.values.begin() + static_cast<std::ptrdiff_t>((i + 1) * n));
      }
      x = values.data();
    }
    // Level 0 asks for no intervals, so models without statistics can be evaluated too.
    const std::vector<TargetPredictions> predicted =
        predictEach(models, MatrixView::rowMajor(x, kept.size(), n), threads, 0.0, kLibraryNames);
    const NotFinite first = firstNotFinite(predicted, std::vector<bool>(kept.size(), false));
    if (first.row < kept.size()) {
      bad.note(rows, kept[first.row], first.what);
      // Drops the rows gathered so far: the call will end in an error, and no later block adds to
      // them.
      sums = std::vector<MetricsOfBlocks>(k);
      return;
    }
    for (std::size_t t = 0; t < k; ++t) {
      target.resize(kept.size());
      // Targets lie row by row, k to a row: with k = 2, row 3's second target is element 7.
      for (std::size_t j = 0; j < kept.size(); ++j) target[j] = rows.targets[kept[j] * k + t];
      sums[t].add(predicted[t].values.data(), target.data(), kept.size());
    }
  };
  readModelRows(table.data, models.front(), table.modelPath, targets, table.format, {},
                blockRows > 0 ? blockRows : streamRows(n), onBlock);
  bad.require(table.data);
  try {
    for (const MetricsOfBlocks& s : sums) out.metrics.push_back(s.metrics());
  } catch (const std::overflow_error& e) {
    // The overflow belongs to a target's whole column, so there is no row's line to pass.
    throw FileError(table.data, 0, e.what());
  }
  return out;
}

}  // namespace linreg
