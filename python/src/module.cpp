// m = samples (rows), n = features, T = threads that predict.
//
// linreg._linreg: numpy arrays in and out of the library, read where they lie through views,
// with the GIL released while the library trains and predicts. The estimator itself, and the
// validation of what users pass, are the Python package's (python/linreg/_estimator.py).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io/file_error.h"
#include "io/input_file.h"
#include "io/model_file.h"
#include "io/model_summary.h"
#include "io/output_file.h"
#include "model/linear_regression.h"
#include "parallel/cpus.h"
#include "parallel/kept_teams.h"
#include "parallel/thread_team.h"
#include "stats/fit_statistics.h"
#include "training/train.h"

namespace py = pybind11;

namespace linreg {

namespace {

/// Values each thread of a prediction takes at least: one thread predicts 2^18 values in about
/// 0.75 ms here, and waking a team costs a few hundred microseconds (at 32768 x 16 two threads
/// took 0.95 ms against 1.49 on one; at 16384 x 16 they gained nothing).
constexpr std::size_t kPredictValuesPerThread = std::size_t{1} << 18;

/// Rows a thread takes at a time: pieces small enough that a member the host slows delays
/// only a little of the prediction, which the others share out.
constexpr std::size_t kPredictPieceRows = 4096;

/// The stride of dimension `d` of `a` in doubles.
std::ptrdiff_t strideOf(const py::array& a, py::ssize_t d) {
  const py::ssize_t bytes = a.strides(d);
  if (bytes % static_cast<py::ssize_t>(sizeof(double)) != 0) {
    throw py::type_error("an array whose strides are not whole doubles");
  }
  return static_cast<std::ptrdiff_t>(bytes / static_cast<py::ssize_t>(sizeof(double)));
}

void requireDoubles(const py::array& a, py::ssize_t ndim, const char* what) {
  if (!a.dtype().is(py::dtype::of<double>()) || a.ndim() != ndim) {
    throw py::type_error(std::string(what) + " must be a " + std::to_string(ndim) +
                         "-D float64 array");
  }
}

/// The caller's array as the library's view, with its own strides: no copy.
MatrixView matrixOf(const py::array& X) {
  requireDoubles(X, 2, "X");
  return {static_cast<const double*>(X.data()), static_cast<std::size_t>(X.shape(0)),
          static_cast<std::size_t>(X.shape(1)), strideOf(X, 0), strideOf(X, 1)};
}

VectorView vectorOf(const py::array& y) {
  requireDoubles(y, 1, "y");
  return {static_cast<const double*>(y.data()), static_cast<std::size_t>(y.shape(0)),
          strideOf(y, 0)};
}

/// A numpy array that takes over `values`, so the library's result is not copied again.
py::array_t<double> arrayOf(std::vector<double>&& values) {
  auto* owned = new std::vector<double>(std::move(values));
  const py::capsule release(owned, [](void* p) { delete static_cast<std::vector<double>*>(p); });
  return py::array_t<double>(static_cast<py::ssize_t>(owned->size()), owned->data(), release);
}

FeatureRanges rangesOf(const py::array_t<double, py::array::c_style | py::array::forcecast>& s) {
  if (s.ndim() != 2 || s.shape(1) != 2) throw py::value_error("scaling must have shape (n, 2)");
  FeatureRanges ranges(static_cast<std::size_t>(s.shape(0)));
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const auto i = static_cast<py::ssize_t>(k);
    ranges[k] = {s.at(i, 0), s.at(i, 1)};
  }
  return ranges;
}

py::array_t<double> scalingArray(const FeatureRanges& ranges) {
  py::array_t<double> out({static_cast<py::ssize_t>(ranges.size()), py::ssize_t{2}});
  auto view = out.mutable_unchecked<2>();
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const auto i = static_cast<py::ssize_t>(k);
    view(i, 0) = ranges[k].minimum;
    view(i, 1) = ranges[k].maximum;
  }
  return out;
}

FitOptions optionsOf(const std::string& solver, double learningRate, bool autoRate, int iterations,
                     double tolerance, double l2, int threads) {
  FitOptions o;
  if (solver == "exact") {
    o.solver = Solver::Exact;
  } else if (solver == "gd") {
    o.solver = Solver::GradientDescent;
  } else {
    throw py::value_error(R"(solver must be "gd" or "exact", not ")" + solver + '"');
  }
  o.learningRate = learningRate;
  o.autoLearningRate = autoRate;
  o.iterations = iterations;
  o.tolerance = tolerance;
  o.l2 = l2;
  o.threads = threads;
  return o;
}

