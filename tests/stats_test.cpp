// m = samples (rows), n = features, p = n + 1 parameters (the weights', then the bias's),
// A = [X 1] the scaled design, A P = Q R.
//
// The statistics from a factorisation made here, by a plain Householder QR with column
// pivoting, against statsmodels' figures for the same data (tests/statistics_figures.h,
// written by tests/reference/statistics.py), so these tests need no exact solver.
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
#include "stats/fit_statistics.h"

namespace linreg {

namespace {

/// The columns `names` of a plain CSV file under tests/, row-major.
std::vector<double> readColumns(const std::string& path, const std::vector<std::string>& names,
                                std::size_t& rows) {
  std::ifstream in(std::string(LINREG_TESTS) + "/" + path);
  EXPECT_TRUE(in) << path;
  const auto split = [](const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream s(line);
    for (std::string field; std::getline(s, field, ',');) fields.push_back(field);
    return fields;
  };
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> header = split(line);
  std::vector<std::size_t> chosen;
  for (const std::string& name : names) {
    std::size_t k = 0;
    while (k < header.size() && header[k] != name) ++k;
    EXPECT_LT(k, header.size()) << name;
    chosen.push_back(k);
  }
  std::vector<double> values;
  rows = 0;
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = split(line);
    for (const std::size_t k : chosen) values.push_back(std::stod(fields.at(k)));
    ++rows;
  }
  return values;
}

/// A least-squares fit by Householder QR with column pivoting (the largest remaining norm,
/// the earliest column of those left on a tie): the factor, and the solution with every aliased
/// parameter 0.
struct Fit {
  LeastSquaresFactor factor;
  std::vector<double> w;
  double b = 0.0;
};

Fit fitByQr(const std::vector<double>& scaled, std::size_t m, std::size_t n,
            std::vector<double> y) {
  const std::size_t p = n + 1;
  std::vector<std::vector<double>> A(p, std::vector<double>(m, 1.0));  // by columns
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t k = 0; k < n; ++k) A[k][i] = scaled[i * n + k];
  }
  Fit fit;
  LeastSquaresFactor& f = fit.factor;
  f.parameters = p;
  f.rank = p;
  f.r.assign(p * p, 0.0);
  for (std::size_t j = 0; j < p; ++j) f.columns.push_back(j);
  double largest = 0.0;
  for (std::size_t k = 0; k < p; ++k) {
    std::size_t best = k;
    double bestNorm = -1.0;
    for (std::size_t j = k; j < p; ++j) {
      double norm = 0.0;
      for (std::size_t i = k; i < m; ++i) norm += A[j][i] * A[j][i];
      if (norm > bestNorm) {
        bestNorm = norm;
        best = j;
      }
    }
    // Moved to k with the others kept in order, so a tie goes to the earliest column.
    std::rotate(A.begin() + static_cast<std::ptrdiff_t>(k),
                A.begin() + static_cast<std::ptrdiff_t>(best),
                A.begin() + static_cast<std::ptrdiff_t>(best + 1));
    std::rotate(f.columns.begin() + static_cast<std::ptrdiff_t>(k),
                f.columns.begin() + static_cast<std::ptrdiff_t>(best),
                f.columns.begin() + static_cast<std::ptrdiff_t>(best + 1));
    const double norm = std::sqrt(bestNorm);
    if (k == 0) largest = norm;
    if (f.rank == p && norm <= 1e-10 * largest) f.rank = k;
    if (f.rank < p) continue;
    const double alpha = A[k][k] > 0 ? -norm : norm;
    std::vector<double> v(A[k].begin() + static_cast<std::ptrdiff_t>(k), A[k].end());
    v[0] -= alpha;
    double vv = 0.0;
    for (const double x : v) vv += x * x;
    const auto reflect = [&](std::vector<double>& c) {
      double d = 0.0;
      for (std::size_t i = k; i < m; ++i) d += v[i - k] * c[i];
      for (std::size_t i = k; i < m; ++i) c[i] -= 2.0 * d / vv * v[i - k];
    };
    for (std::size_t j = k; j < p; ++j) reflect(A[j]);
    reflect(y);
  }
  for (std::size_t i = 0; i < std::min(m, p); ++i) {
    for (std::size_t j = i; j < p; ++j) f.r[i * p + j] = A[j][i];
  }
  for (std::size_t i = f.rank; i < m; ++i) f.residualSquares += y[i] * y[i];
  std::vector<double> phi(p, 0.0);
  for (std::size_t i = f.rank; i-- > 0;) {
    double sum = y[i];
    for (std::size_t j = i + 1; j < f.rank; ++j) sum -= f.r[i * p + j] * phi[j];
    phi[i] = sum / f.r[i * p + i];
  }
  fit.w.assign(n, 0.0);
  for (std::size_t j = 0; j < p; ++j) {
    (f.columns[j] < n ? fit.w[f.columns[j]] : fit.b) = phi[j];
  }
  return fit;
}

