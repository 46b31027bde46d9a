// m = rows of the data, n = features of the model.
#include "cli/commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "cli/progress.h"
#include "common/types.h"
#include "io/csv_reader.h"
#include "io/file_error.h"
#include "io/input_file.h"
#include "io/model_file.h"
#include "io/model_summary.h"
#include "io/number_text.h"
#include "io/output_file.h"
#include "model/linear_regression.h"
#include "preprocessing/feature_scaling.h"
#include "stats/fit_statistics.h"
#include "training/train.h"

namespace linreg {

namespace {

/// Opens `path` for reading, or standard input for "-".
std::unique_ptr<std::istream> openInput(const std::string& path) {
  if (path == "-") return std::make_unique<std::istream>(std::cin.rdbuf());
  return openFile(path);
}

std::string readWhole(const std::string& path) { return readAll(*openInput(path), path); }

/// The index of the column named `wanted`, or names.size() if there is none.
std::size_t findColumn(const std::vector<std::string>& names, const std::string& wanted) {
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), wanted) - names.begin());
}

std::string listNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + quoteText(name);
  return out;
}

/// Writes `text` to `file` if there is one, else to standard output.
void emit(std::optional<OutputFile>& file, const std::string& text) {
  if (file) {
    file->write(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
}

/// The columns to train on: --features in their order, or every column but the target and
/// --exclude's, in the header's order. Throws FileError naming a column that is not there.
std::vector<std::size_t> featureColumns(const TrainOptions& o,
                                        const std::vector<std::string>& names, std::size_t target,
                                        long line) {
  const auto find = [&](const std::string& name, const char* option) {
    const std::size_t k = findColumn(names, name);
    if (k == names.size()) {
      throw FileError(o.data, line,
                      std::string(option) + " names " + quoteText(name) +
                          ", which is not a column; the header has " + listNames(names));
    }
    if (k == target && option[2] == 'f') {
      throw FileError(o.data, line,
                      "--features names " + quoteText(name) + ", which is the target");
    }
    return k;
  };
  std::vector<bool> taken(names.size(), false);
  std::vector<std::size_t> chosen;
  for (const std::string& name : o.features) {
    const std::size_t k = find(name, "--features");
    if (taken[k]) throw FileError(o.data, line, "--features names " + quoteText(name) + " twice");
    taken[k] = true;
    chosen.push_back(k);
  }
  if (!o.features.empty()) return chosen;
  for (const std::string& name : o.exclude) taken[find(name, "--exclude")] = true;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k != target && !taken[k]) chosen.push_back(k);
  }
  return chosen;
}

/// Reads the training data straight into the packed copy that training reads: the chosen
/// columns become the features, named in `features`, and the target's name goes to `target`.
DesignBuilder readTrainingData(const TrainOptions& o, std::vector<std::string>& features,
                               std::string& target) {
  std::optional<DesignBuilder> rows;
  const auto chooseColumns = [&](const std::vector<std::string>& names, long line) {
    const std::size_t t = o.target.empty() ? names.size() - 1 : findColumn(names, o.target);
    if (t == names.size()) {
      throw FileError(o.data, line,
                      "no column " + quoteText(o.target) +
                          " to take as the target; the header has " + listNames(names));
    }
    std::vector<std::size_t> chosen = featureColumns(o, names, t, line);
    for (const std::size_t k : chosen) features.push_back(names[k]);
    chosen.push_back(t);
    target = names[t];
    rows.emplace(features.size());
    try {
      TrainedModel named;  // refuses names a model file cannot hold, before training
      named.features = features;
      named.target = target;
      named.scaling.assign(features.size(), ColumnRange{0.0, 0.0});
      named.weights.assign(features.size(), 0.0);
      (void)formatModel(named);
    } catch (const std::invalid_argument& e) {
      throw FileError(o.data, line, e.what());
    }
    return chosen;
  };
  const auto addRow = [&](const std::vector<double>& values, long /*line*/) {
    rows->addRow(values.data(), values.back());
  };
  readCsv(*openInput(o.data), o.data, chooseColumns, addRow);
  return std::move(*rows);  // readCsv returns only once it has read a header and a row
}

}  // namespace

