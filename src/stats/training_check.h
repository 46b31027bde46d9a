// m = samples (rows), n = features, p = n + 1 parameters (the weights', then the bias's),
// θ a model's parameters on the scaled features, θ* the least-squares parameters of the same
// (scaled, ridge-penalised) problem, A = [X 1] the scaled design, H = AᵀA (plus m l2 on the
// weights' diagonal with ridge), σ̂² the least-squares residual variance.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "design/design.h"
#include "model/linear_regression.h"
#include "stats/fit_statistics.h"

namespace linreg {

/// How far a model's parameters lie from θ*, in the two figures a model file records.
struct LeastSquaresGap {
  /// d² = (θ − θ*)ᵀ H (θ − θ*) / σ̂²: the coefficients' distance from least squares in
  /// squared standard errors. None where σ̂² is 0 or has no degrees of freedom.
  std::optional<double> seDistance;
  /// R²(θ*) − R²(θ): the share of the targets' spread the model misses that θ* explains.
  double r2Gap = 0.0;
};

/// The d² beyond which a model is too far from least squares for its standard errors, tests
/// and intervals: a tenth of a standard error.
constexpr double kFarSeDistance = 0.01;
/// The R² gap beyond which a model is too far, where there is no d² (the least-squares fit
/// leaves no residual): a gap that rounding alone would not leave.
constexpr double kFarR2Gap = 1e-10;

/// Whether a model with these figures is too far from least squares for inference.
[[nodiscard]] bool isFar(const std::optional<double>& seDistance, double r2Gap);

/// Whether checking gradient descent against θ* is worth its exact solve, which costs about
/// 2m(n + 1)² operations against the descent's 4m(n + 1) an iteration: at most the training's
/// cost, so `iterations` of at least (n + 1) / 2.
[[nodiscard]] bool checkIsAffordable(std::size_t features, int iterations);

/// What training keeps beside a model's parameters, and what it checked them against.
struct TrainingCheck {
  /// The model's statistics, where there is a least-squares factorisation of its design: the
  /// exact solver's, or that of gradient descent's check; with ridge, the design's without it.
  /// No covariance where the model is ridge's or too far from least squares.
  std::optional<FitStatistics> statistics;
  /// Gradient descent's distance from θ*, where it was checked.
  std::optional<LeastSquaresGap> gap;
  /// False where gradient descent was not checked (checkIsAffordable said no).
  bool checked = true;
};

/// The check and the statistics of `model`, just fitted on target `t` of `design`; every sum
/// in row order.
[[nodiscard]] TrainingCheck checkTraining(const Design& design, const LinearRegression& model,
                                          std::size_t t = 0);

namespace internal {

/// A target's mean, its squares about it (SS_tot) and about 0, each sum in row order over the
/// copy's targets (divided by the target scale, times sqrt(w) where weighted): Σ w y / Σ w and
/// Σ w (y - mean)², as weighted least squares defines them.
struct TargetSpread {
  double mean = 0.0;
  double squares = 0.0;
  double uncentered = 0.0;
};

/// What checkTraining asks of the rows a model was fitted on, wherever they are held.
struct CheckedRows {
  std::size_t rows = 0;
  std::size_t features = 0;
  bool weighted = false;
  bool intercept = true;
  double weightSum = 0.0;
  double logWeightSum = 0.0;
  std::function<TargetSpread(std::size_t t)> spread;
  /// The exact minimiser of target t's cost with ridge `l2`, fitted with `options` otherwise.
  std::function<LinearRegression(std::size_t t, const FitOptions& options, double l2)> fitExactly;
};

/// checkTraining of rows described by `rows`.
[[nodiscard]] TrainingCheck checkTraining(const CheckedRows& design, const LinearRegression& model,
                                          std::size_t t);

}  // namespace internal

}  // namespace linreg
