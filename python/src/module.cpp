// m = samples (rows), n = features.
//
// linreg._linreg: the library's pipeline on numpy arrays, read where they lie through views,
// with the GIL released while the library trains and predicts. A fitted model is the library's
// own TrainedModel, what a model file holds. The estimator, and scikit-learn's conventions,
// are the Python package's (python/linreg/_estimator.py).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "arrays.h"
#include "benchmark_hooks.h"
#include "io/file_error.h"
#include "io/input_file.h"
#include "io/model_file.h"
#include "io/model_summary.h"
#include "io/output_file.h"
#include "parallel/cpus.h"
#include "training/predict.h"
#include "training/train.h"

namespace py = pybind11;

namespace linreg {

namespace {

using python::arrayOf;
using python::matrixOf;
using python::Rows;
using python::rowsOf;
using python::targetsOf;
using python::vectorOf;

/// The estimator's parameters as the library's options, checked as the library checks them.
FitOptions optionsOf(const std::string& solver, double learningRate, bool autoRate,
                     long long iterations, double tolerance, double l2, long long threads) {
  FitOptions o;
  if (solver == "exact") {
    o.solver = Solver::Exact;
  } else if (solver == "gd") {
    o.solver = Solver::GradientDescent;
  } else {
    throw py::value_error(R"(solver must be "exact" or "gd", not ")" + solver + '"');
  }
  // Python's whole numbers are wider than the options': checked before they are narrowed.
  for (const auto& [name, value, rule] :
       {std::tuple{"iterations ", iterations, checks::iterations(iterations)},
        std::tuple{"threads ", threads, checks::threads(threads)}}) {
    if (!rule.empty()) throw py::value_error(name + rule + ", not " + std::to_string(value));
  }
  o.learningRate = learningRate;
  o.autoLearningRate = autoRate;
  o.iterations = static_cast<int>(iterations);
  o.tolerance = tolerance;
  o.l2 = l2;
  o.threads = static_cast<int>(threads);
  checkOptions(o, kPythonNames);
  return o;
}

/// Trains on raw X and y (m,) or Y (m, k), with weights or without (None), with an intercept
/// or without, and the estimator's parameters: each target's model, its costs after every
/// iteration (gradient descent's), and the warnings `linreg train` would give. With
/// checkFinite, None, untrained, if a value of X's rows that count, or a target, is not finite:
/// the passes for the ranges and the target scale find that, where the estimator's validation
/// would take passes of its own.
py::object fit(const py::object& X, const py::array& y, const py::object& weights, bool intercept,
               bool positive, std::vector<std::string> features, std::vector<std::string> targets,
               const std::string& solver, double learningRate, bool autoRate, long long iterations,
               double tolerance, double l2, long long threads, bool checkFinite) {
  const Rows rows = rowsOf(X);
  const MatrixView Y = targetsOf(y);
  DesignOptions design;
  design.intercept = intercept;
  std::optional<py::array> weightArray;
  if (!weights.is_none()) {
    weightArray = weights.cast<py::array>();
    design.weights = vectorOf(*weightArray, "sample_weight");
  }
  FitOptions options =
      optionsOf(solver, learningRate, autoRate, iterations, tolerance, l2, threads);
  options.positive = positive;
  design.threads = options.threads;
  // onCost runs on the calling thread, without the GIL: the costs wait here until it is back.
  std::vector<std::vector<double>> costs(Y.columns());
  std::size_t target = 0;
  TrainingMonitor monitor;
  monitor.costEvery = options.solver == Solver::GradientDescent ? 1 : 0;
  monitor.onTarget = [&target](std::size_t t) { target = t; };
  monitor.onCost = [&](int /*iteration*/, double cost) { costs[target].push_back(cost); };
  // Ctrl-C reaches Python's handler only where the interpreter runs: a few times a second the
  // descent lets it run, and an exception it raises ends the fit there.
  auto lastLook = std::chrono::steady_clock::now();
  monitor.onIteration = [&lastLook](int /*iteration*/) {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLook < std::chrono::milliseconds(50)) return;
    lastLook = now;
    const py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  };
  std::optional<Training> trained;
  {
    const py::gil_scoped_release unlocked;
    const Design data = rows.sparse ? Design(*rows.sparse, Y, design, "fit")
                                    : Design(*rows.dense, Y, design, "fit");
    if (!checkFinite || data.valuesFinite()) {
      trained = train(data, options, monitor,
                      {std::move(features), std::move(targets), "sample_weight"}, kPythonNames);
    }
  }
  if (!trained) return py::none();
  py::list costArrays;
  for (std::vector<double>& c : costs) costArrays.append(arrayOf(std::move(c)));
  return py::make_tuple(std::move(trained->models), costArrays, trained->warnings);
}

/// The model's predictions for raw X (dense, or a sparse matrix's parts), up to `threads`
/// threads sharing the rows, and whether every one is finite.
std::pair<py::array_t<double>, bool> predict(const TrainedModel& model, const py::object& X,
                                             int threads) {
  const Rows rows = rowsOf(X);
  py::array_t<double> out(static_cast<py::ssize_t>(rows.count()));
  double* const target = out.mutable_data();
  bool finite = true;
  {
    const py::gil_scoped_release unlocked;
    const LinearRegression estimator = estimatorOf(model, threads);
    if (rows.sparse) {
      estimator.predict(*rows.sparse, target);
      finite =
          std::all_of(target, target + rows.count(), [](double v) { return std::isfinite(v); });
    } else {
      finite = estimator.predict(*rows.dense, target);
    }
  }
  return {out, finite};
}

/// `linreg predict --interval`'s bounds about `predicted`, the model's predictions of raw X.
std::pair<py::array_t<double>, py::array_t<double>> predictionIntervals(const TrainedModel& model,
                                                                        const py::array& X,
                                                                        const py::array& predicted,
                                                                        double level) {
  const MatrixView rows = matrixOf(X);
  const VectorView centres = vectorOf(predicted);
  if (centres.size() != rows.rows()) throw py::value_error("X and the predictions do not match");
  std::vector<double> centre(rows.rows());
  for (std::size_t i = 0; i < centre.size(); ++i) centre[i] = centres[i];
  std::vector<double> lower(rows.rows());
  std::vector<double> upper(rows.rows());
  {
    const py::gil_scoped_release unlocked;
    predictIntervals(model, rows, centre.data(), level, lower.data(), upper.data(), kPythonNames);
  }
  return {arrayOf(std::move(lower)), arrayOf(std::move(upper))};
}

/// `linreg summary`'s table for the model at `level`, and its JSON.
std::pair<std::string, std::string> summary(const TrainedModel& model, double level) {
  if (!model.statistics) throw py::value_error(noStatisticsMessage(model, kPythonNames));
  return {summaryText(model, level), summaryJson(model, level)};
}

[[noreturn]] void raiseOsError(const std::exception& e) {
  PyErr_SetString(PyExc_OSError, e.what());
  throw py::error_already_set();
}

/// Writes the file of the models of one or several targets at `path`, whole or not at all,
/// as `linreg train` does.
void save(const std::vector<TrainedModel>& models, const std::string& path) {
  const std::string text = formatModels(models);  // a name JSON cannot hold: ValueError
  try {
    OutputFile file(path);
    file.write(text);
    file.commit();
  } catch (const FileError& e) {
    raiseOsError(e);
  }
}

/// Reads a model file, each of its targets' models; a bad one raises ValueError with linreg's
/// message.
std::vector<TrainedModel> load(const std::string& path) {
  try {
    return parseModels(readAll(*openFile(path), path), path);
  } catch (const FileError& e) {
    throw py::value_error(e.what());
  }
}

/// The scaling as an (n, 2) array of each feature's minimum and maximum.
py::array_t<double> scalingOf(const TrainedModel& model) {
  py::array_t<double> out({static_cast<py::ssize_t>(model.scaling.size()), py::ssize_t{2}});
  auto view = out.mutable_unchecked<2>();
  for (std::size_t k = 0; k < model.scaling.size(); ++k) {
    view(static_cast<py::ssize_t>(k), 0) = model.scaling[k].minimum;
    view(static_cast<py::ssize_t>(k), 1) = model.scaling[k].maximum;
  }
  return out;
}

}  // namespace

}  // namespace linreg