void expectClose(double actual, double expected, const std::string& what) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what << ": " << actual;
  } else {
    EXPECT_NEAR(actual, expected, 1e-7 * std::fabs(expected)) << what;
  }
}

/// A data set of the figures, scaled and fitted here.
struct Prepared {
  std::size_t m = 0;
  std::size_t n = 0;
  std::vector<double> raw;
  FeatureRanges ranges;
  std::vector<double> scaled;
  Fit fit;
  double targetMean = 0.0;
  double targetSquares = 0.0;
};

Prepared prepare(const figures::Case& c) {
  Prepared d;
  d.n = c.features.size();
  d.raw = readColumns(c.data, c.features, d.m);
  std::size_t rows = 0;
  const std::vector<double> y = readColumns(c.data, {c.target}, rows);
  d.ranges = findRanges(MatrixView::rowMajor(d.raw.data(), d.m, d.n));
  for (std::size_t i = 0; i < d.m; ++i) {
    for (std::size_t k = 0; k < d.n; ++k) {
      d.scaled.push_back(scaleValue(d.raw[i * d.n + k], d.ranges[k]));
    }
  }
  d.fit = fitByQr(d.scaled, d.m, d.n, y);
  for (const double v : y) d.targetMean += v;
  d.targetMean /= static_cast<double>(d.m);
  for (const double v : y) d.targetSquares += (v - d.targetMean) * (v - d.targetMean);
  return d;
}

class Statistics : public ::testing::TestWithParam<figures::Case> {};

