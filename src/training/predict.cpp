// m = rows to predict, n = features of the model.
#include "training/predict.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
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

std::size_t streamRows(std::size_t n) {
  return std::max<std::size_t>(
      1, std::min(tuning::kStreamRows, tuning::kStreamValues / std::max<std::size_t>(n, 1)));
}

namespace {

/// The first row of a table with a figure no double can hold, once one is found: the line it
/// starts on and which figure.
struct FirstNotFinite {
  bool found = false;
  long line = 0;
  std::string what;

  /// Notes the row starting on `rowLine`, unless a row before it was noted.
  void note(long rowLine, const std::string& figure) {
    if (found) return;
    found = true;
    line = rowLine;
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

/// Appends the lines of a block's rows to `text`.
void appendPredictionRows(const ModelRows& rows, std::size_t keptColumns,
                          const std::vector<TargetPredictions>& predictions, std::string& text) {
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
        text += std::string(2, d);
      }
    }
    text += '\n';
  }
}

/// What predicting a block of rows (a block read serially, or a piece) gives: what went wrong
/// (raised only when the block's turn comes, so that which error wins never depends on the
/// threads), the first row with a figure no double can hold (its row; m where none is), or
/// else the text of the block's lines.
struct PredictedBlock {
  std::exception_ptr error;
  NotFinite bad{0, ""};
  std::string text;
};

/// Predicts a block as predictTable says, with up to `threads` threads.
struct BlockPredictor {
  const std::vector<TrainedModel>& models;
  std::size_t keptColumns;
  double level;
  const OptionNames& names;

  void operator()(const ModelRows& rows, int threads, PredictedBlock& out) const {
    out.text.clear();
    out.error = nullptr;
    out.bad = {rows.m, ""};
    try {
      const std::size_t n = models.front().features.size();
      const std::vector<TargetPredictions> predictions = predictEach(
          models, MatrixView::rowMajor(rows.values.data(), rows.m, n), threads, level, names);
      out.bad = firstNotFinite(predictions, rows.missing);
      if (out.bad.row < rows.m) return;
      appendPredictionRows(rows, keptColumns, predictions, out.text);
    } catch (...) {
      out.error = std::current_exception();
    }
  }
};

/// Takes predicted blocks in the table's order and hands `write` their text, the header
/// first, until a row no output may carry: after it the rest is read only for its errors,
/// which win.
class PredictionWriter {
 public:
  PredictionWriter(const std::vector<TrainedModel>& models, const std::vector<std::string>& keep,
                   bool intervals, const std::function<void(const std::string&)>& write)
      : models_(models), keep_(keep), intervals_(intervals), write_(write) {}

  /// The block of `rows`, whose lines come after `before` lines of the file.
  void take(const ModelRows& rows, long before, const PredictedBlock& block) {
    if (bad_.found) return;
    if (block.error) std::rethrow_exception(block.error);
    if (block.bad.row < rows.m) {
      bad_.note(before + rows.lines[block.bad.row], block.bad.what);
      return;
    }
    if (!headed_) {
      write_(predictionHeader(models_, keep_, intervals_, rows.delimiter));
      headed_ = true;
    }
    write_(block.text);
  }

  /// Throws FileError for the row noted, if one was.
  void require(const std::string& data) const { bad_.require(data); }

 private:
  const std::vector<TrainedModel>& models_;
  const std::vector<std::string>& keep_;
  bool intervals_;
  const std::function<void(const std::string&)>& write_;
  bool headed_ = false;
  FirstNotFinite bad_;
};

/// What evaluating a block of rows gives: what went wrong, the rows left out for a missing
/// value, the others' places, each target's predictions and values of them, and the first of
/// them whose prediction is not finite (its place among them; their count where none is).
struct EvaluatedBlock {
  std::exception_ptr error;
  std::size_t left = 0;
  std::vector<std::size_t> kept;
  std::vector<double> values;  // the kept rows' features, compacted where some are left out
  std::vector<TargetPredictions> predicted;
  std::vector<std::vector<double>> targets;
  NotFinite bad{0, ""};
};

/// Predicts the rows of a block with every value, as evaluateTable says, with up to `threads`
/// threads.
void evaluateBlock(const std::vector<TrainedModel>& models, const ModelRows& rows, int threads,
                   EvaluatedBlock& out) {
  out.error = nullptr;
  out.left = static_cast<std::size_t>(std::count(rows.missing.begin(), rows.missing.end(), true));
  try {
    const std::size_t n = models.front().features.size();
    const std::size_t k = models.size();
    const double* x = rows.values.data();
    out.kept.clear();
    for (std::size_t i = 0; i < rows.m; ++i) {
      if (!rows.missing[i]) out.kept.push_back(i);
    }
    const std::size_t m = out.kept.size();
    if (out.left > 0) {
      out.values.clear();
      for (const std::size_t i : out.kept) {
        out.values.insert(out.values.end(),
                          rows.values.begin() + static_cast<std::ptrdiff_t>(i * n),
                          rows.values.begin() + static_cast<std::ptrdiff_t>((i + 1) * n));
      }
      x = out.values.data();
    }
    out.predicted = predictEach(models, MatrixView::rowMajor(x, m, n), threads, 0.0, kLibraryNames);
    out.bad = firstNotFinite(out.predicted, std::vector<bool>(m, false));
    out.targets.resize(k);
    for (std::size_t t = 0; t < k; ++t) {
      out.targets[t].resize(m);
      for (std::size_t j = 0; j < m; ++j) out.targets[t][j] = rows.targets[out.kept[j] * k + t];
    }
  } catch (...) {
    out.error = std::current_exception();
  }
}

