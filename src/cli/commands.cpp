// m = rows of the data, n = features of the model.
#include "cli/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "cli/progress.h"
#include "common/types.h"
#include "io/csv_reader.h"
#include "io/file_error.h"
#include "io/model_file.h"
#include "io/number_text.h"
#include "io/output_file.h"
#include "model/linear_regression.h"
#include "preprocessing/feature_scaling.h"
#include "stats/fit_statistics.h"

namespace linreg {

namespace {

/// Opens `path` for reading, or standard input for "-".
std::unique_ptr<std::istream> openInput(const std::string& path) {
  if (path == "-") return std::make_unique<std::istream>(std::cin.rdbuf());
  // A directory opens as a stream, and would then read as an empty file.
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    throw FileError(path, 0, "cannot read: it is a directory");
  }
  auto file = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*file) throw FileError(path, 0, std::string("cannot open: ") + std::strerror(errno));
  return file;
}

std::string readWhole(const std::string& path) {
  const std::unique_ptr<std::istream> in = openInput(path);
  std::ostringstream text;
  text << in->rdbuf();
  if (in->bad()) throw FileError(path, 0, "cannot read it");
  return text.str();
}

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
/// columns become the features, named in `model`. The targets alone are kept in `y` too.
DesignBuilder readTrainingData(const TrainOptions& o, ModelFile& model, std::vector<double>& y) {
  std::optional<DesignBuilder> rows;
  const auto chooseColumns = [&](const std::vector<std::string>& names, long line) {
    const std::size_t target = o.target.empty() ? names.size() - 1 : findColumn(names, o.target);
    if (target == names.size()) {
      throw FileError(o.data, line,
                      "no column " + quoteText(o.target) +
                          " to take as the target; the header has " + listNames(names));
    }
    std::vector<std::size_t> chosen = featureColumns(o, names, target, line);
    for (const std::size_t k : chosen) model.features.push_back(names[k]);
    chosen.push_back(target);
    model.target = names[target];
    rows.emplace(model.features.size());
    try {
      (void)formatModel(model);  // refuses names a model file cannot hold, before training
    } catch (const std::invalid_argument& e) {
      throw FileError(o.data, line, e.what());
    }
    return chosen;
  };
  const auto addRow = [&](const std::vector<double>& values, long /*line*/) {
    rows->addRow(values.data(), values.back());
    y.push_back(values.back());
  };
  readCsv(*openInput(o.data), o.data, chooseColumns, addRow);
  return std::move(*rows);  // readCsv returns only once it has read a header and a row
}

/// What stopped being finite when training diverged, for the message.
std::string whatDiverged(const LinearRegression& lr, const ModelFile& model) {
  const std::vector<double>& w = lr.getWeights();
  for (std::size_t k = 0; k < w.size(); ++k) {
    if (!std::isfinite(w[k])) {
      return "the weight of " + quoteText(model.features[k]) + " became " + formatNumber(w[k]);
    }
  }
  if (!std::isfinite(lr.getBias())) return "the bias became " + formatNumber(lr.getBias());
  return "the cost became " + formatNumber(lr.getCost());
}

/// Whether an exact solve of the design costs at most a tenth of the training: it takes about
/// 2m(n + 1)^2 operations, an iteration of gradient descent about 4m(n + 1).
bool exactIsCheap(const Design& design, const TrainOptions& o) {
  return design.features() + 1 <= static_cast<std::size_t>(o.iterations) / 5;
}

