// m = samples (rows), n = features, p = n + 1 parameters (the weights', then the bias's),
// A = [X 1] the scaled design, A P = Q R.
//
// The statistics from a factorisation made here (tests/statistics_fit.h), against
// statsmodels' figures for the same data (tests/statistics_figures.h, written by
// tests/reference/statistics.py), so these tests need no exact solver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/matrix_view.h"
#include "preprocessing/feature_scaling.h"
#include "statistics_figures.h"
#include "statistics_fit.h"
#include "stats/fit_statistics.h"

namespace linreg {

namespace {

using figures::prepare;
using figures::Prepared;
using figures::readColumns;

// A NaN in the figures asks for a NaN in return, tested apart because no tolerance holds against
// NaN. Otherwise the tolerance is relative: an expected 200 allows 2e-5 either way, and an
// expected 0 allows nothing but 0.
void expectClose(double actual, double expected, const std::string& what) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what << ": " << actual;
  } else {
    EXPECT_NEAR(actual, expected, 1e-7 * std::fabs(expected)) << what;
  }
}

// One instance runs for each data set of the figures. The plain TESTs below share the suite's name
// but not this fixture: gtest registers the instances under DataSets/Statistics.
class Statistics : public ::testing::TestWithParam<figures::Case> {};

TEST_P(Statistics, AgreeWithStatsmodels) {
  const figures::Case& c = GetParam();
  const Prepared d = prepare(c);
  // Each aliased column takes one from the rank: four features with two aliased leave 5 - 2 = 3. A
  // factor of another rank would make every later comparison meaningless, so the test stops here.
  ASSERT_EQ(d.fit.factor.rank, d.n + 1 - c.aliased.size());
  // The last argument asks for the covariance, which the standard errors and intervals need. The
  // statistics are made once and serve both levels, since the level enters only in summarize and
  // PredictionIntervals.
  const FitStatistics s = describeFit(d.fit.factor, d.fit.w, d.fit.b, d.fit.factor.residualSquares,
                                      d.m, d.targetMean, d.targetSquares, true);
  for (std::size_t level = 0; level < 2; ++level) {
    SCOPED_TRACE("level " + std::to_string(figures::kLevels[level]));
    const Summary summary = summarize(s, d.ranges, figures::kLevels[level]);
    EXPECT_TRUE(summary.inference);
    ASSERT_EQ(summary.coefficients.size(), d.n + 1);
    // It moves on only past a parameter that is not aliased. With feature 2 aliased, a = 1 reads
    // row 1, a = 2 reads none and a = 3 reads row 2.
    std::size_t row = 0;  // in c.coefficients, which lists no aliased one
    for (std::size_t a = 0; a <= d.n; ++a) {
      const Coefficient& got = summary.coefficients[a];
      // The table puts the intercept first, whereas the factor numbers its parameter last, so
      // feature k is coefficient k + 1 here.
      const std::string name = a == 0 ? "const" : c.features[a - 1];
      SCOPED_TRACE(name);
      bool aliased = false;
      for (const std::string& x : c.aliased) aliased = aliased || x == name;
      EXPECT_EQ(got.aliased, aliased);
      if (aliased) {
        // An aliased parameter is reported as exactly 0 with nothing to test: its other figures
        // are NaN, not zeros that could pass for results.
        EXPECT_EQ(got.estimate, 0.0);
        for (const double v : {got.stdError, got.t, got.p, got.lower, got.upper}) {
          EXPECT_TRUE(std::isnan(v));
        }
        continue;
      }
      const figures::Coefficient& want = c.coefficients.at(row++);
      // The names must agree before any figure is compared, or a shift by one row would show up as
      // a string of wrong numbers.
      ASSERT_EQ(want.name, name);
      expectClose(got.estimate, want.params, "params");
      expectClose(got.stdError, want.bse, "bse");
      expectClose(got.t, want.tvalues, "tvalues");
      expectClose(got.p, want.pvalues, "pvalues");
      expectClose(got.lower, want.lower[level], "lower");
      expectClose(got.upper, want.upper[level], "upper");
    }
    // Every row of the figures must have been used; the loop alone would not notice rows left over
    // at the end.
    EXPECT_EQ(row, c.coefficients.size());
    // The order is that of c.fit, which is matched by position; the names below serve only the
    // failure messages. An entry added here needs one in both of the others.
    const double fit[] = {summary.rsquared,
                          summary.rsquaredAdj,
                          summary.fvalue,
                          summary.fPvalue,
                          summary.llf,
                          summary.aic,
                          summary.bic,
                          summary.dfModel,
                          summary.dfResid,
                          static_cast<double>(d.m),
                          summary.residualStdError};
    const char* names[] = {"rsquared", "rsquared_adj", "fvalue",   "f_pvalue", "llf", "aic",
                           "bic",      "df_model",     "df_resid", "nobs",     "σ̂"};
    // The loop below indexes all three arrays by c.fit's length, so a mismatch must stop the test
    // before it reads past an end.
    ASSERT_EQ(c.fit.size(), std::size(fit));
    for (std::size_t k = 0; k < c.fit.size(); ++k) expectClose(fit[k], c.fit[k], names[k]);

    // ŷ from the fitted parameters, then the interval around it.
    const PredictionIntervals intervals(s, d.ranges, figures::kLevels[level]);
    std::size_t rows = 0;
    const std::vector<double> queries = readColumns(c.queries, c.features, rows);
    ASSERT_EQ(rows, c.intervals.size());
    for (std::size_t i = 0; i < rows; ++i) {
      SCOPED_TRACE("query " + std::to_string(i));
      // The query is scaled with the ranges of the fitted data, not its own, because the weights
      // belong to that scale. An aliased weight is 0 and adds nothing.
      double predicted = d.fit.b;
      for (std::size_t k = 0; k < d.n; ++k) {
        predicted += d.fit.w[k] * scaleValue(queries[i * d.n + k], d.ranges[k]);
      }
      expectClose(predicted, c.intervals[i].mean, "mean");
      double lower = 0.0;
      double upper = 0.0;
      // The row goes in unscaled, while the centre of the interval is the prediction made above.
      intervals.at(&queries[i * d.n], predicted, lower, upper);
      expectClose(lower, c.intervals[i].lower[level], "obs_ci_lower");
      expectClose(upper, c.intervals[i].upper[level], "obs_ci_upper");
    }
  }

  // Without the covariance (as for ridge), the same coefficients and fit figures, and no
  // standard error, test or interval.
  const FitStatistics bare =
      describeFit(d.fit.factor, d.fit.w, d.fit.b, d.fit.factor.residualSquares, d.m, d.targetMean,
                  d.targetSquares, false);
  // Both summaries come from the same factor and parameters, so the figures they share are
  // compared for equality, without a tolerance.
  const Summary full = summarize(s, d.ranges, 0.95);
  const Summary plain = summarize(bare, d.ranges, 0.95);
  EXPECT_FALSE(plain.inference);
  for (std::size_t a = 0; a <= d.n; ++a) {
    EXPECT_EQ(plain.coefficients[a].estimate, full.coefficients[a].estimate);
    EXPECT_TRUE(std::isnan(plain.coefficients[a].stdError));
  }
  // As NaN equals nothing, these two also require that the figures are numbers without the
  // covariance.
  EXPECT_EQ(plain.fvalue, full.fvalue);
  EXPECT_EQ(plain.bic, full.bic);
  // Intervals cannot be made without a covariance, and the constructor says so at once instead of
  // leaving it to at().
  EXPECT_THROW(PredictionIntervals(bare, d.ranges, 0.95), std::invalid_argument);
}

