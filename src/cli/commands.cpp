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

/// The models of every target of the file at `path`.
std::vector<TrainedModel> readModels(const std::string& path) {
  return parseModels(readAll(*openInput(path), path), path);
}

std::vector<std::string> targetsOf(const std::vector<TrainedModel>& models) {
  std::vector<std::string> names;
  for (const TrainedModel& m : models) names.push_back(m.target);
  return names;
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

  TrainingData data = readTrainingData(o.data, o.columns, o.format, o.intercept);
  if (o.format.allowMissing) {
    std::cerr << "linreg: " << o.data << ": left out " << data.dropped
              << (data.dropped == 1 ? " row" : " rows") << " with a missing value" << std::endl;
  }
  const bool descent = o.options.solver == Solver::GradientDescent;
  const bool several = data.targets.size() > 1;
  const auto iterations = static_cast<long long>(o.options.iterations);
  Progress progress(descent ? iterations * static_cast<long long>(data.targets.size()) : 0,
                    descent && !o.quiet && isatty(STDERR_FILENO) == 1);
  TrainingMonitor monitor;
  const bool printing = !o.quiet && o.reportEvery > 0;
  monitor.costEvery = historyFile ? 1 : printing ? o.reportEvery : 0;
  // With several targets, each descent's lines say whose they are.
  std::size_t target = 0;
  if (historyFile) historyFile->write(several ? "target,iteration,cost\n" : "iteration,cost\n");
  monitor.onTarget = [&](std::size_t t) {
    target = t;
    if (printing && several) {
      progress.hide();
      report << "Target " << data.targets[t] << std::endl;
    }
  };
  monitor.onCost = [&](int iteration, double cost) {
    if (historyFile) {
      historyFile->write((several ? csvField(data.targets[target], ',') + "," : std::string()) +
                         std::to_string(iteration) + "," + formatNumber(cost) + "\n");
    }
    if (printing && iteration % o.reportEvery == 0) {
      progress.hide();
      report << "Cost at iteration " << iteration << ": " << cost << std::endl;
    }
  };
  monitor.onIteration = [&](int iteration) {
    progress.update(static_cast<long long>(target) * iterations + iteration + 1);
  };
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
    trained = train(design, o.options, monitor,
                    {std::move(data.features), data.targets, o.columns.weights}, kCommandLineNames);
  } catch (const std::invalid_argument& e) {
    throw FileError(o.data, 0, e.what());
  } catch (const TrainingDiverged& e) {
    throw FileError(o.data, 0, e.what());
  }
  progress.finish();
  for (TrainedModel& model : trained->models) {
    model.categorical = data.categorical;
    if (o.format.allowMissing) model.training.dropped = data.dropped;
    if (o.quiet) continue;
    if (several) report << "Target " << model.target << std::endl;
    estimatorOf(model).printParameters(report);
  }
  // Warnings are not progress: --quiet keeps them.
  for (const std::string& warning : trained->warnings) {
    std::cerr << "linreg: warning: " << warning << std::endl;
  }
  try {
    modelFile.write(formatModels(trained->models));
  } catch (const std::invalid_argument& e) {
    throw FileError(o.model, 0, e.what());
  }
  finishStandardOutput();  // the files change only once everything else has gone well
  commitTogether({&modelFile, historyFile ? &*historyFile : nullptr});
}