/// The exact minimiser of the design's cost with ridge `l2`, or none where the solver fails.
std::optional<LinearRegression> fitExactly(const Design& design, FitOptions options, double l2) {
  options.solver = Solver::Exact;
  options.l2 = l2;
  LinearRegression best(0.0, 0);
  best.setOptions(options);
  try {
    best.fit(design);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  return best;
}

/// Where gradient descent stopped short of `best`, the optimum of the same cost, by more than
/// a thousandth of what training could gain, a note on standard error that says so.
void noteShortfall(const Design& design, const LinearRegression& lr, const LinearRegression& best) {
  FitOptions options = lr.getOptions();
  options.iterations = 0;  // the cost at zero parameters
  LinearRegression start(0.0, 0);
  start.setOptions(options);
  try {
    start.fit(design);
  } catch (const std::invalid_argument&) {
    return;
  }
  const double gain = start.getCost() - best.getCost();
  const double shortfall = (lr.getCost() - best.getCost()) / gain;
  if (!(gain > 0) || !(shortfall > 1e-3)) return;
  std::cerr << "linreg: note: training stopped at cost " << formatNumber(lr.getCost())
            << ", short of the least-squares optimum " << formatNumber(best.getCost()) << " by "
            << formatNumber(shortfall)
            << " of what it could gain; try more --iterations, --learning-rate auto or "
               "--solver exact"
            << std::endl;
}

/// The statistics of the model `lr` trained on `design`, from `plain`, the least-squares fit
/// of the same design without ridge, and the targets `y` (every sum in row order).
FitStatistics statisticsOf(const LinearRegression& lr, const LinearRegression& plain,
                           const std::vector<double>& y, bool exact, double l2) {
  const std::size_t m = y.size();
  const LeastSquaresFactor& factor = plain.getReport().factor;
  double sum = 0.0;
  for (const double v : y) sum = sum + v;
  const double mean = sum / static_cast<double>(m);
  double squares = 0.0;
  for (const double v : y) {
    const double d = v - mean;
    squares = squares + d * d;
  }
  // Without ridge the cost is SS_res / 2m, with 2m the 32-bit count fit computes it with.
  const auto twiceRows = static_cast<double>(2 * trainingRowCount(m, "train"));
  const double residualSquares =
      l2 > 0  ? residualSquaresAt(factor, plain.getWeights(), plain.getBias(), lr.getWeights(),
                                  lr.getBias())
      : exact ? factor.residualSquares
              : twiceRows * lr.getCost();
  return describeFit(factor, lr.getWeights(), lr.getBias(), residualSquares, m, mean, squares,
                     !(l2 > 0));
}

/// Checks gradient descent against the optimum (the note) and keeps in `model` the statistics
/// of lr where there is a least-squares factorisation of the design: the exact solver's, or
/// that of gradient descent's check; with ridge, that of the design without it.
void keepStatistics(const Design& design, const LinearRegression& lr, const TrainOptions& o,
                    const std::vector<double>& targets, ModelFile& model) {
  const bool exact = o.solver == "exact";
  std::optional<LinearRegression> best;
  if (!exact && exactIsCheap(design, o)) best = fitExactly(design, lr.getOptions(), o.l2);
  if (best && !o.quiet) noteShortfall(design, lr, *best);
  std::optional<LinearRegression> plain;
  if (o.l2 > 0 && (exact || best)) plain = fitExactly(design, lr.getOptions(), 0.0);
  const LinearRegression* factored = nullptr;
  if (o.l2 > 0) {
    factored = plain ? &*plain : nullptr;
  } else {
    factored = exact ? &lr : best ? &*best : nullptr;
  }
  if (factored != nullptr && factored->getReport().factor.parameters > 0) {
    model.statistics = statisticsOf(lr, *factored, targets, exact, o.l2);
  }
}

}  // namespace