/// Takes evaluated blocks in the table's order into each target's metrics.
class EvaluationSums {
 public:
  explicit EvaluationSums(std::size_t targets) : sums_(targets) {}

  /// The block of `rows`, whose lines come after `before` lines of the file.
  void take(const ModelRows& rows, long before, const EvaluatedBlock& block) {
    out_.left += block.left;
    out_.rows += rows.m - block.left;
    if (bad_.found) return;
    if (block.error) std::rethrow_exception(block.error);
    const std::size_t m = block.kept.size();
    if (block.bad.row < m) {
      bad_.note(before + rows.lines[block.kept[block.bad.row]], block.bad.what);
      sums_ = std::vector<MetricsOfBlocks>(sums_.size());
      return;
    }
    for (std::size_t t = 0; t < sums_.size(); ++t) {
      sums_[t].add(block.predicted[t].values.data(), block.targets[t].data(), m);
    }
  }

  /// The evaluation, or FileError for the row noted, or where metricsOf throws.
  Evaluation finish(const std::string& data) {
    bad_.require(data);
    try {
      for (const MetricsOfBlocks& s : sums_) out_.metrics.push_back(s.metrics());
    } catch (const std::overflow_error& e) {
      throw FileError(data, 0, e.what());
    }
    return std::move(out_);
  }

 private:
  std::vector<MetricsOfBlocks> sums_;
  FirstNotFinite bad_;
  Evaluation out_;
};

/// The pieces readModelRows reads side by side where it can, each worked on by `work` into a
/// slot of `slots` on the member that parsed it, one thread each, and taken by `take` in order.
template <class Block, class Work, class Take>
ModelRowsPieces piecesOf(int threads, std::vector<Block>& slots, const Work& work,
                         const Take& take) {
  ModelRowsPieces pieces;
  pieces.threads = threads;
  pieces.start = [&slots](std::size_t count) { slots.resize(count); };
  pieces.work = [&slots, work](const ModelRows& rows, std::size_t slot) {
    work(rows, 1, slots[slot]);
  };
  pieces.hand = [&slots, take](const ModelRows& rows, long before, std::size_t slot) {
    take(rows, before, slots[slot]);
  };
  return pieces;
}

}  // namespace

void predictTable(const std::vector<TrainedModel>& models, const TableSource& table,
                  const std::vector<std::string>& keep, int threads, double level,
                  const OptionNames& names, const std::function<void(const std::string&)>& write,
                  std::size_t blockRows) {
  const std::size_t n = models.front().features.size();
  const BlockPredictor predict{models, keep.size(), level, names};
  PredictionWriter writer(models, keep, level > 0, write);
  const auto take = [&](const ModelRows& rows, long before, const PredictedBlock& block) {
    writer.take(rows, before, block);
  };
  PredictedBlock serial;
  std::vector<PredictedBlock> slots;
  readModelRows(
      table.data, models.front(), table.modelPath, {}, table.format, keep,
      blockRows > 0 ? blockRows : streamRows(n),
      [&](const ModelRows& rows) {
        predict(rows, threads, serial);
        take(rows, 0, serial);
      },
      piecesOf(threads, slots, predict, take));
  writer.require(table.data);
}

Evaluation evaluateTable(const std::vector<TrainedModel>& models, const TableSource& table,
                         int threads, std::size_t blockRows) {
  const std::size_t n = models.front().features.size();
  std::vector<std::string> targets;
  targets.reserve(models.size());
  for (const TrainedModel& model : models) targets.push_back(model.target);
  EvaluationSums sums(models.size());
  const auto evaluate = [&](const ModelRows& rows, int blockThreads, EvaluatedBlock& out) {
    evaluateBlock(models, rows, blockThreads, out);
  };
  const auto take = [&](const ModelRows& rows, long before, const EvaluatedBlock& block) {
    sums.take(rows, before, block);
  };
  EvaluatedBlock serial;
  std::vector<EvaluatedBlock> slots;
  readModelRows(
      table.data, models.front(), table.modelPath, targets, table.format, {},
      blockRows > 0 ? blockRows : streamRows(n),
      [&](const ModelRows& rows) {
        evaluate(rows, threads, serial);
        take(rows, 0, serial);
      },
      piecesOf(threads, slots, evaluate, take));
  return sums.finish(table.data);
}

}  // namespace linreg