py::object statisticsDict(const std::optional<FitStatistics>& s) {
  if (!s) return py::none();
  py::dict out;
  out["rows"] = s->rows;
  out["rank"] = s->rank;
  out["residual_ss"] = s->residualSquares;
  out["target_mean"] = s->targetMean;
  out["target_ss"] = s->targetSquares;
  out["parameters"] = s->parameters;
  out["aliased"] = s->aliased;
  out["covariance"] = s->covariance;
  return std::move(out);
}

std::optional<FitStatistics> statisticsOf(const py::handle& d) {
  if (d.is_none()) return std::nullopt;
  FitStatistics s;
  s.rows = d["rows"].cast<std::size_t>();
  s.rank = d["rank"].cast<std::size_t>();
  s.residualSquares = d["residual_ss"].cast<double>();
  s.targetMean = d["target_mean"].cast<double>();
  s.targetSquares = d["target_ss"].cast<double>();
  s.parameters = d["parameters"].cast<std::vector<double>>();
  s.aliased = d["aliased"].cast<std::vector<bool>>();
  s.covariance = d["covariance"].cast<std::vector<double>>();
  return s;
}

/// What the model file holds beyond the parameters and the names: the solver, ridge, the
/// training record and the statistics, as plain values the estimator keeps and pickles.
py::dict recordOf(const TrainedModel& model) {
  py::dict training;
  training["learning_rate"] = model.training.learningRate;
  training["iterations"] = model.training.iterations;
  training["rows"] = model.training.rows;
  training["cost"] = model.training.cost;
  training["converged"] = model.training.converged;
  training["rank"] = model.training.rank;
  training["se_distance"] = model.training.seDistance;
  training["r2_gap"] = model.training.r2Gap;
  training["checked"] = model.training.checked;
  py::dict out;
  out["solver"] = model.solver;
  out["l2"] = model.l2;
  out["training"] = training;
  out["statistics"] = statisticsDict(model.statistics);
  return out;
}

/// The model file of an estimator: its names, its parameters and its record (recordOf's).
TrainedModel modelOf(const py::dict& m) {
  TrainedModel model;
  model.features = m["features"].cast<std::vector<std::string>>();
  model.target = m["target"].cast<std::string>();
  model.scaling =
      rangesOf(m["scaling"].cast<py::array_t<double, py::array::c_style | py::array::forcecast>>());
  model.weights = m["weights"].cast<std::vector<double>>();
  model.bias = m["bias"].cast<double>();
  const py::dict record = m["record"].cast<py::dict>();
  model.solver = record["solver"].cast<std::string>();
  model.l2 = record["l2"].cast<double>();
  const py::dict training = record["training"].cast<py::dict>();
  model.training.learningRate = training["learning_rate"].cast<double>();
  model.training.iterations = training["iterations"].cast<int>();
  model.training.rows = training["rows"].cast<long long>();
  model.training.cost = training["cost"].cast<double>();
  model.training.converged = training["converged"].cast<std::optional<bool>>();
  model.training.rank = training["rank"].cast<std::optional<long long>>();
  model.training.seDistance = training["se_distance"].cast<std::optional<double>>();
  model.training.r2Gap = training["r2_gap"].cast<std::optional<double>>();
  model.training.checked = training["checked"].cast<std::optional<bool>>();
  model.statistics = statisticsOf(record["statistics"]);
  return model;
}

/// Trains a model from zero on raw X and y, and returns everything the estimator keeps: the
/// parameters, the costs, the record `linreg train` would write for the same data and options
/// (with its statistics and its check of gradient descent), and the warnings it would give.
py::dict fit(const py::array& X, const py::array& y, const std::string& solver, double learningRate,
             bool autoRate, int iterations, double tolerance, double l2, int threads) {
  const MatrixView features = matrixOf(X);
  const VectorView targets = vectorOf(y);
  const FitOptions options =
      optionsOf(solver, learningRate, autoRate, iterations, tolerance, l2, threads);
  // onCost runs on the calling thread, without the GIL: the costs wait here until it is back.
  std::vector<double> costs;
  TrainingMonitor monitor;
  monitor.costEvery = options.solver == Solver::GradientDescent ? 1 : 0;
  monitor.onCost = [&costs](int /*iteration*/, double cost) { costs.push_back(cost); };
  std::optional<Training> trained;
  {
    const py::gil_scoped_release unlocked;
    const Design design(features, targets, threads, "fit");
    trained = train(design, options, monitor, {}, "", kPythonNames);
  }
  const TrainedModel& model = trained->model;
  py::dict out;
  out["weights"] = arrayOf(std::vector<double>(model.weights));
  out["bias"] = model.bias;
  out["scaling"] = scalingArray(model.scaling);
  out["iterations"] = model.training.iterations;
  out["rank"] = model.training.rank ? static_cast<std::size_t>(*model.training.rank) : 0;
  out["cost_history"] = arrayOf(std::move(costs));
  out["warnings"] = trained->warnings;
  out["record"] = recordOf(model);
  return out;
}