void runTrain(const TrainOptions& o) {
  // The outputs are opened first, so that a destination that cannot be written fails fast.
  refuseSameFiles({{"the data", o.data}}, {{"--model", o.model}, {"--history", o.history}});
  OutputFile modelFile(o.model);
  std::optional<OutputFile> historyFile;
  if (!o.history.empty()) historyFile.emplace(o.history);

  ModelFile model;
  std::vector<double> targets;
  DesignBuilder rows = readTrainingData(o, model, targets);
  const bool exact = o.solver == "exact";
  LinearRegression lr(o.learningRate, o.iterations);
  FitOptions options = lr.getOptions();
  options.solver = exact ? Solver::Exact : Solver::GradientDescent;
  options.autoLearningRate = o.autoRate;
  options.tolerance = o.tolerance;
  options.l2 = o.l2;
  options.threads = o.threads;
  options.stopOnDivergence = true;
  lr.setOptions(options);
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
  const std::size_t m = rows.rows();
  std::optional<Design> design;
  try {
    design.emplace(rows.finish(o.threads, "fit"));
    lr.fit(*design, monitor);
  } catch (const std::invalid_argument& e) {
    throw FileError(o.data, 0, e.what());
  }
  progress.finish();
  const FitResult& report = lr.getReport();
  if (report.diverged) {
    throw FileError(o.data, 0,
                    "training diverged at iteration " + std::to_string(report.iterations - 1) +
                        " (" + whatDiverged(lr, model) +
                        "); try a smaller --learning-rate, or --learning-rate auto");
  }
  if (!o.quiet) lr.printParameters(std::cout);
  keepStatistics(*design, lr, o, targets, model);

  model.scaling = lr.getScaling();
  model.weights = lr.getWeights();
  model.bias = lr.getBias();
  model.solver = o.solver;
  model.l2 = o.l2;
  model.training.learningRate = report.learningRate;
  model.training.iterations = report.iterations;
  model.training.rows = static_cast<long long>(m);
  model.training.cost = lr.getCost();
  if (o.tolerance > 0 && !exact) model.training.converged = report.converged;
  if (exact) model.training.rank = static_cast<long long>(report.rank);
  modelFile.write(formatModel(model));
  if (historyFile) historyFile->commit();
  modelFile.commit();
}

