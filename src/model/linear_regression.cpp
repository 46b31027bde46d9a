// m = samples (rows), n = features, dW / dB = gradient sums for the weights / the bias.
// Every sum runs in index order and every product is rounded before it is added: that order
// defines the result to the last bit.
#include "model/linear_regression.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/tuning.h"
#include "design/design_access.h"
#include "design/packed_rows.h"
#include "design/rows.h"
#include "kernels/kernels.h"
#include "parallel/cpus.h"
#include "parallel/kept_teams.h"
#include "parallel/ranks.h"
#include "parallel/thread_team.h"
#include "solvers/cost.h"
#include "solvers/exact_solver.h"
#include "solvers/gradient.h"
#include "solvers/gradient_descent.h"
#include "solvers/option_checks.h"
#include "solvers/rank_leaves.h"

namespace linreg {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

[[noreturn]] void fail(const char* caller, const std::string& what) {
  throw std::invalid_argument(std::string(caller) + ": " + what);
}

/// Whether the targets' squares, summed in row order, stay finite: the cost at zero parameters
/// can be measured, so a cost that cannot is the parameters' doing.
bool targetSquaresFinite(const PackedRows& packed, std::size_t target) {
  const VectorView y = packed.allTargets(target);
  double sum = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) sum = sum + y[i] * y[i];
  return std::isfinite(sum);
}

/// What adopting a fit on the copy `packed` asks of it.
template <class Facts>
Facts factsOf(const PackedRows& packed) {
  return {packed.targetScale(), [&packed] { return packed.allFinite(); },
          [&packed](std::size_t t) { return targetSquaresFinite(packed, t); }};
}

/// Throws, naming what went wrong, unless the fit's parameters are finite, and gradient
/// descent's cost wherever the data's own scale allows: data that holds a value that is not
/// finite, a descent that diverged, or a solve that overflowed.
template <class Facts>
void refuseNonFinite(const FitResult& result, const Facts& packed, std::size_t target,
                     const FitOptions& options) {
  std::size_t k = 0;
  while (k < result.weights.size() && std::isfinite(result.weights[k])) ++k;
  const bool weights = k == result.weights.size();
  const bool descent = options.solver == Solver::GradientDescent;
  if (weights && std::isfinite(result.bias)) {
    // A descent can overflow its cost before its parameters: worse than zero parameters.
    if (!descent || std::isfinite(result.cost) || result.iterations == 0 ||
        !packed.targetSquaresFinite(target)) {
      return;
    }
  }
  if (!packed.allFinite()) {
    fail("fit", "the data holds a value that is not finite (NaN or an infinity)");
  }
  if (!descent) throw std::overflow_error("fit: the least-squares parameters overflow a double");
  const int iteration = result.iterations - 1;
  auto part = TrainingDiverged::Part::cost;
  double value = result.cost;
  std::string what = "the cost";
  if (!weights) {
    part = TrainingDiverged::Part::weight;
    value = result.weights[k];
    what = "weight " + std::to_string(k);
  } else if (!std::isfinite(result.bias)) {
    part = TrainingDiverged::Part::bias;
    value = result.bias;
    what = "the bias";
  }
  throw TrainingDiverged("fit: training diverged at iteration " + std::to_string(iteration) + " (" +
                             what + " became " + std::to_string(value) +
                             "); try a smaller learning rate, or the automatic one",
                         iteration, part, weights ? 0 : k, value);
}

/// What each weight is multiplied by to be its coefficient in the data's units.
std::vector<double> perUnitOf(const FeatureRanges& ranges) {
  std::vector<double> perUnit;
  for (const ColumnRange& r : ranges) perUnit.push_back(ColumnScale(r).perUnit(1.0));
  return perUnit;
}

}  // namespace

LinearRegression::LinearRegression(double rate, int steps) {
  options.solver = Solver::GradientDescent;
  options.learningRate = rate;
  options.iterations = steps;
}

void LinearRegression::fit(const FeatureMatrix& X, const TargetVector& Y, std::ostream& out) {
  TrainingMonitor monitor;
  monitor.onCost = [&out](int iteration, double value) {
    out << "Cost at iteration " << iteration << ": " << value << std::endl;
  };
  fit(X, Y, monitor);
}

void LinearRegression::fit(const FeatureMatrix& X, const TargetVector& Y,
                           const TrainingMonitor& monitor) {
  fit(Design(X, Y, options.threads, "fit"), monitor);
}

void LinearRegression::fit(const MatrixView& X, const VectorView& y,
                           const TrainingMonitor& monitor) {
  fit(Design(X, y, options.threads, "fit"), monitor);
}