void runTrain(const TrainOptions& o) {
  // The outputs are opened first, so that a destination that cannot be written fails fast.
  refuseSameFiles({{"the data", o.data}}, {{"--model", o.model}, {"--history", o.history}});
  OutputFile modelFile(o.model);
  std::optional<OutputFile> historyFile;
  if (!o.history.empty()) historyFile.emplace(o.history);

  std::vector<std::string> features;
  std::string target;
  DesignBuilder rows = readTrainingData(o, features, target);
  const bool exact = o.solver == "exact";
  FitOptions options;
  options.solver = exact ? Solver::Exact : Solver::GradientDescent;
  options.learningRate = o.learningRate;
  options.autoLearningRate = o.autoRate;
  options.iterations = o.iterations;
  options.tolerance = o.tolerance;
  options.l2 = o.l2;
  options.threads = o.threads;
  Progress progress(exact ? 0 : o.iterations, !exact && !o.quiet && isatty(STDERR_FILENO) == 1);
  TrainingMonitor monitor;
  const bool printing = !o.quiet && o.reportEvery > 0;
  monitor.costEvery = historyFile ? 1 : printing ? o.reportEvery : 0;
  if (historyFile) historyFile->write("iteration,cost\n");
  monitor.onCost = [&](int iteration, double cost) {
    if (historyFile) {
      historyFile->write(std::to_string(iteration) + "," + formatNumber(cost) + "\n");
    }
    if (printing && iteration % o.reportEvery == 0) {
      progress.hide();
      std::cout << "Cost at iteration " << iteration << ": " << cost << std::endl;
    }
  };
  monitor.onIteration = [&](int iteration) { progress.update(iteration + 1); };
  std::optional<Training> trained;
  try {
    const Design design = rows.finish(o.threads, "fit");
    trained =
        train(design, options, monitor, std::move(features), std::move(target), kCommandLineNames);
  } catch (const std::invalid_argument& e) {
    throw FileError(o.data, 0, e.what());
  } catch (const TrainingDiverged& e) {
    throw FileError(o.data, 0, e.what());
  }
  progress.finish();
  const TrainedModel& model = trained->model;
  if (!o.quiet) {
    LinearRegression lr(0.0, 0);
    lr.setParameters(model.weights, model.bias);
    lr.printParameters(std::cout);
  }
  // Warnings are not progress: --quiet keeps them.
  for (const std::string& warning : trained->warnings) {
    std::cerr << "linreg: warning: " << warning << std::endl;
  }
  modelFile.write(formatModel(model));
  if (historyFile) historyFile->commit();
  modelFile.commit();
}