TEST_P(Statistics, AgreeWithStatsmodels) {
  const figures::Case& c = GetParam();
  const Prepared d = prepare(c);
  ASSERT_EQ(d.fit.factor.rank, d.n + 1 - c.aliased.size());
  const FitStatistics s = describeFit(d.fit.factor, d.fit.w, d.fit.b, d.fit.factor.residualSquares,
                                      d.m, d.targetMean, d.targetSquares, true);
  for (std::size_t level = 0; level < 2; ++level) {
    SCOPED_TRACE("level " + std::to_string(figures::kLevels[level]));
    const Summary summary = summarize(s, d.ranges, figures::kLevels[level]);
    EXPECT_TRUE(summary.inference);
    ASSERT_EQ(summary.coefficients.size(), d.n + 1);
    std::size_t row = 0;  // in c.coefficients, which lists no aliased one
    for (std::size_t a = 0; a <= d.n; ++a) {
      const Coefficient& got = summary.coefficients[a];
      const std::string name = a == 0 ? "const" : c.features[a - 1];
      SCOPED_TRACE(name);
      bool aliased = false;
      for (const std::string& x : c.aliased) aliased = aliased || x == name;
      EXPECT_EQ(got.aliased, aliased);
      if (aliased) {
        EXPECT_EQ(got.estimate, 0.0);
        for (const double v : {got.stdError, got.t, got.p, got.lower, got.upper}) {
          EXPECT_TRUE(std::isnan(v));
        }
        continue;
      }
      const figures::Coefficient& want = c.coefficients.at(row++);
      ASSERT_EQ(want.name, name);
      expectClose(got.estimate, want.params, "params");
      expectClose(got.stdError, want.bse, "bse");
      expectClose(got.t, want.tvalues, "tvalues");
      expectClose(got.p, want.pvalues, "pvalues");
      expectClose(got.lower, want.lower[level], "lower");
      expectClose(got.upper, want.upper[level], "upper");
    }
    EXPECT_EQ(row, c.coefficients.size());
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
    ASSERT_EQ(c.fit.size(), std::size(fit));
    for (std::size_t k = 0; k < c.fit.size(); ++k) expectClose(fit[k], c.fit[k], names[k]);

    // ŷ from the fitted parameters, then the interval around it.
    const PredictionIntervals intervals(s, d.ranges, figures::kLevels[level]);
    std::size_t rows = 0;
    const std::vector<double> queries = readColumns(c.queries, c.features, rows);
    ASSERT_EQ(rows, c.intervals.size());
    for (std::size_t i = 0; i < rows; ++i) {
      SCOPED_TRACE("query " + std::to_string(i));
      double predicted = d.fit.b;
      for (std::size_t k = 0; k < d.n; ++k) {
        predicted += d.fit.w[k] * scaleValue(queries[i * d.n + k], d.ranges[k]);
      }
      expectClose(predicted, c.intervals[i].mean, "mean");
      double lower = 0.0;
      double upper = 0.0;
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
  const Summary full = summarize(s, d.ranges, 0.95);
  const Summary plain = summarize(bare, d.ranges, 0.95);
  EXPECT_FALSE(plain.inference);
  for (std::size_t a = 0; a <= d.n; ++a) {
    EXPECT_EQ(plain.coefficients[a].estimate, full.coefficients[a].estimate);
    EXPECT_TRUE(std::isnan(plain.coefficients[a].stdError));
  }
  EXPECT_EQ(plain.fvalue, full.fvalue);
  EXPECT_EQ(plain.bic, full.bic);
  EXPECT_THROW(PredictionIntervals(bare, d.ranges, 0.95), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(DataSets, Statistics, ::testing::ValuesIn(figures::cases()),
                         [](const auto& item) { return item.param.name; });

TEST(Statistics, AnyLeastSquaresSolutionGivesTheSameTable) {
  // area and area_again scale to the same bits, so moving weight between them changes no
  // fitted value: the table must be that of the solution with area_again at zero.
  const figures::Case& c = figures::cases().at(2);
  ASSERT_EQ(c.features[0], "area");
  ASSERT_EQ(c.features[3], "area_again");
  const Prepared d = prepare(c);
  const auto table = [&](const std::vector<double>& w, double b) {
    return summarize(describeFit(d.fit.factor, w, b, d.fit.factor.residualSquares, d.m,
                                 d.targetMean, d.targetSquares, true),
                     d.ranges, 0.95);
  };
  const Summary basic = table(d.fit.w, d.fit.b);
  for (const double shift : {-40.0, 0.5, 1e3}) {
    SCOPED_TRACE(shift);
    std::vector<double> w = d.fit.w;
    w[0] -= shift;
    w[3] += shift;
    w[1] = 17.0;  // zone: its column is all zeros
    const Summary moved = table(w, d.fit.b);
    for (std::size_t a = 0; a <= d.n; ++a) {
      EXPECT_EQ(moved.coefficients[a].aliased, basic.coefficients[a].aliased);
      EXPECT_NEAR(moved.coefficients[a].estimate, basic.coefficients[a].estimate,
                  1e-9 * (1.0 + std::fabs(basic.coefficients[a].estimate)));
    }
  }
}

TEST(Statistics, RefuseWhatTheyCannotDescribe) {
  LeastSquaresFactor f;
  f.parameters = 2;
  f.rank = 2;
  f.r = {2.0, 1.0, 0.0, 1.0};
  f.columns = {1, 0};
  const std::vector<double> w = {1.0};
  EXPECT_NO_THROW((void)describeFit(f, w, 0.0, 1.0, 4, 0.0, 2.0, true));
  struct Case {
    const char* what;
    LeastSquaresFactor factor;
    std::size_t rows;
  };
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
  EXPECT_THROW((void)describeFit(f, {1.0, 2.0}, 0.0, 1.0, 4, 0.0, 2.0, true),
               std::invalid_argument);
  const FitStatistics s = describeFit(f, w, 0.0, 1.0, 4, 0.0, 2.0, true);
  const FeatureRanges ranges = {{0.0, 1.0}};
  for (const double level : {0.0, 1.0, -0.5, std::nan("")}) {
    SCOPED_TRACE(level);
    EXPECT_THROW((void)summarize(s, ranges, level), std::invalid_argument);
    EXPECT_THROW(PredictionIntervals(s, ranges, level), std::invalid_argument);
  }
  EXPECT_THROW((void)summarize(s, {}, 0.95), std::invalid_argument);
}

}  // namespace

}  // namespace linreg
