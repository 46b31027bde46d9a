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

/// A model's parameters in the units the design's targets are held in: its own divided by
/// the design's target scale (a power of two, so exactly; 1 but for huge targets).
struct Parameters {
  std::vector<double> w;
  double b;
  Parameters(const LinearRegression& model, double scale) : w(model.getWeights()) {
    for (double& v : w) v = v / scale;
    b = model.getBias() / scale;
  }
};

/// d² and the R² gap of `model` from `optimum` (θ*), with `plain` the fit without ridge (θ₀,
/// `optimum` itself without it), whose factor gives SS of any parameters and σ̂².
LeastSquaresGap gapOf(const Parameters& model, const Parameters& optimum, const Parameters& plain,
                      const LeastSquaresFactor& metric, const LeastSquaresFactor& ls, bool ridge,
                      const TargetSpread& spread, std::size_t m) {
  LeastSquaresGap gap;
  const double distance = addDistance(metric, optimum.w, optimum.b, model.w, model.b, 0.0);
  const double sigma2 = m > ls.rank ? ls.residualSquares / static_cast<double>(m - ls.rank) : 0.0;
  if (sigma2 > 0) gap.seDistance = distance / sigma2;
  const double atModel = residualSquaresAt(ls, plain.w, plain.b, model.w, model.b);
  const double atOptimum =
      ridge ? residualSquaresAt(ls, plain.w, plain.b, optimum.w, optimum.b) : ls.residualSquares;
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

  // The design's targets, and so the factors' sums of squares, are divided by its target scale.
  const VectorView y = design.targets();
  const std::size_t m = y.size();
  const double scale = optimum.getReport().targetScale;
  const TargetSpread spread = spreadOf(y);
  const Parameters ours(model, scale);
  const Parameters plainOnes(plain, scale);
  const LeastSquaresFactor& factor = plain.getReport().factor;
  if (!exact) {
    check.gap = gapOf(ours, Parameters(optimum, scale), plainOnes, optimum.getReport().factor,
                      factor, ridge, spread, m);
  }
  const bool far = check.gap && isFar(check.gap->seDistance, check.gap->r2Gap);

  // Without ridge the cost is SS_res / 2m, with 2m the 32-bit count fit computes it with.
  const auto twiceRows = static_cast<double>(2 * internal::trainingRowCount(m, "train"));
  const double residualSquares =
      ridge   ? residualSquaresAt(factor, plainOnes.w, plainOnes.b, ours.w, ours.b)
      : exact ? factor.residualSquares
              : twiceRows * model.getReport().cost;
  check.statistics = describeFit(factor, model.getWeights(), model.getBias(), residualSquares, m,
                                 spread.mean * scale, spread.squares, !ridge && !far);
  check.statistics->targetScale = scale;
  return check;
}

}  // namespace linreg