/// The library's predictions for raw X, T threads sharing the rows: each row is the library's
/// own LinearRegression::predict of it, whichever thread computes it, so T changes no bit.
py::array_t<double> predict(
    const py::array& X, std::vector<double> weights, double bias,
    const py::array_t<double, py::array::c_style | py::array::forcecast>& scaling, int threads) {
  const MatrixView features = matrixOf(X);
  LinearRegression model(0.0, 0);
  model.setParameters(std::move(weights), bias, rangesOf(scaling));
  const std::size_t m = features.rows();
  const std::size_t n = features.columns();
  const std::size_t most =
      std::max<std::size_t>(1, m * std::max<std::size_t>(n, 1) / kPredictValuesPerThread);
  const std::size_t T = std::min(most, static_cast<std::size_t>(std::max(threads, 1)));
  if (T == 1) {
    std::vector<double> out;
    {
      const py::gil_scoped_release unlocked;
      out = model.predict(features);
    }
    return arrayOf(std::move(out));
  }
  py::array_t<double> out(static_cast<py::ssize_t>(m));
  double* target = out.mutable_data();
  const py::gil_scoped_release unlocked;
  // Pieces go to whichever member is free, so a member that shares its CPU with another
  // process delays only its own piece. The team is one the library keeps between calls: a
  // prediction of 1,000,000 x 16 would otherwise spend a tenth of its time starting and
  // joining the team's threads.
  const BorrowedTeam team(static_cast<int>(T));
  forEachItem(*team, (m + kPredictPieceRows - 1) / kPredictPieceRows,
              [&](std::size_t piece, int /*member*/) {
                const std::size_t i = piece * kPredictPieceRows;
                const std::size_t rows = std::min(kPredictPieceRows, m - i);
                model.predict(MatrixView(features.row(i), rows, n, features.rowStride(),
                                         features.columnStride()),
                              target + i);
              });
  return out;
}

/// Seconds that the library's fit alone takes on X and y, for the benchmark's comparison with
/// the estimator's fit: the same options, the monitor with or without the cost history, and
/// with `checked` the whole of training (the check against least squares and the statistics)
/// as the estimator's fit and `linreg train` run it.
double fitSeconds(const py::array& X, const py::array& y, double learningRate, int iterations,
                  int threads, bool history, bool checked) {
  const MatrixView features = matrixOf(X);
  const VectorView targets = vectorOf(y);
  LinearRegression model(learningRate, iterations);
  model.setThreadCount(threads);
  std::vector<double> costs;
  TrainingMonitor monitor;
  monitor.costEvery = history ? 1 : 0;
  monitor.onCost = [&costs](int /*iteration*/, double cost) { costs.push_back(cost); };
  const py::gil_scoped_release unlocked;
  const auto start = std::chrono::steady_clock::now();
  if (checked) {
    const Design design(features, targets, threads, "fit");
    (void)train(design, model.getOptions(), monitor, {}, "", kPythonNames);
  } else {
    model.fit(features, targets, monitor);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count();
}

/// The signal handlers an OutputFile replaces, put back when it is done: Python's own SIGINT
/// handler must survive a save, or Ctrl-C would end the interpreter instead of raising
/// KeyboardInterrupt.
class KeepSignalHandlers {
 public:
  KeepSignalHandlers() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], nullptr, &saved_[i]);
  }
  ~KeepSignalHandlers() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &saved_[i], nullptr);
  }
  KeepSignalHandlers(const KeepSignalHandlers&) = delete;
  KeepSignalHandlers& operator=(const KeepSignalHandlers&) = delete;

 private:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> saved_{};
};

[[noreturn]] void raiseOsError(const std::exception& e) {
  PyErr_SetString(PyExc_OSError, e.what());
  throw py::error_already_set();
}

