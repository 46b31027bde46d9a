// m = rows of the data, n = features of the model.
#include "cli/commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "cli/progress.h"
#include "io/csv_reader.h"
#include "io/data_columns.h"
#include "io/file_error.h"
#include "io/input_file.h"
#include "io/model_file.h"
#include "io/model_summary.h"
#include "io/number_text.h"
#include "io/output_file.h"
#include "training/metrics.h"
#include "training/predict.h"
#include "training/train.h"

namespace linreg {

namespace {

TrainedModel readModel(const std::string& path) {
  return parseModel(readAll(*openInput(path), path), path);
}

/// Throws FileError naming the first row of `rows` whose `values` entry is not finite: a
/// figure no double can hold, which no output may carry.
void requireFinite(const std::vector<double>& values, const ModelRows& rows,
                   const std::string& data, const char* what) {
  std::size_t i = 0;
  while (i < values.size() && (rows.missing[i] || std::isfinite(values[i]))) ++i;
  if (i == values.size()) return;
  throw FileError(data, rows.lines[i],
                  std::string(what) +
                      " is beyond a double's range: the row lies too far outside the training "
                      "data for the model");
}

}  // namespace

/// What a command wrote to standard output, flushed; a failure to write it (a full disk,
/// a closed pipe) is the command's failure, never reported as success.
void finishStandardOutput() {
  std::cout.flush();
  const bool failed = !std::cout.good() || std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (failed) {
    throw FileError("standard output", 0,
                    std::string("cannot write: ") +
                        (errno != 0 ? std::strerror(errno) : "the output stream failed"));
  }
}

void runTrain(const TrainOptions& o) {
  // The outputs are opened first, so that a destination that cannot be written fails fast.
  refuseSameFiles({{"the data", o.data}}, {{"--model", o.model}, {"--history", o.history}});
  OutputFile modelFile(o.model);
  std::optional<OutputFile> historyFile;
  if (!o.history.empty()) historyFile.emplace(o.history);
  // Where an output is standard output, what train prints goes to standard error instead.
  std::ostream& report =
      modelFile.toStandardOutput() || (historyFile && historyFile->toStandardOutput()) ? std::cerr
                                                                                       : std::cout;

  TrainingData data = readTrainingData(o.data, o.columns, o.format);
  if (o.format.allowMissing) {
    std::cerr << "linreg: " << o.data << ": left out " << data.dropped
              << (data.dropped == 1 ? " row" : " rows") << " with a missing value" << std::endl;
  }
  const bool descent = o.options.solver == Solver::GradientDescent;
  Progress progress(descent ? o.options.iterations : 0,
                    descent && !o.quiet && isatty(STDERR_FILENO) == 1);
  TrainingMonitor monitor;
  const bool printing = !o.quiet && o.reportEvery > 0;
  monitor.costEvery = historyFile ? 1 : printing ? o.reportEvery : 0;
  if (historyFile) historyFile->write("iteration,cost\n");
  monitor.onCost = [&](int iteration, double cost) {
    if (historyFile)
      historyFile->write(std::to_string(iteration) + "," + formatNumber(cost) + "\n");
    if (printing && iteration % o.reportEvery == 0) {
      progress.hide();
      report << "Cost at iteration " << iteration << ": " << cost << std::endl;
    }
  };
  monitor.onIteration = [&](int iteration) { progress.update(iteration + 1); };
  std::optional<Training> trained;
  try {
    const Design design = data.rows.finish(o.options.threads);
    if (design.targetScale() != 1.0 && monitor.costEvery > 0 && descent) {
      throw FileError(
          o.data, 0,
          "the targets are too large to square, so gradient descent's costs are beyond a "
          "double's range: train with --report-every 0 and no --history, or by "
          "least squares");
    }
    trained = train(design, o.options, monitor, std::move(data.features), std::move(data.target),
                    kCommandLineNames);
  } catch (const std::invalid_argument& e) {
    throw FileError(o.data, 0, e.what());
  } catch (const TrainingDiverged& e) {
    throw FileError(o.data, 0, e.what());
  }
  progress.finish();
  trained->model.categorical = std::move(data.categorical);
  if (o.format.allowMissing) trained->model.training.dropped = data.dropped;
  if (!o.quiet) estimatorOf(trained->model).printParameters(report);
  // Warnings are not progress: --quiet keeps them.
  for (const std::string& warning : trained->warnings) {
    std::cerr << "linreg: warning: " << warning << std::endl;
  }
  try {
    modelFile.write(formatModel(trained->model));
  } catch (const std::invalid_argument& e) {
    throw FileError(o.model, 0, e.what());
  }
  finishStandardOutput();  // the files change only once everything else has gone well
  commitTogether({&modelFile, historyFile ? &*historyFile : nullptr});
}

void runPredict(const PredictOptions& o) {
  refuseSameFiles({{"the data", o.data}, {"the model", o.model}}, {{"--output", o.output}});
  OutputFile output(o.output.empty() ? "-" : o.output);
  const TrainedModel model = readModel(o.model);
  const bool intervals = o.interval > 0;
  try {
    // Before the data is read, so that a model that cannot give them fails fast.
    if (intervals) requireIntervals(model, kCommandLineNames);
  } catch (const std::invalid_argument& e) {
    throw FileError(o.model, 0, e.what());
  }
  const ModelRows rows = readModelRows(o.data, model, o.model, false, o.format, o.keep);
  const MatrixView X = MatrixView::rowMajor(rows.values.data(), rows.m, model.features.size());
  std::vector<double> predicted(rows.m);
  estimatorOf(model, o.threads).predict(X, predicted.data());
  requireFinite(predicted, rows, o.data, "the prediction");
  std::vector<double> lower(intervals ? rows.m : 0);
  std::vector<double> upper(intervals ? rows.m : 0);
  if (intervals) {
    predictIntervals(model, X, predicted.data(), o.interval, lower.data(), upper.data(),
                     kCommandLineNames);
    requireFinite(lower, rows, o.data, "the interval's lower bound");
    requireFinite(upper, rows, o.data, "the interval's upper bound");
  }

  // In the input's own delimiter, the kept cells first; a row missing a value gets an empty
  // prediction, so that the output keeps a line for every row.
  const char d = rows.delimiter;
  std::string text;
  for (const std::string& name : o.keep) text += csvField(name, d) + d;
  text += csvField(model.target, d);
  if (intervals) text += std::string(1, d) + "lower" + d + "upper";
  text += '\n';
  for (std::size_t i = 0; i < rows.m; ++i) {
    for (std::size_t k = 0; k < o.keep.size(); ++k) {
      text += csvField(rows.kept[i * o.keep.size() + k], d) + d;
    }
    if (!rows.missing[i]) {
      text += formatNumber(predicted[i]);
      if (intervals) text += d + formatNumber(lower[i]) + d + formatNumber(upper[i]);
    } else if (intervals) {
      text += std::string(2, d);
    }
    text += '\n';
    if (text.size() >= (std::size_t{1} << 20)) {
      output.write(text);
      text.clear();
    }
  }
  output.write(text);
  output.commit();
}

void runEvaluate(const PredictOptions& o) {
  const TrainedModel model = readModel(o.model);
  ModelRows rows = readModelRows(o.data, model, o.model, true, o.format);
  // Rows missing a value are left out, as --missing drop asks.
  const std::size_t n = model.features.size();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.m; ++i) {
    if (rows.missing[i]) continue;
    std::copy_n(rows.values.begin() + static_cast<std::ptrdiff_t>(i * n), n,
                rows.values.begin() + static_cast<std::ptrdiff_t>(kept * n));
    rows.targets[kept] = rows.targets[i];
    rows.lines[kept] = rows.lines[i];
    rows.missing[kept] = false;
    ++kept;
  }
  if (o.format.allowMissing) {
    std::cerr << "linreg: " << o.data << ": left out " << rows.m - kept
              << (rows.m - kept == 1 ? " row" : " rows") << " with a missing value" << std::endl;
  }
  rows.m = kept;
  std::vector<double> predicted(rows.m);
  estimatorOf(model, o.threads)
      .predict(MatrixView::rowMajor(rows.values.data(), rows.m, n), predicted.data());
  requireFinite(predicted, rows, o.data, "the prediction");
  Metrics metrics;
  try {
    metrics = metricsOf(predicted.data(), rows.targets.data(), rows.m);
  } catch (const std::overflow_error& e) {
    throw FileError(o.data, 0, e.what());
  }
  std::cout << "rows: " << metrics.rows << "\n"
            << "mse: " << formatNumber(metrics.mse) << "\n"
            << "rmse: " << formatNumber(metrics.rmse) << "\n"
            << "mae: " << formatNumber(metrics.mae) << "\n"
            << "r2: " << formatNumber(metrics.r2) << std::endl;
}

void runSummary(const SummaryOptions& o) {
  const TrainedModel model = readModel(o.model);
  if (!model.statistics) {
    throw FileError(o.model, 0, noStatisticsMessage(model, kCommandLineNames));
  }
  const std::string text = o.json ? summaryJson(model, o.level) : summaryText(model, o.level);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace linreg