void runPredict(const PredictOptions& o) {
  refuseSameFiles({{"the data", o.data}, {"the model", o.model}}, {{"--output", o.output}});
  OutputFile output(o.output.empty() ? "-" : o.output);
  const std::vector<TrainedModel> models = readModels(o.model);
  const TrainedModel& first = models.front();
  const bool intervals = o.interval > 0;
  try {
    // Before the data is read, so that a model that cannot give them fails fast.
    if (intervals) {
      for (const TrainedModel& model : models) requireIntervals(model, kCommandLineNames);
    }
  } catch (const std::invalid_argument& e) {
    throw FileError(o.model, 0, e.what());
  }
  const ModelRows rows = readModelRows(o.data, first, o.model, {}, o.format, o.keep);
  const MatrixView X = MatrixView::rowMajor(rows.values.data(), rows.m, first.features.size());
  // Each target's predictions, and its intervals' bounds.
  const std::size_t k = models.size();
  std::vector<std::vector<double>> predicted(k, std::vector<double>(rows.m));
  std::vector<std::vector<double>> lower(k, std::vector<double>(intervals ? rows.m : 0));
  std::vector<std::vector<double>> upper(k, std::vector<double>(intervals ? rows.m : 0));
  for (std::size_t t = 0; t < k; ++t) {
    estimatorOf(models[t], o.threads).predict(X, predicted[t].data());
    requireFinite(predicted[t], rows, o.data, "the prediction");
    if (!intervals) continue;
    predictIntervals(models[t], X, predicted[t].data(), o.interval, lower[t].data(),
                     upper[t].data(), kCommandLineNames);
    requireFinite(lower[t], rows, o.data, "the interval's lower bound");
    requireFinite(upper[t], rows, o.data, "the interval's upper bound");
  }

  // In the input's own delimiter, the kept cells first; a row missing a value gets empty
  // predictions, so that the output keeps a line for every row. With several targets each
  // interval's columns are named after its target.
  const char d = rows.delimiter;
  std::string text;
  for (const std::string& name : o.keep) text += csvField(name, d) + d;
  for (std::size_t t = 0; t < k; ++t) {
    const std::string& target = models[t].target;
    text += (t > 0 ? std::string(1, d) : std::string()) + csvField(target, d);
    if (intervals && k == 1) text += std::string(1, d) + "lower" + d + "upper";
    if (intervals && k > 1) {
      text += d + csvField(target + "_lower", d) + d + csvField(target + "_upper", d);
    }
  }
  text += '\n';
  for (std::size_t i = 0; i < rows.m; ++i) {
    for (std::size_t j = 0; j < o.keep.size(); ++j) {
      text += csvField(rows.kept[i * o.keep.size() + j], d) + d;
    }
    for (std::size_t t = 0; t < k; ++t) {
      if (t > 0) text += d;
      if (!rows.missing[i]) {
        text += formatNumber(predicted[t][i]);
        if (intervals) text += d + formatNumber(lower[t][i]) + d + formatNumber(upper[t][i]);
      } else if (intervals) {
        text += std::string(2, d);
      }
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
  const std::vector<TrainedModel> models = readModels(o.model);
  const std::size_t k = models.size();
  ModelRows rows = readModelRows(o.data, models.front(), o.model, targetsOf(models), o.format);
  // Rows missing a value are left out, as --missing drop asks.
  const std::size_t n = models.front().features.size();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.m; ++i) {
    if (rows.missing[i]) continue;
    std::copy_n(rows.values.begin() + static_cast<std::ptrdiff_t>(i * n), n,
                rows.values.begin() + static_cast<std::ptrdiff_t>(kept * n));
    std::copy_n(rows.targets.begin() + static_cast<std::ptrdiff_t>(i * k), k,
                rows.targets.begin() + static_cast<std::ptrdiff_t>(kept * k));
    rows.lines[kept] = rows.lines[i];
    rows.missing[kept] = false;
    ++kept;
  }
  if (o.format.allowMissing) {
    std::cerr << "linreg: " << o.data << ": left out " << rows.m - kept
              << (rows.m - kept == 1 ? " row" : " rows") << " with a missing value" << std::endl;
  }
  rows.m = kept;
  std::string text = "rows: " + std::to_string(rows.m) + "\n";
  std::vector<double> predicted(rows.m);
  std::vector<double> targets(rows.m);
  for (std::size_t t = 0; t < k; ++t) {
    estimatorOf(models[t], o.threads)
        .predict(MatrixView::rowMajor(rows.values.data(), rows.m, n), predicted.data());
    requireFinite(predicted, rows, o.data, "the prediction");
    for (std::size_t i = 0; i < rows.m; ++i) targets[i] = rows.targets[i * k + t];
    Metrics metrics;
    try {
      metrics = metricsOf(predicted.data(), targets.data(), rows.m);
    } catch (const std::overflow_error& e) {
      throw FileError(o.data, 0, e.what());
    }
    if (k > 1) text += "target: " + models[t].target + "\n";
    text += "mse: " + formatNumber(metrics.mse) + "\nrmse: " + formatNumber(metrics.rmse) +
            "\nmae: " + formatNumber(metrics.mae) + "\nr2: " + formatNumber(metrics.r2) + "\n";
  }
  std::cout << text << std::flush;
}

void runSummary(const SummaryOptions& o) {
  const std::vector<TrainedModel> models = readModels(o.model);
  for (const TrainedModel& model : models) {
    if (!model.statistics) {
      throw FileError(o.model, 0, noStatisticsMessage(model, kCommandLineNames));
    }
  }
  std::string text;
  if (models.size() == 1) {
    text = o.json ? summaryJson(models.front(), o.level) : summaryText(models.front(), o.level);
  } else if (!o.json) {
    for (std::size_t t = 0; t < models.size(); ++t) {
      text += (t > 0 ? "\n" : "") + summaryText(models[t], o.level);
    }
  } else {
    text = summaryJsonOfEach(models, o.level);
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace linreg