// The case's name becomes the end of the test's name, so gtest needs it unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(DataSets, Statistics, ::testing::ValuesIn(figures::cases()),
                         [](const auto& item) { return item.param.name; });

TEST(Statistics, AnyLeastSquaresSolutionGivesTheSameTable) {
  // area and area_again scale to the same bits, so moving weight between them changes no
  // fitted value: the table must be that of the solution with area_again at zero.
  const figures::Case& c = figures::cases().at(2);
  // The weights are moved by index below, so the positions of the two equal columns are pinned
  // first.
  ASSERT_EQ(c.features[0], "area");
  ASSERT_EQ(c.features[3], "area_again");
  const Prepared d = prepare(c);
  // Only the parameters vary. The factor and the residual sum stay those of the fit, which is
  // right only for parameters that give the same fitted values.
  const auto table = [&](const std::vector<double>& w, double b) {
    return summarize(describeFit(d.fit.factor, w, b, d.fit.factor.residualSquares, d.m,
                                 d.targetMean, d.targetSquares, true),
                     d.ranges, 0.95);
  };
  const Summary basic = table(d.fit.w, d.fit.b);
  for (const double shift : {-40.0, 0.5, 1e3}) {
    SCOPED_TRACE(shift);
    std::vector<double> w = d.fit.w;
    // With a shift of 0.5 the first weight falls by 0.5 and the fourth rises by 0.5: on equal
    // columns the two changes cancel in every row.
    w[0] -= shift;
    w[3] += shift;
    w[1] = 17.0;  // zone: its column is all zeros
    const Summary moved = table(w, d.fit.b);
    for (std::size_t a = 0; a <= d.n; ++a) {
      EXPECT_EQ(moved.coefficients[a].aliased, basic.coefficients[a].aliased);
      // The 1 in the tolerance is for estimates at or near 0, where a purely relative one would
      // forbid even the rounding left by a shift of 1000.
      EXPECT_NEAR(moved.coefficients[a].estimate, basic.coefficients[a].estimate,
                  1e-9 * (1.0 + std::fabs(basic.coefficients[a].estimate)));
    }
  }
}