void LinearRegression::fit(const Design& design, const TrainingMonitor& monitor) {
  fit(design, 0, monitor);
}

void LinearRegression::fit(const Design& design, std::size_t target,
                           const TrainingMonitor& monitor) {
  fit(design, target, monitor, oneProcess());
}

void LinearRegression::fit(const Design& design, std::size_t target, const TrainingMonitor& monitor,
                           Ranks& ranks) {
  if (target >= design.targetCount()) {
    fail("fit", "no target " + std::to_string(target) + " in a design of " +
                    std::to_string(design.targetCount()));
  }
  const internal::DesignAccess access(design);
  FitOptions o = options;
  o.stopOnDivergence = true;  // the first update that overflows ends it: nothing after is used
  FitResult result =
      o.solver == Solver::Exact
          ? std::move(solveExactForEach(access.packed(), access.team(), o,
                                        perUnitOf(design.ranges()))[target])
          : runGradientDescent(access.packed(), access.team(), o, monitor, ranks, target);
  adopt(std::move(result), factsOf<RowsFacts>(access.packed()), target, design.ranges(), o);
}

std::vector<LinearRegression> LinearRegression::fitEachTarget(
    const Design& design, const TrainingMonitor& monitor) const {
  return fitEachTarget(design, monitor, oneProcess());
}

std::vector<LinearRegression> LinearRegression::fitEachTarget(const Design& design,
                                                              const TrainingMonitor& monitor,
                                                              Ranks& ranks) const {
  std::vector<LinearRegression> models(design.targetCount(), *this);
  if (options.solver == Solver::GradientDescent) {
    for (std::size_t t = 0; t < models.size(); ++t) {
      if (monitor.onTarget) monitor.onTarget(t);
      models[t].fit(design, t, monitor, ranks);
    }
    return models;
  }
  const internal::DesignAccess access(design);
  FitOptions o = options;
  o.stopOnDivergence = true;
  std::vector<FitResult> results;
  if (ranks.size() == 1) {
    results = solveExactForEach(access.packed(), access.team(), o, perUnitOf(design.ranges()));
  } else {
    internal::RankLeaves leaves(access.packed(), ranks);
    results = solveExactForEach(leaves, access.team(), o, perUnitOf(design.ranges()));
  }
  const auto facts = factsOf<RowsFacts>(access.packed());
  for (std::size_t t = 0; t < models.size(); ++t) {
    models[t].adopt(std::move(results[t]), facts, t, design.ranges(), o);
  }
  return models;
}

std::vector<LinearRegression> LinearRegression::fitEachTarget(
    internal::LeafSource& source, ThreadTeam& team, const FeatureRanges& ranges, double targetScale,
    const std::function<bool()>& allFinite) const {
  if (options.solver != Solver::Exact) {
    fail("fit", "rows held in chunks are fitted by the exact solver only");
  }
  FitOptions o = options;
  o.stopOnDivergence = true;
  std::vector<FitResult> results = solveExactForEach(source, team, o, perUnitOf(ranges));
  const RowsFacts facts{targetScale, allFinite, [](std::size_t) { return true; }};
  std::vector<LinearRegression> models(results.size(), *this);
  for (std::size_t t = 0; t < models.size(); ++t) {
    models[t].adopt(std::move(results[t]), facts, t, ranges, o);
  }
  return models;
}

std::vector<LinearRegression> LinearRegression::fitEachTarget(
    const HeldRows& rows, const TrainingMonitor& monitor) const {
  if (options.solver != Solver::GradientDescent) {
    fail("fit", "rows held a run per rank are fitted here by gradient descent only");
  }
  FitOptions o = options;
  o.stopOnDivergence = true;  // as fit's: the first update that overflows ends it
  const RowsFacts facts{rows.copy.targetScale, rows.allFinite, rows.targetSquaresFinite};
  std::vector<LinearRegression> models(rows.leaves.shape().targets, *this);
  for (std::size_t t = 0; t < models.size(); ++t) {
    if (monitor.onTarget) monitor.onTarget(t);
    FitResult result =
        runGradientDescent(rows.leaves, rows.team, o, monitor, rows.ranks, rows.copy, t);
    models[t].adopt(std::move(result), facts, t, rows.ranges, o);
  }
  return models;
}

void LinearRegression::adopt(FitResult result, const RowsFacts& packed, std::size_t target,
                             FeatureRanges ranges, const FitOptions& fitted) {
  refuseNonFinite(result, packed, target, fitted);
  result.targetScale = packed.targetScale;
  if (result.targetScale != 1.0) {
    for (double& w : result.weights) w = w * result.targetScale;
    result.bias = result.bias * result.targetScale;
    refuseNonFinite(result, packed, target, fitted);
  }
  // Nothing below throws: the model changes whole or not at all.
  weights.swap(result.weights);
  bias = result.bias;
  scaling.swap(ranges);
  report = std::move(result);
  report.weights.clear();
}