/// Writes linreg's model file at `path`, whole or not at all, as `linreg train` does.
void saveModel(const std::string& path, const py::dict& fields) {
  const std::string text = formatModel(modelOf(fields));  // a name JSON cannot hold: ValueError
  const KeepSignalHandlers kept;
  try {
    OutputFile file(path);
    file.write(text);
    file.commit();
  } catch (const FileError& e) {
    raiseOsError(e);
  }
}

/// Reads linreg's model file; a bad one raises ValueError with linreg's message.
py::dict loadModel(const std::string& path) {
  TrainedModel model;
  try {
    model = parseModel(readAll(*openFile(path), path), path);
  } catch (const FileError& e) {
    throw py::value_error(e.what());
  }
  py::dict out;
  out["features"] = model.features;
  out["target"] = model.target;
  out["scaling"] = scalingArray(model.scaling);
  out["weights"] = arrayOf(std::vector<double>(model.weights));
  out["bias"] = model.bias;
  out["record"] = recordOf(model);
  return out;
}

/// The table `linreg summary` prints for the model at `level`, and its JSON.
std::pair<std::string, std::string> summary(const py::dict& fields, double level) {
  const TrainedModel model = modelOf(fields);
  if (!model.statistics) throw py::value_error(noStatisticsMessage(model, kPythonNames));
  return {summaryText(model, level), summaryJson(model, level)};
}

/// The bounds `linreg predict --interval` writes beside the model's predictions `predicted` of
/// raw X (the library's own, so each row's interval is centred on its bits).
std::pair<py::array_t<double>, py::array_t<double>> predictionIntervals(const py::dict& fields,
                                                                        const py::array& X,
                                                                        const py::array& predicted,
                                                                        double level) {
  const TrainedModel model = modelOf(fields);
  if (!model.statistics) throw py::value_error(noStatisticsMessage(model, kPythonNames));
  const std::string why = whyNoInference(model);
  if (!why.empty()) throw py::value_error("no prediction intervals: " + why);
  const MatrixView features = matrixOf(X);
  const VectorView centres = vectorOf(predicted);
  const std::size_t m = features.rows();
  const std::size_t n = features.columns();
  if (n != model.weights.size() || centres.size() != m) {
    throw py::value_error("X and the predictions do not match the model");
  }
  const PredictionIntervals intervals(*model.statistics, model.scaling, level);
  std::vector<double> lower(m);
  std::vector<double> upper(m);
  {
    const py::gil_scoped_release unlocked;
    std::vector<double> row(n);  // at() reads a row's values side by side
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t k = 0; k < n; ++k) row[k] = features(i, k);
      intervals.at(row.data(), centres[i], lower[i], upper[i]);
    }
  }
  return {arrayOf(std::move(lower)), arrayOf(std::move(upper))};
}

}  // namespace

}  // namespace linreg

PYBIND11_MODULE(_linreg, module) {
  module.doc() = "The linreg library's training, prediction and model file, on numpy arrays.";
  // A diverged fit is a bad choice of parameters for the data, as scikit-learn reports those.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const linreg::TrainingDiverged& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });
  module.def("available_cpus", &linreg::availableCpus,
             "The CPUs this process may use: its affinity mask's, within its cgroup's quota.");
  module.def("fit", &linreg::fit, py::arg("X"), py::arg("y"), py::arg("solver"),
             py::arg("learning_rate"), py::arg("auto_rate"), py::arg("iterations"),
             py::arg("tolerance"), py::arg("l2"), py::arg("threads"),
             "Trains on raw float64 X (m, n) and y (m,), read in place, whatever their strides.");
  module.def("predict", &linreg::predict, py::arg("X"), py::arg("weights"), py::arg("bias"),
             py::arg("scaling"), py::arg("threads"),
             "The library's predictions for raw float64 X, scaled by `scaling`.");
  module.def("_fit_seconds", &linreg::fitSeconds, py::arg("X"), py::arg("y"),
             py::arg("learning_rate"), py::arg("iterations"), py::arg("threads"),
             py::arg("history"), py::arg("checked") = false,
             "Seconds of the library's fit alone, for the benchmark.");
  module.def("save_model", &linreg::saveModel, py::arg("path"), py::arg("fields"),
             "Writes linreg's model file atomically.");
  module.def("load_model", &linreg::loadModel, py::arg("path"), "Reads linreg's model file.");
  module.def("summary", &linreg::summary, py::arg("fields"), py::arg("level"),
             "linreg summary's table and its JSON.");
  module.def("prediction_intervals", &linreg::predictionIntervals, py::arg("fields"), py::arg("X"),
             py::arg("predicted"), py::arg("level"),
             "linreg predict --interval's lower and upper bounds.");
}