PYBIND11_MODULE(_linreg, module) {
  using linreg::TrainedModel;
  module.doc() = "The linreg library's training, prediction and model file, on numpy arrays.";
  // A diverged fit is a bad choice of parameters for the data, as scikit-learn reports those.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const linreg::TrainingDiverged& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });
  py::class_<TrainedModel>(module, "Model", "A trained model: what a linreg model file holds.")
      .def_readonly("features", &TrainedModel::features)
      .def_readonly("target", &TrainedModel::target)
      .def_property_readonly(
          "weights", [](const TrainedModel& m) { return linreg::arrayOf(std::vector(m.weights)); })
      .def_readonly("bias", &TrainedModel::bias)
      .def_property_readonly("scaling", &linreg::scalingOf)
      .def_property_readonly(
          "coefficients",
          [](const TrainedModel& m) {
            linreg::DataUnits u = linreg::inDataUnits(m.weights, m.bias, m.scaling);
            return py::make_tuple(linreg::arrayOf(std::move(u.coefficients)), u.intercept);
          })
      .def_readonly("solver", &TrainedModel::solver)
      .def_readonly("l2", &TrainedModel::l2)
      .def_property_readonly("learning_rate",
                             [](const TrainedModel& m) { return m.training.learningRate; })
      .def_property_readonly("iterations",
                             [](const TrainedModel& m) { return m.training.iterations; })
      .def_property_readonly("rank", [](const TrainedModel& m) { return m.training.rank; })
      .def("predict", &linreg::predict, py::arg("X"), py::arg("threads"),
           "The library's predictions for raw float64 X (m, n), read in place, and whether "
           "every one is finite.")
      .def("predict_interval", &linreg::predictionIntervals, py::arg("X"), py::arg("predicted"),
           py::arg("level"), "linreg predict --interval's lower and upper bounds.")
      .def("summary", &linreg::summary, py::arg("level"), "linreg summary's table and its JSON.")
      .def_readonly("intercept", &TrainedModel::intercept)
      .def_readonly("positive", &TrainedModel::positive)
      .def(py::pickle([](const TrainedModel& m) { return linreg::formatModel(m); },
                      [](const std::string& text) {
                        return linreg::parseModel(text, "a pickled linreg model");
                      }));
  module.def("available_cpus", &linreg::availableCpus,
             "The CPUs this process may use: its affinity mask's, within its cgroup's quota.");
  module.def("free_cpus", &linreg::freeCpus,
             "The CPUs this process may use that nothing else is running on right now.");
  module.def("fit", &linreg::fit, py::arg("X"), py::arg("y"), py::arg("weights"),
             py::arg("intercept"), py::arg("positive"), py::arg("features"), py::arg("targets"),
             py::arg("solver"), py::arg("learning_rate"), py::arg("auto_rate"),
             py::arg("iterations"), py::arg("tolerance"), py::arg("l2"), py::arg("threads"),
             py::arg("check_finite") = false,
             "Trains on raw float64 X (m, n) and y (m,) or (m, k), read in place, weighted by "
             "float64 weights (m,) or None: ([model per target], [costs per target], warnings); "
             "with check_finite, None where a value of X's rows that count is not finite, or "
             "of y.");
  module.def("save", &linreg::save, py::arg("models"), py::arg("path"),
             "Writes linreg's model file of these targets' models, whole or not at all.");
  module.def("load", &linreg::load, py::arg("path"),
             "Reads linreg's model file: the model of each of its targets.");
  linreg::python::addBenchmarkHooks(module);
}
