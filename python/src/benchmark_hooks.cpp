// m = samples (rows), n = features.
#include "benchmark_hooks.h"

#include <pybind11/numpy.h>

#include <chrono>
#include <string>
#include <vector>

#include "arrays.h"
#include "design/design.h"
#include "model/linear_regression.h"
#include "solvers/option_checks.h"
#include "training/train.h"

namespace py = pybind11;

namespace linreg::python {

namespace {

/// Seconds of the library's fit alone on X and y, for the benchmark's comparison with the
/// estimator's: with or without the cost history, and with `checked` the whole of training
/// (the check against least squares and the statistics) as the estimator runs it.
double fitSeconds(const py::array& X, const py::array& y, double learningRate, int iterations,
                  int threads, bool history, bool checked) {
  const MatrixView rows = matrixOf(X);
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
    (void)train(Design(rows, targets, threads), model.getOptions(), monitor,
                {std::vector<std::string>(rows.columns(), "x"), {"y"}, ""}, kPythonNames);
  } else {
    model.fit(rows, targets, monitor);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count();
}

/// Seconds of the least-squares solve alone on X and y (LinearRegression::fit on a design made
/// first, untimed): what the estimator's exact fit costs beyond its packing and checks.
double solveSeconds(const py::array& X, const py::array& y, int threads) {
  const MatrixView rows = matrixOf(X);
  const VectorView targets = vectorOf(y);
  LinearRegression model;
  model.setThreadCount(threads);
  const py::gil_scoped_release unlocked;
  const Design design(rows, targets, threads);
  const auto start = std::chrono::steady_clock::now();
  model.fit(design);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count();
}

}  // namespace

void addBenchmarkHooks(py::module_& module) {
  module.def("_fit_seconds", &fitSeconds, py::arg("X"), py::arg("y"), py::arg("learning_rate"),
             py::arg("iterations"), py::arg("threads"), py::arg("history"),
             py::arg("checked") = false, "Seconds of the library's fit alone, for the benchmark.");
  module.def("_solve_seconds", &solveSeconds, py::arg("X"), py::arg("y"), py::arg("threads"),
             "Seconds of the least-squares solve alone on a design made first, untimed.");
}

}  // namespace linreg::python