namespace {

/// The model's predictions for every row of `data`, and the rows' targets if `withTargets`.
struct Predictions {
  ModelFile model;
  std::vector<double> predicted;
  std::vector<double> targets;
  std::vector<double> lower;  ///< with intervals asked for
  std::vector<double> upper;
};

/// The one line for a model that cannot give what was asked of its statistics.
FileError noStatistics(const std::string& path) {
  return {path, 0,
          "the model holds no statistics; train it again with --solver exact to keep them"};
}

/// Why a model with statistics gives no standard errors or intervals, or "" if it does.
std::string whyNoInference(const ModelFile& model) {
  if (model.l2 > 0) {
    return "the model is ridge's (l2 = " + formatNumber(model.l2) +
           "), and they hold for least squares only";
  }
  if (model.statistics->rows <= model.statistics->rank) {
    return "as many parameters as rows leave no residual degrees of freedom";
  }
  if (model.statistics->covariance.empty()) return "the model holds no covariance";
  return "";
}

Predictions predictAll(const PredictOptions& o, bool withTargets) {
  Predictions p;
  p.model = parseModel(readWhole(o.model), o.model);
  const ModelFile& model = p.model;
  LinearRegression lr(model.training.learningRate, model.training.iterations);
  lr.setParameters(model.weights, model.bias);
  lr.setScaling(model.scaling);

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
    if (!model.statistics) throw noStatistics(o.model);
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

namespace {

/// A figure for the table: %g with `digits` significant digits, or its reason for absence.
std::string figure(double v, int digits = 6) {
  if (std::isnan(v)) return "nan";
  std::array<char, 32> text{};
  (void)std::snprintf(text.data(), text.size(), "%.*g", digits, v);
  return text.data();
}

std::string padLeft(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

std::string padRight(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

/// The coefficients' names: the intercept's, then each feature's.
std::vector<std::string> coefficientNames(const ModelFile& model) {
  std::vector<std::string> names = {"const"};
  names.insert(names.end(), model.features.begin(), model.features.end());
  return names;
}

std::string summaryText(const ModelFile& model, const Summary& s, double level,
                        const std::string& why) {
  const std::vector<std::string> names = coefficientNames(model);
  std::size_t nameWidth = 5;
  for (const std::string& name : names) nameWidth = std::max(nameWidth, name.size());
  nameWidth += 2;
  constexpr std::size_t kWidth = 13;
  const double tail = (1.0 - level) / 2.0;
  std::string out = "Coefficients for " + model.target + ", in the data's own units\n";
  out += padRight("", nameWidth) + padLeft("coef", kWidth);
  if (s.inference) {
    out += padLeft("std err", kWidth) + padLeft("t", kWidth) + padLeft("P>|t|", kWidth) +
           padLeft("[" + figure(tail, 4), kWidth) + padLeft(figure(1.0 - tail, 4) + "]", kWidth);
  }
  out += "\n";
  for (std::size_t a = 0; a < names.size(); ++a) {
    const Coefficient& c = s.coefficients[a];
    out += padRight(names[a], nameWidth);
    if (c.aliased) {
      out += padLeft("(aliased)", kWidth) + "\n";
      continue;
    }
    out += padLeft(figure(c.estimate), kWidth);
    if (s.inference) {
      out += padLeft(figure(c.stdError), kWidth) + padLeft(figure(c.t, 4), kWidth) +
             padLeft(figure(c.p, 3), kWidth) + padLeft(figure(c.lower), kWidth) +
             padLeft(figure(c.upper), kWidth);
    }
    out += "\n";
  }
  if (!why.empty()) out += "No standard errors, tests or intervals: " + why + ".\n";
  const auto whole = [](double v) { return std::to_string(static_cast<long long>(v)); };
  const std::vector<std::pair<std::string, std::string>> left = {
      {"rows", std::to_string(model.statistics->rows)},
      {"features", std::to_string(model.features.size())},
      {"rank", std::to_string(model.statistics->rank)},
      {"df model", whole(s.dfModel)},
      {"df resid", whole(s.dfResid)},
      {"residual std err", figure(s.residualStdError)},
  };
  const std::vector<std::pair<std::string, std::string>> right = {
      {"R-squared", figure(s.rsquared)},
      {"adj. R-squared", figure(s.rsquaredAdj)},
      {"F-statistic", figure(s.fvalue)},
      {"Prob (F-statistic)", figure(s.fPvalue, 3)},
      {"log-likelihood", figure(s.llf)},
      {"AIC", figure(s.aic)},
      {"BIC", figure(s.bic)},
  };
  out += "\n";
  for (std::size_t k = 0; k < std::max(left.size(), right.size()); ++k) {
    std::string line;
    if (k < left.size()) line = padRight(left[k].first + ":", 18) + padLeft(left[k].second, 10);
    line = padRight(line, 32);
    if (k < right.size()) line += padRight(right[k].first + ":", 20) + padLeft(right[k].second, 12);
    out += line + "\n";
  }
  return out;
}

std::string summaryJson(const ModelFile& model, const Summary& s) {
  using nlohmann::ordered_json;
  const std::vector<std::string> names = coefficientNames(model);
  // Not finite, or not given (aliased, or no inference): null, as JSON has no NaN.
  const auto number = [](double v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(); };
  ordered_json out;
  for (const char* key : {"params", "bse", "tvalues", "pvalues", "conf_int"}) {
    out[key] = ordered_json::object();
  }
  for (std::size_t a = 0; a < names.size(); ++a) {
    const Coefficient& c = s.coefficients[a];
    out["params"][names[a]] = number(c.estimate);
    out["bse"][names[a]] = number(c.stdError);
    out["tvalues"][names[a]] = number(c.t);
    out["pvalues"][names[a]] = number(c.p);
    out["conf_int"][names[a]] = std::isnan(c.lower)
                                    ? ordered_json()
                                    : ordered_json::array({number(c.lower), number(c.upper)});
  }
  out["rsquared"] = number(s.rsquared);
  out["rsquared_adj"] = number(s.rsquaredAdj);
  out["fvalue"] = number(s.fvalue);
  out["f_pvalue"] = number(s.fPvalue);
  out["llf"] = number(s.llf);
  out["aic"] = number(s.aic);
  out["bic"] = number(s.bic);
  out["df_model"] = number(s.dfModel);
  out["df_resid"] = number(s.dfResid);
  out["nobs"] = number(static_cast<double>(model.statistics->rows));
  return out.dump(2) + "\n";
}

}  // namespace

void runSummary(const SummaryOptions& o) {
  const ModelFile model = parseModel(readWhole(o.model), o.model);
  if (!model.statistics) throw noStatistics(o.model);
  const std::string why = whyNoInference(model);
  const Summary s = summarize(*model.statistics, model.scaling, o.level);
  const std::string text = o.json ? summaryJson(model, s) : summaryText(model, s, o.level, why);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0) {
    throw FileError("standard output", 0, std::string("cannot write: ") + std::strerror(errno));
  }
}

}  // namespace linreg