void LinearRegression::setParameters(std::vector<double> w, double b, FeatureRanges ranges) {
  if (!ranges.empty() && ranges.size() != w.size()) {
    fail("setParameters",
         std::to_string(ranges.size()) + " ranges for " + std::to_string(w.size()) + " weights");
  }
  weights = std::move(w);
  bias = b;
  scaling = std::move(ranges);
}

void LinearRegression::setOptions(const FitOptions& o) {
  try {
    checkOptions(o, kLibraryNames);
  } catch (const std::invalid_argument& e) {
    fail("setOptions", e.what());
  }
  options = o;
}

void LinearRegression::setThreadCount(int count) {
  FitOptions o = options;
  o.threads = count;
  setOptions(o);
}

std::string LinearRegression::rowProblem(std::size_t values) const {
  if (scaling.empty() ? values <= weights.size() : values == scaling.size()) return "";
  return "has " + std::to_string(values) + " values, but the model has " +
         std::to_string(weights.size()) + " weights" +
         (scaling.empty() ? "" : " and takes a value for each");
}

double LinearRegression::predict(const FeatureRow& x) const {
  if (!takesRow(x.size())) fail("predict", "the row " + rowProblem(x.size()));
  if (scaling.empty()) return predictRow(x, weights, bias);
  FeatureRow scaled(x.size());
  for (std::size_t k = 0; k < x.size(); ++k) scaled[k] = scaleValue(x[k], scaling[k]);
  return predictRow(scaled, weights, bias);
}

double LinearRegression::computeCost(const FeatureMatrix& X, const TargetVector& Y) const {
  const std::int32_t m = internal::checkTrainingRows(X.size(), Y.size(), false, "computeCost");
  for (std::size_t i = 0; i < X.size(); ++i) {
    if (!takesRow(X[i].size())) {
      fail("computeCost", "row " + std::to_string(i) + " " + rowProblem(X[i].size()));
    }
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < X.size(); ++i) {
    const double r = predict(X[i]) - Y[i];
    // The exact square rounded once, which is what pow(r, 2.0) denotes. Optimising compilers
    // emit this product for that call anyway, but glibc's pow misrounds about one square in
    // 1200, so an unoptimised build calling it would disagree.
    sum = sum + r * r;
  }
  return sum / static_cast<double>(2 * m);
}

std::vector<double> LinearRegression::predict(const MatrixView& X) const {
  std::vector<double> predictions(X.rows());
  predict(X, predictions.data());
  return predictions;
}

bool LinearRegression::predict(const MatrixView& X, double* out) const {
  checkColumns(X, "predict");
  const std::size_t m = X.rows();
  const std::size_t n = weights.size();
  const std::size_t most =
      std::max<std::size_t>(1, m * std::max<std::size_t>(n, 1) / tuning::kPredictValuesPerThread);
  if (most == 1 || options.threads == 1) return predictRows(X, 0, m, out);
  const auto threads =
      static_cast<int>(std::min(most, static_cast<std::size_t>(threadsFor(options.threads))));
  if (threads == 1) return predictRows(X, 0, m, out);
  // Pieces go to whichever member is free, so a member that shares its CPU with another
  // process delays only its own piece; which member predicts a row changes none of its bits.
  const BorrowedTeam team(threads);
  constexpr std::size_t kPiece = tuning::kPredictPieceRows;
  std::atomic<bool> finite{true};
  forEachItem(*team, (m + kPiece - 1) / kPiece, [&](std::size_t piece, int /*member*/) {
    const std::size_t i0 = piece * kPiece;
    if (!predictRows(X, i0, std::min(m, i0 + kPiece), out)) {
      finite.store(false, std::memory_order_relaxed);
    }
  });
  return finite.load(std::memory_order_relaxed);
}