namespace {

/// The model's predictions for every row of `data`, and the rows' targets if `withTargets`.
struct Predictions {
  TrainedModel model;
  std::vector<double> predicted;
  std::vector<double> targets;
  std::vector<double> lower;  ///< with intervals asked for
  std::vector<double> upper;
};

/// The one line for a model that cannot give what was asked of its statistics.
FileError noStatistics(const std::string& path, const TrainedModel& model) {
  return {path, 0, noStatisticsMessage(model, kCommandLineNames)};
}

Predictions predictAll(const PredictOptions& o, bool withTargets) {
  Predictions p;
  p.model = parseModel(readWhole(o.model), o.model);
  const TrainedModel& model = p.model;
  LinearRegression lr(model.training.learningRate, model.training.iterations);
  lr.setParameters(model.weights, model.bias, model.scaling);

  const auto chooseColumns = [&](const std::vector<std::string>& names, long line) {
    std::vector<std::string> wanted = model.features;
    if (withTargets) wanted.push_back(model.target);
    std::vector<std::size_t> chosen;
    for (const std::string& name : wanted) {
      chosen.push_back(findColumn(names, name));
      if (chosen.back() == names.size()) {
        throw FileError(o.data, line,
                        "no column " + quoteText(name) + ", which the model in " + o.model +
                            " needs; the header has " + listNames(names));
      }
    }
    return chosen;
  };
  std::vector<double> X;  // the rows one after another
  const std::size_t n = model.features.size();
  std::size_t m = 0;
  const auto addRow = [&](const std::vector<double>& values, long /*line*/) {
    ++m;
    X.insert(X.end(), values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
    if (withTargets) p.targets.push_back(values[n]);
  };
  // Checked before the data is read, so that a model that cannot give them fails fast.
  if (o.interval > 0) {
    if (!model.statistics) throw noStatistics(o.model, model);
    const std::string why = whyNoInference(model);
    if (!why.empty()) throw FileError(o.model, 0, "no prediction intervals: " + why);
  }
  readCsv(*openInput(o.data), o.data, chooseColumns, addRow);
  p.predicted = lr.predict(MatrixView::rowMajor(X.data(), m, n));
  if (o.interval > 0) {
    const PredictionIntervals intervals(*model.statistics, model.scaling, o.interval);
    p.lower.resize(m);
    p.upper.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
      intervals.at(X.data() + i * n, p.predicted[i], p.lower[i], p.upper[i]);
    }
  }
  return p;
}

}  // namespace

void runPredict(const PredictOptions& o) {
  refuseSameFiles({{"the data", o.data}, {"the model", o.model}}, {{"--output", o.output}});
  std::optional<OutputFile> outputFile;
  if (!o.output.empty()) outputFile.emplace(o.output);
  const Predictions p = predictAll(o, false);

  // Written only once every row has been predicted, so a bad row leaves no partial output.
  const bool intervals = o.interval > 0;
  std::string text = csvField(p.model.target) + (intervals ? ",lower,upper\n" : "\n");
  for (std::size_t i = 0; i < p.predicted.size(); ++i) {
    text += formatNumber(p.predicted[i]);
    if (intervals) text += "," + formatNumber(p.lower[i]) + "," + formatNumber(p.upper[i]);
    text += '\n';
    if (text.size() >= (std::size_t{1} << 20)) {
      emit(outputFile, text);
      text.clear();
    }
  }
  emit(outputFile, text);
  if (outputFile) {
    outputFile->commit();
  } else if (std::fflush(stdout) != 0) {
    throw FileError("standard output", 0, std::string("cannot write: ") + std::strerror(errno));
  }
}

void runEvaluate(const PredictOptions& o) {
  const Predictions p = predictAll(o, true);
  const std::size_t m = p.predicted.size();
  const auto rows = static_cast<double>(m);
  // Every sum in row order, like the library's.
  double squares = 0.0;
  double absolutes = 0.0;
  double targetSum = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double r = p.predicted[i] - p.targets[i];
    squares = squares + r * r;
    absolutes = absolutes + std::fabs(r);
    targetSum = targetSum + p.targets[i];
  }
  const double mean = targetSum / rows;
  double spread = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double d = p.targets[i] - mean;
    spread = spread + d * d;
  }
  const double mse = squares / rows;
  // With constant targets R² is undefined: 0 / 0 or x / 0, printed as nan or -inf.
  const double r2 = 1.0 - squares / spread;
  std::cout << "rows: " << m << "\n"
            << "mse: " << formatNumber(mse) << "\n"
            << "rmse: " << formatNumber(std::sqrt(mse)) << "\n"
            << "mae: " << formatNumber(absolutes / rows) << "\n"
            << "r2: " << formatNumber(r2) << std::endl;
}

void runSummary(const SummaryOptions& o) {
  const TrainedModel model = parseModel(readWhole(o.model), o.model);
  if (!model.statistics) throw noStatistics(o.model, model);
  const std::string text = o.json ? summaryJson(model, o.level) : summaryText(model, o.level);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0) {
    throw FileError("standard output", 0, std::string("cannot write: ") + std::strerror(errno));
  }
}

}  // namespace linreg
