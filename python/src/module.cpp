// m = samples (rows), n = features, T = threads that predict.
//
// linreg._linreg: numpy arrays in and out of the library, read where they lie through views,
// with the GIL released while the library trains and predicts. The estimator itself, and the
// validation of what users pass, are the Python package's (python/linreg/_estimator.py).
#include <pthread.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "io/file_error.h"
#include "io/model_file.h"
#include "io/output_file.h"
#include "model/linear_regression.h"
#include "parallel/cpus.h"
#include "parallel/thread_team.h"

namespace py = pybind11;

namespace linreg {

namespace {

/// Values each thread of a prediction takes at least: one thread predicts 2^18 values in about
/// 0.75 ms here, and waking a team costs a few hundred microseconds (at 32768 x 16 two threads
/// took 0.95 ms against 1.49 on one; at 16384 x 16 they gained nothing).
constexpr std::size_t kPredictValuesPerThread = std::size_t{1} << 18;

/// Rows a thread predicts per call of the library, whose result is a fresh vector: small
/// enough that each call's vector takes the memory the last one freed, still in cache, where
/// one call for a whole share would write a share-sized vector and then copy it.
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

// The team that predicts, kept from one call to the next: starting and joining 14 threads took
// 0.7-1.3 ms on this machine, a tenth of a 1,000,000 x 16 prediction. A call that finds it
// in use by another makes a team of its own. A forked child has none of its threads, so it
// forgets the team (leaving it unfreed) and makes a new one.
std::atomic<bool> teamInUse{false};
ThreadTeam* keptTeam = nullptr;

void forgetTeamInChild() {
  keptTeam = nullptr;
  teamInUse.store(false);
}

/// Runs job(member) on every member of a team of `size`.
void runOnTeam(int size, const std::function<void(int)>& job) {
  if (teamInUse.exchange(true, std::memory_order_acquire)) {
    ThreadTeam(size).run(job);
    return;
  }
  struct Release {
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    Release() = default;
    ~Release() { teamInUse.store(false, std::memory_order_release); }
  } const release;
  if (keptTeam == nullptr || keptTeam->size() != size) {
    delete keptTeam;
    keptTeam = nullptr;
    keptTeam = new ThreadTeam(size);
  }
  keptTeam->run(job);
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
  } else if (solver != "gd") {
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

/// Trains a model from zero on raw X and y, and returns everything the estimator keeps.
py::dict fit(const py::array& X, const py::array& y, const std::string& solver, double learningRate,
             bool autoRate, int iterations, double tolerance, double l2, int threads) {
  const MatrixView features = matrixOf(X);
  const VectorView targets = vectorOf(y);
  LinearRegression model(learningRate, iterations);
  model.setOptions(optionsOf(solver, learningRate, autoRate, iterations, tolerance, l2, threads));
  // onCost runs on the calling thread, without the GIL: the costs wait here until it is back.
  std::vector<double> costs;
  TrainingMonitor monitor;
  monitor.costEvery = 1;
  monitor.onCost = [&costs](int /*iteration*/, double cost) { costs.push_back(cost); };
  {
    const py::gil_scoped_release unlocked;
    model.fit(features, targets, monitor);
  }
  const FitResult& report = model.getReport();
  py::dict out;
  out["weights"] = arrayOf(std::vector<double>(model.getWeights()));
  out["bias"] = model.getBias();
  out["scaling"] = scalingArray(model.getScaling());
  out["iterations"] = model.getIterationsRun();
  out["cost"] = model.getCost();
  out["learning_rate"] = report.learningRate;
  out["converged"] = report.converged;
  out["rank"] = report.rank;
  out["cost_history"] = arrayOf(std::move(costs));
  return out;
}

/// The library's predictions for raw X, T threads sharing the rows: each row is the library's
/// own LinearRegression::predict of it, whichever thread computes it, so T changes no bit.
py::array_t<double> predict(
    const py::array& X, std::vector<double> weights, double bias,
    const py::array_t<double, py::array::c_style | py::array::forcecast>& scaling, int threads) {
  const MatrixView features = matrixOf(X);
  LinearRegression model(0.0, 0);
  model.setParameters(std::move(weights), bias);
  model.setScaling(rangesOf(scaling));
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
  // process delays only its own piece.
  std::atomic<std::size_t> next{0};
  runOnTeam(static_cast<int>(T), [&](int /*member*/) {
    for (std::size_t i = next.fetch_add(kPredictPieceRows); i < m;
         i = next.fetch_add(kPredictPieceRows)) {
      const std::size_t rows = std::min(kPredictPieceRows, m - i);
      const std::vector<double> part = model.predict(
          MatrixView(features.row(i), rows, n, features.rowStride(), features.columnStride()));
      std::copy(part.begin(), part.end(), target + i);
    }
  });
  return out;
}

/// Seconds that the library's fit alone takes on X and y, for the benchmark's comparison with
/// the estimator's fit: the same options, and the monitor with or without the cost history.
double fitSeconds(const py::array& X, const py::array& y, double learningRate, int iterations,
                  int threads, bool history) {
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
  model.fit(features, targets, monitor);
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
void saveModel(const std::string& path, std::vector<std::string> features, std::string target,
               const py::array_t<double, py::array::c_style | py::array::forcecast>& scaling,
               std::vector<double> weights, double bias, double learningRate, int iterations,
               long long rows, double cost) {
  ModelFile model;
  model.features = std::move(features);
  model.target = std::move(target);
  model.scaling = rangesOf(scaling);
  model.weights = std::move(weights);
  model.bias = bias;
  model.training.learningRate = learningRate;
  model.training.iterations = iterations;
  model.training.rows = rows;
  model.training.cost = cost;
  const std::string text = formatModel(model);  // a name JSON cannot hold: ValueError
  const KeepSignalHandlers kept;
  try {
    OutputFile file(path);
    file.write(text);
    file.commit();
  } catch (const FileError& e) {
    raiseOsError(e);
  }
}

/// The text of `path`, with linreg's messages for a file that cannot be read.
std::string readWhole(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    throw FileError(path, 0, "cannot read: it is a directory");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError(path, 0, std::string("cannot open: ") + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw FileError(path, 0, "cannot read it");
  return text.str();
}

/// Reads linreg's model file; a bad one raises ValueError with linreg's message.
py::dict loadModel(const std::string& path) {
  ModelFile model;
  try {
    model = parseModel(readWhole(path), path);
  } catch (const FileError& e) {
    throw py::value_error(e.what());
  }
  py::dict out;
  out["features"] = model.features;
  out["target"] = model.target;
  out["scaling"] = scalingArray(model.scaling);
  out["weights"] = arrayOf(std::move(model.weights));
  out["bias"] = model.bias;
  out["learning_rate"] = model.training.learningRate;
  out["iterations"] = model.training.iterations;
  out["rows"] = model.training.rows;
  out["cost"] = model.training.cost;
  return out;
}

}  // namespace

}  // namespace linreg

PYBIND11_MODULE(_linreg, module) {
  pthread_atfork(nullptr, nullptr, &linreg::forgetTeamInChild);
  module.doc() = "The linreg library's training, prediction and model file, on numpy arrays.";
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
             py::arg("history"), "Seconds of the library's fit alone, for the benchmark.");
  module.def("save_model", &linreg::saveModel, py::arg("path"), py::arg("features"),
             py::arg("target"), py::arg("scaling"), py::arg("weights"), py::arg("bias"),
             py::arg("learning_rate"), py::arg("iterations"), py::arg("rows"), py::arg("cost"),
             "Writes linreg's model file atomically.");
  module.def("load_model", &linreg::loadModel, py::arg("path"), "Reads linreg's model file.");
}