// A feature's range taken 2^-1000 times as wide scales its scaled values not at all, its
// coefficient and standard error by exactly 2^1000, and leaves every t and p: its variance,
// about 2^2000 times the plain one, must not overflow on the way.
TEST(Statistics, AColumnOfATinyRangeKeepsItsStandardError) {
  const Prepared d = prepare(figures::cases().at(0));
  const FitStatistics s = describeFit(d.fit.factor, d.fit.w, d.fit.b, d.fit.factor.residualSquares,
                                      d.m, d.targetMean, d.targetSquares, true);
  // The statistics s are in scaled units and are used again unchanged; only the way back to the
  // feature's own units differs between the two tables.
  FeatureRanges tiny = d.ranges;
  // Multiplying by a power of two changes the exponent and no digit, which is why the results
  // below can be compared bit for bit.
  tiny[0].minimum = std::ldexp(tiny[0].minimum, -1000);
  tiny[0].maximum = std::ldexp(tiny[0].maximum, -1000);
  const Summary plain = summarize(s, d.ranges, 0.95);
  const Summary narrow = summarize(s, tiny, 0.95);
  ASSERT_TRUE(plain.inference);
  for (std::size_t a = 0; a <= d.n; ++a) {
    SCOPED_TRACE(a);
    const int exponent = a == 1 ? 1000 : 0;  // coefficient 0 is the intercept's
    EXPECT_EQ(narrow.coefficients[a].estimate,
              std::ldexp(plain.coefficients[a].estimate, exponent));
    EXPECT_EQ(narrow.coefficients[a].stdError,
              std::ldexp(plain.coefficients[a].stdError, exponent));
    EXPECT_EQ(narrow.coefficients[a].t, plain.coefficients[a].t);
    EXPECT_EQ(narrow.coefficients[a].p, plain.coefficients[a].p);
  }
}

// A query one unit beyond a column whose range is 2^-1000 wide scales to about 2^1000, so
// xᵀ Σ x is near 2^2000: the interval must stay finite, its half-width against a query inside
// the range in the ratio the same sums in long double (exponents to 2^16383) give.
TEST(Statistics, AQueryFarOutsideATinyRangeKeepsAFiniteInterval) {
  const Prepared d = prepare(figures::cases().at(0));
  const FitStatistics s = describeFit(d.fit.factor, d.fit.w, d.fit.b, d.fit.factor.residualSquares,
                                      d.m, d.targetMean, d.targetSquares, true);
  FeatureRanges tiny = d.ranges;
  tiny[0].minimum = 0.0;
  tiny[0].maximum = std::ldexp(1.0, -1000);
  std::vector<double> inside(d.n);
  // The two queries differ in column 0 alone, so the ratio of their half-widths shows the effect
  // of that column.
  for (std::size_t k = 0; k < d.n; ++k) inside[k] = tiny[k].minimum;
  std::vector<double> outside = inside;
  outside[0] = 1.0;
  const PredictionIntervals intervals(s, tiny, 0.95);
  // Around a prediction of 0 the upper bound is itself the half-width.
  const auto half = [&](const std::vector<double>& x) {
    double lower = 0.0;
    double upper = 0.0;
    intervals.at(x.data(), 0.0, lower, upper);
    return upper;
  };
  const std::size_t p = d.n + 1;
  // The half-width without its t quantile: the root of the residual variance plus xᵀ Σ x. The
  // quantile is the same for both queries and cancels in the ratio. The last entry of row stays 1,
  // for the bias.
  const auto root = [&](const std::vector<double>& x) {
    std::vector<long double> row(p, 1.0L);
    for (std::size_t k = 0; k < d.n; ++k) row[k] = scaleValue(x[k], tiny[k]);
    long double variance = 0.0L;
    for (std::size_t i = 0; i < p; ++i) {
      // The product starts with a long double, so each step is carried out in that type and a term
      // near 2^2000 fits.
      for (std::size_t j = 0; j < p; ++j) variance += row[i] * s.covariance[i * p + j] * row[j];
    }
    const auto df = static_cast<long double>(s.rows - s.rank);
    return std::sqrt(static_cast<long double>(s.residualSquares) / df + variance);
  };
  const double far = half(outside);
  ASSERT_TRUE(std::isfinite(far));
  const long double expected = root(outside) / root(inside);
  EXPECT_NEAR(static_cast<double>(far / half(inside) / expected), 1.0, 1e-14);
}

