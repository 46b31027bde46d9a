// θ = (w, b) a model's parameters on one scaled feature, θ* the least-squares ones, H = AᵀA
// (plus m l2 on the weight with ridge), A = [x 1].
//
// The check of gradient descent against least squares, on four rows small enough to solve by
// hand: x = 0, 0, 1, 1, so AᵀA = [[2, 2], [2, 4]] and Aᵀy = (y₃ + y₄, Σy).
#include "stats/training_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "design/design.h"
#include "model/linear_regression.h"

namespace linreg {

namespace {

struct Case {
  std::string name;
  TargetVector y;
  double l2;
  std::optional<double> seDistance;  // d², by hand
  double r2Gap;                      // by hand
};

TEST(TrainingCheck, DistanceFromLeastSquaresInStandardErrors) {
  // Every case measures the model w = 2, b = 2.5.
  const std::vector<Case> cases = {
      // θ* = (3, 2), residuals ∓1, so SS* = 4 and σ̂² = 4 / (4 − 2) = 2. δ = θ − θ* = (−1, 0.5):
      // δᵀHδ = 2 − 2 + 1 = 1, so d² = 1/2; SS(θ) = SS* + 1 = 5, SS_tot = 13.
      {"noisy", {1, 3, 4, 6}, 0.0, 0.5, 1.0 / 13.0},
      // Ridge with l2 = 0.5: H = [[4, 2], [2, 4]] solves to θ* = (1, 3), whose residuals 2, 0, 0,
      // −2 give SS = 8. δ = (1, −0.5): δᵀHδ = 4 − 2 + 1 = 3, over the plain fit's σ̂² = 2.
      {"ridge", {1, 3, 4, 6}, 0.5, 1.5, (5.0 - 8.0) / 13.0},
      // An exact line, θ* = (3, 1): no residual variance, so no d²; δ = (−1, 1.5) gives
      // δᵀHδ = 2 − 6 + 9 = 5 against SS_tot = 9.
      {"exact line", {1, 1, 4, 4}, 0.0, std::nullopt, 5.0 / 9.0},
  };
  const FeatureMatrix X = {{0.0}, {0.0}, {1.0}, {1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Design design(X, c.y);
    LinearRegression model(0.1, 100);
    FitOptions options = model.getOptions();
    options.l2 = c.l2;
    model.setOptions(options);
    model.setParameters({2.0}, 2.5);
    const TrainingCheck check = checkTraining(design, model);
    ASSERT_TRUE(check.checked);
    ASSERT_TRUE(check.gap.has_value());
    ASSERT_EQ(check.gap->seDistance.has_value(), c.seDistance.has_value());
    if (c.seDistance) {
      EXPECT_NEAR(*check.gap->seDistance, *c.seDistance, 1e-14);
    }
    EXPECT_NEAR(check.gap->r2Gap, c.r2Gap, 1e-14);
    EXPECT_TRUE(isFar(check.gap->seDistance, check.gap->r2Gap));
    // Too far for inference: the statistics keep no covariance.
    ASSERT_TRUE(check.statistics.has_value());
    EXPECT_TRUE(check.statistics->covariance.empty());
  }
}

TEST(TrainingCheck, NearEnoughKeepsTheCovarianceAndTooFewIterationsAreNotChecked) {
  const FeatureMatrix X = {{0.0}, {0.0}, {1.0}, {1.0}};
  const Design design(X, {1, 3, 4, 6});
  // δ = (0.06, −0.03): δᵀHδ = 0.0072 − 0.0072 + 0.0036 = 0.0036, so d² = 0.0018 ≤ 0.01.
  LinearRegression near(0.1, 100);
  near.setParameters({3.06}, 1.97);
  const TrainingCheck check = checkTraining(design, near);
  ASSERT_TRUE(check.gap && check.gap->seDistance);
  EXPECT_NEAR(*check.gap->seDistance, 0.0018, 1e-14);
  EXPECT_FALSE(isFar(check.gap->seDistance, check.gap->r2Gap));
  EXPECT_FALSE(check.statistics->covariance.empty());

  // One iteration on one feature: the solve (2m(n + 1)² operations) would cost more than it.
  EXPECT_FALSE(checkIsAffordable(1, 0));
  EXPECT_TRUE(checkIsAffordable(1, 1));
  EXPECT_FALSE(checkIsAffordable(2, 1));
  LinearRegression once(0.1, 0);
  once.setParameters({2.0}, 2.5);
  EXPECT_FALSE(checkTraining(design, once).checked);
}

TEST(TrainingCheck, TargetMomentsFoundWhileTheDesignIsMadeAreThoseOfTheRowsInOrder) {
  // 25000 x 4 gets a team, whose ranges' pass also sums the one target in row order. The
  // expected sums: plain loops over the targets here. The fit's statistics, which take them,
  // are the bits of one thread's, which sums them after the fit.
  const std::size_t m = 25000;
  const std::size_t n = 4;
  std::mt19937_64 rng(20270104);
  const auto draw = [&] { return static_cast<double>(rng() >> 11) * 0x1p-53 - 0.3; };
  std::vector<double> x(m * n);
  std::vector<double> y(m);
  for (double& v : x) v = draw();
  for (double& v : y) v = 1e3 * draw();
  double sum = 0.0;
  for (const double v : y) sum = sum + v;
  const double mean = sum / static_cast<double>(m);
  double squares = 0.0;
  double uncentered = 0.0;
  for (const double v : y) {
    squares = squares + (v - mean) * (v - mean);
    uncentered = uncentered + v * v;
  }
  const MatrixView X = MatrixView::rowMajor(x.data(), m, n);
  FitOptions options;
  options.solver = Solver::Exact;
  std::optional<FitStatistics> alone;
  for (const int threads : {1, 4}) {
    SCOPED_TRACE("threads = " + std::to_string(threads));
    const Design design(X, VectorView(y.data(), m), threads);
    const std::optional<internal::TargetMoments> moments = design.targetMoments();
    EXPECT_GT(design.threads(), threads > 1 ? 1 : 0);
    ASSERT_EQ(moments.has_value(), design.threads() > 1);
    if (moments) {
      EXPECT_EQ(moments->mean, mean);
      EXPECT_EQ(moments->squares, squares);
      EXPECT_EQ(moments->uncentered, uncentered);
    }
    LinearRegression model;
    options.threads = threads;
    model.setOptions(options);
    model.fit(design);
    const TrainingCheck check = checkTraining(design, model);
    ASSERT_TRUE(check.statistics.has_value());
    EXPECT_EQ(check.statistics->targetMean, mean);
    EXPECT_EQ(check.statistics->targetSquares, squares);
    if (!alone) {
      alone = check.statistics;
      continue;
    }
    EXPECT_EQ(check.statistics->parameters, alone->parameters);
    EXPECT_EQ(check.statistics->covariance, alone->covariance);
    EXPECT_EQ(check.statistics->residualSquares, alone->residualSquares);
  }
  // Weighted, or of targets the copy divides by a target scale: found after the fit instead.
  const std::vector<double> w(m, 2.0);
  DesignOptions weighted{4};
  weighted.weights = VectorView(w.data(), m);
  EXPECT_FALSE(Design(X, MatrixView(y.data(), m, 1, 1, 0), weighted).targetMoments());
  std::vector<double> huge = y;
  for (double& v : huge) v = v * 0x1p600;
  EXPECT_FALSE(Design(X, VectorView(huge.data(), m), 4).targetMoments());
}

}  // namespace

}  // namespace linreg
