// m = samples (rows), n = features, p = n + 1 parameters (the weights', then the bias's).
#include "stats/training_check.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

#include "model/fit_options.h"

namespace linreg {

namespace {

/// Whether an exact solve of the design costs at most a tenth of the training: it takes about
/// 2m(n + 1)^2 operations, an iteration of gradient descent about 4m(n + 1).
bool exactIsCheap(const Design& design, const FitOptions& options) {
  return design.features() + 1 <= static_cast<std::size_t>(options.iterations) / 5;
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

/// The statistics of `model`, from `plain`, the least-squares fit of the same design without
/// ridge, and the targets `y`.
FitStatistics statisticsOf(const LinearRegression& model, const LinearRegression& plain,
                           const VectorView& y, bool exact, double l2) {
  const std::size_t m = y.size();
  const LeastSquaresFactor& factor = plain.getReport().factor;
  double sum = 0.0;
  for (std::size_t i = 0; i < m; ++i) sum = sum + y[i];
  const double mean = sum / static_cast<double>(m);
  double squares = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double d = y[i] - mean;
    squares = squares + d * d;
  }
  // Without ridge the cost is SS_res / 2m, with 2m the 32-bit count fit computes it with.
  const auto twiceRows = static_cast<double>(2 * trainingRowCount(m, "train"));
  const double residualSquares =
      l2 > 0  ? residualSquaresAt(factor, plain.getWeights(), plain.getBias(), model.getWeights(),
                                  model.getBias())
      : exact ? factor.residualSquares
              : twiceRows * model.getCost();
  return describeFit(factor, model.getWeights(), model.getBias(), residualSquares, m, mean, squares,
                     !(l2 > 0));
}

}  // namespace

TrainingCheck checkTraining(const Design& design, const LinearRegression& model,
                            const VectorView& y) {
  const FitOptions& options = model.getOptions();
  const bool exact = options.solver == Solver::Exact;
  const double l2 = options.l2;
  TrainingCheck check;
  std::optional<LinearRegression> best;
  if (!exact && exactIsCheap(design, options)) best = fitExactly(design, options, l2);
  if (best) check.optimumCost = best->getCost();
  std::optional<LinearRegression> plain;
  if (l2 > 0 && (exact || best)) plain = fitExactly(design, options, 0.0);
  const LinearRegression* factored = nullptr;
  if (l2 > 0) {
    factored = plain ? &*plain : nullptr;
  } else {
    factored = exact ? &model : best ? &*best : nullptr;
  }
  if (factored != nullptr && factored->getReport().factor.parameters > 0) {
    check.statistics = statisticsOf(model, *factored, y, exact, l2);
  }
  return check;
}

double shortfallOf(const Design& design, const LinearRegression& model, double optimumCost) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  FitOptions options = model.getOptions();
  options.iterations = 0;  // the cost at zero parameters
  LinearRegression start(0.0, 0);
  start.setOptions(options);
  try {
    start.fit(design);
  } catch (const std::invalid_argument&) {
    return kNaN;
  }
  const double gain = start.getCost() - optimumCost;
  if (!(gain > 0)) return kNaN;
  return (model.getCost() - optimumCost) / gain;
}

}  // namespace linreg