void LinearRegression::predict(const SparseView& X, double* out) const {
  X.check("predict");
  checkColumns(MatrixView(nullptr, 0, X.columns(), 0, 0), "predict");
  const std::size_t m = X.rows();
  const std::size_t n = weights.size();
  // Rows written out dense a few at a time, then predicted as a dense view of them is.
  const std::size_t rows =
      std::max<std::size_t>(1, std::min<std::size_t>(64, (1U << 16) / (n + 1)));
  const auto piece = [&](std::size_t i0, std::size_t i1) {
    SparseRows reader(X);
    std::vector<double> dense(rows * n);
    for (std::size_t r0 = i0; r0 < i1; r0 += rows) {
      const std::size_t count = std::min(rows, i1 - r0);
      for (std::size_t r = 0; r < count; ++r) reader.row(r0 + r, dense.data() + r * n);
      predictRows(MatrixView::rowMajor(dense.data(), count, n), 0, count, out + r0);
    }
  };
  const std::size_t most =
      std::max<std::size_t>(1, m * std::max<std::size_t>(n, 1) / tuning::kPredictValuesPerThread);
  const auto threads =
      options.threads == 1 || most == 1
          ? 1
          : static_cast<int>(std::min(most, static_cast<std::size_t>(threadsFor(options.threads))));
  if (threads == 1) return piece(0, m);
  const BorrowedTeam team(threads);
  constexpr std::size_t kPiece = tuning::kPredictPieceRows;
  forEachItem(*team, (m + kPiece - 1) / kPiece, [&](std::size_t p, int /*member*/) {
    piece(p * kPiece, std::min(m, p * kPiece + kPiece));
  });
}

namespace {

/// Whether every one of values[0, count) is finite. v * 0 is a zero for every finite v, NaN for
/// the rest: sums with no branch, eight apart, which the compiler keeps in vector registers.
bool allFinite(const double* values, std::size_t count) {
  constexpr std::size_t kApart = 8;
  std::array<double, kApart> z{};
  std::size_t i = 0;
  for (; i + kApart <= count; i += kApart) {
    for (std::size_t q = 0; q < kApart; ++q) z[q] = z[q] + values[i + q] * 0.0;
  }
  for (; i < count; ++i) z[0] = z[0] + values[i] * 0.0;
  return std::all_of(z.begin(), z.end(), [](double v) { return v == 0.0; });
}

}  // namespace

bool LinearRegression::predictRows(const MatrixView& X, std::size_t i0, std::size_t i1,
                                   double* out) const {
  // Lanes across rows, each row's terms in feature order as predictRow adds them, each
  // column's scaling decided once for all its values.
  const std::size_t n = weights.size();
  std::vector<double> factors(n);
  std::vector<double> shifts(n);
  std::vector<double> spans(n);
  for (std::size_t k = 0; k < n; ++k) {
    const ColumnScale scale(scaling.empty() ? ColumnRange{kNaN, kNaN} : scaling[k]);
    factors[k] = scale.factor();
    shifts[k] = scale.shift();
    spans[k] = scale.span();
  }
  // Pieces of a quarter of the core's cache: the column-ordered kernel keeps a piece's sums
  // there while it streams the columns, and the check reads them before they leave it.
  const std::size_t rowsAtOnce =
      std::max<std::size_t>(64, tuning::chunkBytesAlone() / sizeof(double) / 64 * 64);
  const kernels::Table& table = kernels::tableFor(kernels::Choice::fastest);
  bool finite = true;
  for (std::size_t p0 = i0; p0 < i1; p0 += rowsAtOnce) {
    const std::size_t p1 = std::min(i1, p0 + rowsAtOnce);
    const kernels::PredictView view{X.at(p0, 0),      p1 - p0,        n,    X.rowStride(),
                                    X.columnStride(), weights.data(), bias, factors.data(),
                                    shifts.data(),    spans.data()};
    table.predict(view, out + p0);
    finite = allFinite(out + p0, p1 - p0) && finite;
  }
  return finite;
}

double LinearRegression::computeCost(const MatrixView& X, const VectorView& y) const {
  const std::int32_t m = internal::checkTrainingRows(X.rows(), y.size(), true, "computeCost");
  checkColumns(X, "computeCost");
  const std::vector<double> predictions = predict(X);
  double sum = 0.0;
  for (std::size_t i = 0; i < X.rows(); ++i) {
    const double r = predictions[i] - y[i];
    sum = sum + r * r;
  }
  return sum / static_cast<double>(2 * m);
}

void LinearRegression::checkColumns(const MatrixView& X, const char* caller) const {
  if (X.columns() != weights.size()) {
    fail(caller, "the rows have " + std::to_string(X.columns()) + " values, but the model has " +
                     std::to_string(weights.size()) + " weights");
  }
  if (!scaling.empty() && scaling.size() != weights.size()) {
    fail(caller, "the model has " + std::to_string(weights.size()) + " weights but " +
                     std::to_string(scaling.size()) + " ranges");
  }
}

void LinearRegression::printParameters(std::ostream& out) const {
  out << "Weights: ";
  for (const double w : weights) out << w << " ";
  out << "\nBias: " << bias << std::endl;
}

}  // namespace linreg
