// m = samples (rows), n = features, p = n + 1 parameters (the weights', then the bias's),
// θ the model's parameters, θ* the least-squares ones of the same problem, θ₀ those of the
// plain problem (without ridge; θ* itself without it), SS(θ) the residual sum of squares.
#include "stats/training_check.h"

#include <cmath>
#include <limits>
#include <vector>

#include "design/rows.h"
#include "solvers/fit_options.h"

namespace linreg {

namespace {

/// The exact minimiser of the design's cost with ridge `l2`.
LinearRegression fitExactly(const Design& design, FitOptions options, double l2) {
  options.solver = Solver::Exact;
  options.l2 = l2;
  LinearRegression best(0.0, 0);
  best.setOptions(options);
  best.fit(design);
  return best;
}

/// The targets' mean, their squares about it (SS_tot) and about 0, each sum in row order.
struct TargetSpread {
  double mean = 0.0;
  double squares = 0.0;
  double uncentered = 0.0;
};

TargetSpread spreadOf(const VectorView& y) {
  const std::size_t m = y.size();
  TargetSpread s;
  double sum = 0.0;
  for (std::size_t i = 0; i < m; ++i) sum = sum + y[i];
  s.mean = sum / static_cast<double>(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double d = y[i] - s.mean;
    s.squares = s.squares + d * d;
    s.uncentered = s.uncentered + y[i] * y[i];
  }
  return s;
}

/// d² and the R² gap of `model` from `optimum` (θ*), with `plain` the fit without ridge (θ₀,
/// `optimum` itself without it), whose factor gives SS of any parameters and σ̂².
LeastSquaresGap gapOf(const LinearRegression& model, const LinearRegression& optimum,
                      const LinearRegression& plain, const TargetSpread& spread, std::size_t m) {
  const LeastSquaresFactor& metric = optimum.getReport().factor;  // RᵀR = H
  const LeastSquaresFactor& ls = plain.getReport().factor;
  LeastSquaresGap gap;
  const double distance = addDistance(metric, optimum.getWeights(), optimum.getBias(),
                                      model.getWeights(), model.getBias(), 0.0);
  const double sigma2 = m > ls.rank ? ls.residualSquares / static_cast<double>(m - ls.rank) : 0.0;
  if (sigma2 > 0) gap.seDistance = distance / sigma2;
  const double atModel = residualSquaresAt(ls, plain.getWeights(), plain.getBias(),
                                           model.getWeights(), model.getBias());
  const double atOptimum = &optimum == &plain
                               ? ls.residualSquares
                               : residualSquaresAt(ls, plain.getWeights(), plain.getBias(),
                                                   optimum.getWeights(), optimum.getBias());
  // Constant targets leave R² undefined: their squares about 0 measure the gap instead.
  const double total = spread.squares > 0      ? spread.squares
                       : spread.uncentered > 0 ? spread.uncentered
                                               : 1.0;
  gap.r2Gap = (atModel - atOptimum) / total;
  return gap;
}

}  // namespace

bool isFar(const std::optional<double>& seDistance, double r2Gap) {
  return seDistance ? !(*seDistance <= kFarSeDistance) : !(r2Gap <= kFarR2Gap);
}

bool checkIsAffordable(std::size_t features, int iterations) {
  return iterations > 0 && features + 1 <= 2 * static_cast<std::size_t>(iterations);
}

TrainingCheck checkTraining(const Design& design, const LinearRegression& model) {
  const FitOptions& options = model.getOptions();
  const bool exact = options.solver == Solver::Exact;
  const bool ridge = options.l2 > 0;
  TrainingCheck check;
  if (!exact && !checkIsAffordable(design.features(), options.iterations)) {
    check.checked = false;
    return check;
  }
  std::optional<LinearRegression> best;  // θ*, where the model is not
  if (!exact) best = fitExactly(design, options, options.l2);
  const LinearRegression& optimum = exact ? model : *best;
  std::optional<LinearRegression> unpenalised;  // θ₀, where ridge makes θ* another
  if (ridge) unpenalised = fitExactly(design, options, 0.0);
  const LinearRegression& plain = ridge ? *unpenalised : optimum;

  const VectorView y = design.targets();
  const std::size_t m = y.size();
  const TargetSpread spread = spreadOf(y);
  if (!exact) check.gap = gapOf(model, optimum, plain, spread, m);
  const bool far = check.gap && isFar(check.gap->seDistance, check.gap->r2Gap);

  const LeastSquaresFactor& factor = plain.getReport().factor;
  // Without ridge the cost is SS_res / 2m, with 2m the 32-bit count fit computes it with.
  const auto twiceRows = static_cast<double>(2 * internal::trainingRowCount(m, "train"));
  const double residualSquares =
      ridge   ? residualSquaresAt(factor, plain.getWeights(), plain.getBias(), model.getWeights(),
                                  model.getBias())
      : exact ? factor.residualSquares
              : twiceRows * model.getCost();
  check.statistics = describeFit(factor, model.getWeights(), model.getBias(), residualSquares, m,
                                 spread.mean, spread.squares, !ridge && !far);
  return check;
}

}  // namespace linreg
