// m = samples (rows), n = features, p = n + 1 parameters (the weights', then the bias's),
// r = rank, A = [X 1] the scaled design, A P = Q R its factorisation, θ the parameters on the
// scaled features, Σ their covariance, c the coefficients in the data's own units (the
// intercept's, then each feature's), J the affine map's matrix from θ to c.
#pragma once

#include <cstddef>
#include <vector>

#include "preprocessing/feature_scaling.h"
#include "solvers/fit_options.h"

namespace linreg {

/// What a model's statistics rest on, as train keeps them; every figure of a summary follows
/// from these, the model's ranges and a level.
struct FitStatistics {
  std::size_t rows = 0;          ///< m (of positive weight, in a weighted fit)
  std::size_t rank = 0;          ///< r, of A with its intercept's column
  double residualSquares = 0.0;  ///< SS_res of `parameters` on the training data (weighted)
  double targetMean = 0.0;       ///< (weighted)
  /// SS_tot: the targets' squares about their mean, or about 0 without an intercept (weighted).
  double targetSquares = 0.0;
  /// Whether the model has an intercept. Without one, A's column of the intercept is zero, the
  /// bias aliased at 0, and R² is uncentered, as statsmodels and R report it.
  bool intercept = true;
  /// The sum of the weights' logarithms, which the log-likelihood of weighted least squares
  /// adds half of (0 unweighted).
  double logWeightSum = 0.0;
  /// θ, weights then bias: the model's own, or where columns are aliased, the parameters that
  /// fit the same values with every aliased one at zero (as R's lm reports them).
  std::vector<double> parameters;
  /// p flags: the parameters the data cannot tell from the others.
  std::vector<bool> aliased;
  /// Σ = σ̂² (AᵀA)⁻¹ over the estimable parameters, p x p row-major, zero in the aliased rows
  /// and columns; empty where there is none: ridge, or no residual degrees of freedom.
  std::vector<double> covariance;
  /// A power of two: the sums of squares and Σ are in units of (target / targetScale)², which
  /// keeps them finite for targets so large that their squares would not be (1 for others).
  /// The parameters and the mean are in the targets' own units.
  double targetScale = 1.0;
};

/// The statistics of parameters w, b whose residual sum of squares on the training data is
/// `residualSquares`, from the least-squares factorisation of the same scaled design. Σ only
/// if `withCovariance`. Throws std::invalid_argument when the shapes disagree.
[[nodiscard]] FitStatistics describeFit(const LeastSquaresFactor& factor,
                                        const std::vector<double>& w, double b,
                                        double residualSquares, std::size_t rows, double targetMean,
                                        double targetSquares, bool withCovariance);

/// SS_res of parameters w, b on the design that `factor` factorises, from the least-squares
/// parameters wStar, bStar and theirs (factor.residualSquares): ‖Aθ − y‖² = ‖Aθ* − y‖² +
/// ‖R Pᵀ(θ − θ*)‖², since the least-squares residual is orthogonal to A's columns; a sum of
/// squares with no cancellation, for parameters (ridge's) whose cost holds another term.
[[nodiscard]] double residualSquaresAt(const LeastSquaresFactor& factor,
                                       const std::vector<double>& wStar, double bStar,
                                       const std::vector<double>& w, double b);

/// sum + ‖R Pᵀ(θ − θ*)‖², the squares of R's first `rank` rows added in order: (θ − θ*)ᵀ AᵀA
/// (θ − θ*) for the design that `factor` factorises (with ridge's rows, where it has them).
[[nodiscard]] double addDistance(const LeastSquaresFactor& factor, const std::vector<double>& wStar,
                                 double bStar, const std::vector<double>& w, double b, double sum);

/// One coefficient in the data's own units; NaN where a figure is not given.
struct Coefficient {
  double estimate = 0.0;
  bool aliased = false;
  double stdError = 0.0;
  double t = 0.0;
  double p = 0.0;  ///< two-sided, Student's t with m - r degrees of freedom
  double lower = 0.0;
  double upper = 0.0;
};

/// A coefficient table and the fit's figures, as statsmodels' OLS (WLS, for weighted rows)
/// defines them.
struct Summary {
  /// The intercept's (where the model has one), then each feature's.
  std::vector<Coefficient> coefficients;
  bool inference = false;  ///< whether standard errors, tests and intervals are given
  double dfModel = 0.0;    ///< r - 1, or r without an intercept
  double dfResid = 0.0;    ///< m - r
  double rsquared = 0.0;
  double rsquaredAdj = 0.0;
  double fvalue = 0.0;
  double fPvalue = 0.0;
  double llf = 0.0;
  double aic = 0.0;
  double bic = 0.0;
  double residualStdError = 0.0;  ///< σ̂
};

/// The summary at confidence `level` in (0, 1) of a model scaled by `ranges`. Throws
/// std::invalid_argument when the lengths disagree or the level is outside (0, 1).
[[nodiscard]] Summary summarize(const FitStatistics& s, const FeatureRanges& ranges, double level);

/// Intervals at one level for new observations (statsmodels' obs_ci_lower and obs_ci_upper).
class PredictionIntervals {
 public:
  /// Throws std::invalid_argument unless `s` has a covariance, one range per weight and a
  /// level in (0, 1).
  PredictionIntervals(const FitStatistics& s, FeatureRanges ranges, double level);

  /// ŷ ∓ t sqrt(σ̂² + xᵀ Σ x), x the raw row `x` scaled, with its 1; `predicted` is ŷ.
  void at(const double* x, double predicted, double& lower, double& upper) const;

 private:
  std::vector<double> covariance_;
  FeatureRanges ranges_;
  double sigma2_;
  double quantile_;
  double scale_;  // the statistics' target scale
};

}  // namespace linreg