TEST(Statistics, ResidualSquaresAwayFromTheOptimumAreTheDirectSum) {
  const Prepared d = prepare(figures::cases().at(0));
  std::size_t rows = 0;
  // Prepared keeps only the mean and the squares of the target, so the column is read again for
  // the direct sum.
  const std::vector<double> y = readColumns(figures::cases().at(0).data, {"price"}, rows);
  for (const double step : {0.0, 1e-3, 2.5}) {
    SCOPED_TRACE(step);
    std::vector<double> w = d.fit.w;
    // Each parameter moves by its own amount: a step of 2.5 adds 2.5 to the first weight, 5 to the
    // second, and takes 2.5 from the bias. A mix-up of columns would therefore show.
    for (std::size_t k = 0; k < d.n; ++k) w[k] += step * static_cast<double>(k + 1);
    const double b = d.fit.b - step;
    double direct = 0.0;
    for (std::size_t i = 0; i < d.m; ++i) {
      double e = b - y[i];
      for (std::size_t k = 0; k < d.n; ++k) e += w[k] * d.scaled[i * d.n + k];
      direct += e * e;
    }
    // No rows are passed: the sum is the optimum's plus the squared length of A times the move,
    // and R gives that length because Q preserves it. A step of 0 is the optimum itself.
    EXPECT_NEAR(residualSquaresAt(d.fit.factor, d.fit.w, d.fit.b, w, b), direct, 1e-10 * direct);
  }
}

TEST(Statistics, RefuseWhatTheyCannotDescribe) {
  // A valid factor of one feature and the bias, with the bias pivoted first. It fits four rows
  // whose scaled feature is 0, 0, 1, 1: the column of ones has norm 2, and RᵀR = [4 2; 2 2] holds
  // the count and the sums.
  LeastSquaresFactor f;
  f.parameters = 2;
  f.rank = 2;
  f.r = {2.0, 1.0, 0.0, 1.0};
  f.columns = {1, 0};
  const std::vector<double> w = {1.0};
  // The unspoilt input must pass, so that each refusal below is due to the one thing changed.
  EXPECT_NO_THROW((void)describeFit(f, w, 0.0, 1.0, 4, 0.0, 2.0, true));
  struct Case {
    const char* what;
    LeastSquaresFactor factor;
    std::size_t rows;
  };
  // Each copy breaks one rule: the columns name parameter 1 twice and 0 never, the rank 3 exceeds
  // the 2 parameters, and R has 3 values in place of 2 x 2.
  LeastSquaresFactor badColumns = f;
  badColumns.columns = {1, 1};
  LeastSquaresFactor badRank = f;
  badRank.rank = 3;
  LeastSquaresFactor badR = f;
  badR.r.pop_back();
  for (const Case& c : std::vector<Case>{{"columns", badColumns, 4},
                                         {"rank", badRank, 4},
                                         {"R", badR, 4},
                                         {"rows below the rank", f, 1}}) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW((void)describeFit(c.factor, w, 0.0, 1.0, c.rows, 0.0, 2.0, true),
                 std::invalid_argument);
  }
  // Two weights against a factor with room for one.
  EXPECT_THROW((void)describeFit(f, {1.0, 2.0}, 0.0, 1.0, 4, 0.0, 2.0, true),
               std::invalid_argument);
  const FitStatistics s = describeFit(f, w, 0.0, 1.0, 4, 0.0, 2.0, true);
  const FeatureRanges ranges = {{0.0, 1.0}};
  // A level must lie strictly between 0 and 1. NaN is listed because it is neither at most 0 nor
  // at least 1, so a test for those two alone would let it through.
  for (const double level : {0.0, 1.0, -0.5, std::nan("")}) {
    SCOPED_TRACE(level);
    EXPECT_THROW((void)summarize(s, ranges, level), std::invalid_argument);
    EXPECT_THROW(PredictionIntervals(s, ranges, level), std::invalid_argument);
  }
  // There must be a range for the one feature.
  EXPECT_THROW((void)summarize(s, {}, 0.95), std::invalid_argument);
}

}  // namespace

}  // namespace linreg
