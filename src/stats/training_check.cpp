// m = samples (rows), n = features, p = n + 1 parameters (the weights', then the bias's),
// θ the model's parameters, θ* the least-squares ones of the same problem, θ₀ those of the
// plain problem (without ridge; θ* itself without it), SS(θ) the residual sum of squares.
#include "stats/training_check.h"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "design/rows.h"
#include "solvers/fit_options.h"

namespace linreg {

namespace {

/// The exact minimiser of the design's cost for target t with ridge `l2`.
LinearRegression fitExactly(const Design& design, std::size_t t, FitOptions options, double l2) {
  options.solver = Solver::Exact;
  options.l2 = l2;
  LinearRegression best(0.0, 0);
  best.setOptions(options);
  best.fit(design, t);
  return best;
}

using internal::TargetSpread;

/// The design holds a weighted row's target times c, the weight's square root.
TargetSpread spreadOf(const Design& design, std::size_t t) {
  const VectorView y = design.targets(t);
  const std::size_t m = y.size();
  TargetSpread s;
  double sum = 0.0;
  if (!design.weighted()) {
    // Found while the design was made, where it could hide them; the same sums either way.
    const std::optional<internal::TargetMoments> found = design.targetMoments(t);
    const internal::TargetMoments moments =
        found ? *found : internal::momentsInRowOrder(m, [&](std::size_t i) { return y[i]; });
    s.mean = moments.mean;
    s.squares = moments.squares;
    s.uncentered = moments.uncentered;
    return s;
  }
  // Without an intercept the design keeps no roots: its own weights' sums say nothing of
  // the mean, which is then the uncentered figures' business only.
  const VectorView c = design.intercepts();
  if (c.size() == m) {
    for (std::size_t i = 0; i < m; ++i) sum = sum + c[i] * y[i];
    s.mean = sum / design.weightSum();
    for (std::size_t i = 0; i < m; ++i) {
      const double d = y[i] - c[i] * s.mean;
      s.squares = s.squares + d * d;
    }
  }
  for (std::size_t i = 0; i < m; ++i) s.uncentered = s.uncentered + y[i] * y[i];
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

TrainingCheck checkTraining(const Design& design, const LinearRegression& model, std::size_t t) {
  internal::CheckedRows rows;
  rows.rows = design.rows();
  rows.features = design.features();
  rows.weighted = design.weighted();
  rows.intercept = design.hasIntercept();
  rows.weightSum = design.weightSum();
  rows.logWeightSum = design.logWeightSum();
  rows.spread = [&design](std::size_t target) { return spreadOf(design, target); };
  rows.fitExactly = [&design](std::size_t target, const FitOptions& options, double l2) {
    return fitExactly(design, target, options, l2);
  };
  return internal::checkTraining(rows, model, t);
}

TrainingCheck internal::checkTraining(const CheckedRows& design, const LinearRegression& model,
                                      std::size_t t) {
  const FitOptions& options = model.getOptions();
  const bool exact = options.solver == Solver::Exact;
  const bool ridge = options.l2 > 0;
  TrainingCheck check;
  if (!exact && !checkIsAffordable(design.features, options.iterations)) {
    check.checked = false;
    return check;
  }
  std::optional<LinearRegression> best;  // θ*, where the model is not
  if (!exact) best = design.fitExactly(t, options, options.l2);
  const LinearRegression& optimum = exact ? model : *best;
  std::optional<LinearRegression> unpenalised;  // θ₀, where ridge makes θ* another
  if (ridge) unpenalised = design.fitExactly(t, options, 0.0);
  const LinearRegression& plain = ridge ? *unpenalised : optimum;

  // The design's targets, and so the factors' sums of squares, are divided by its target scale.
  const std::size_t m = design.rows;
  const double scale = optimum.getReport().targetScale;
  TargetSpread spread = design.spread(t);
  // Without an intercept SS_tot is taken about 0, as R² then is.
  if (!design.intercept) spread.squares = spread.uncentered;
  const Parameters ours(model, scale);
  const Parameters plainOnes(plain, scale);
  const LeastSquaresFactor& factor = plain.getReport().factor;
  if (!exact) {
    check.gap = gapOf(ours, Parameters(optimum, scale), plainOnes, optimum.getReport().factor,
                      factor, ridge, spread, m);
  }
  const bool far = check.gap && isFar(check.gap->seDistance, check.gap->r2Gap);

  // Without ridge the cost is SS_res / 2m, with 2m the 32-bit count fit computes it with (in a
  // weighted fit, twice the weights' sum).
  const double twiceRows = design.weighted
                               ? 2.0 * design.weightSum
                               : static_cast<double>(2 * internal::trainingRowCount(m, "train"));
  const double residualSquares =
      ridge   ? residualSquaresAt(factor, plainOnes.w, plainOnes.b, ours.w, ours.b)
      : exact ? factor.residualSquares
              : twiceRows * model.getReport().cost;
  check.statistics =
      describeFit(factor, model.getWeights(), model.getBias(), residualSquares, m,
                  spread.mean * scale, spread.squares, !ridge && !far && !options.positive);
  check.statistics->targetScale = scale;
  check.statistics->intercept = design.intercept;
  check.statistics->logWeightSum = design.logWeightSum;
  return check;
}

}  // namespace linreg
