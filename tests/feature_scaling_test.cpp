/*
 * Checks min-max scaling of feature columns against values worked out by hand, bit patterns and a
 * row-by-row search for each range. normalizeFeatures rewrites a matrix in place and returns one
 * minimum and maximum per column; scaleRow then applies those ranges to a later row, so a query
 * goes through the same transform as the training data. findRanges is tested separately on matrix
 * views with different strides. Comparisons that involve NaN or the sign of a zero go through
 * sameValue, since plain equality would reject a NaN match and accept -0 for +0. The error tests
 * also compare inputs before and after a throw.
 */
#include "preprocessing/feature_scaling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace linreg {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Equal as values, with the sign of a zero and NaN-ness compared too (NaN == NaN here).
::testing::AssertionResult sameValue(double actual, double expected) {
  // A NaN expectation accepts any NaN, whatever its sign or payload. For a numeric expectation a
  // NaN result fails, because NaN == expected is false; the signbit test matters for zeros, as 0.0
  // == -0.0 is true.
  const bool same = std::isnan(expected)
                        ? std::isnan(actual)
                        : actual == expected && std::signbit(actual) == std::signbit(expected);
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << actual << ", expected " << expected;
}

// The ASSERT lines return from this helper alone, so a size mismatch prevents out-of-range
// indexing here, but the calling test carries on after the failure.
void expectSameMatrix(const FeatureMatrix& actual, const FeatureMatrix& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    ASSERT_EQ(actual[i].size(), expected[i].size()) << "row " << i;
    for (std::size_t j = 0; j < actual[i].size(); ++j) {
      EXPECT_TRUE(sameValue(actual[i][j], expected[i][j])) << "row " << i << ", column " << j;
    }
  }
}

TEST(NormalizeFeatures, BuiltInSamplesBecomeQuarterStepsAndTheQueryFollows) {
  FeatureMatrix X = {{1.0, 2.0}, {2.0, 3.0}, {3.0, 4.0}, {4.0, 5.0}, {5.0, 6.0}};
  const FeatureRanges ranges = normalizeFeatures(X);

  // Hand derivation: (v - 1) / 4 and (v - 2) / 4 are exact binary fractions.
  expectSameMatrix(X, {{0, 0}, {0.25, 0.25}, {0.5, 0.5}, {0.75, 0.75}, {1, 1}});
  ASSERT_EQ(ranges.size(), 2U);
  EXPECT_EQ(ranges[0].minimum, 1.0);
  EXPECT_EQ(ranges[0].maximum, 5.0);
  EXPECT_EQ(ranges[1].minimum, 2.0);
  EXPECT_EQ(ranges[1].maximum, 6.0);

  // The query lies outside the fitted range and must not be clamped: (6 - 1) / 4 = 1.25 and (7 -
  // 2) / 4 = 1.25.
  FeatureRow query = {6.0, 7.0};
  scaleRow(query, ranges);
  EXPECT_EQ(query, (FeatureRow{1.25, 1.25}));
}

TEST(NormalizeFeatures, DividesByTheRangeBitForBit) {
  FeatureMatrix X = {
      {0.1, 2.7, -1.3}, {0.45, 1.9, 0.2}, {0.3, 3.3, 0.05}, {0.95, 2.2, -0.7}, {0.62, 2.95, -0.15}};
  const FeatureRanges ranges = normalizeFeatures(X);
  FeatureRow query = {0.5, 3.0, -0.5};
  scaleRow(query, ranges);

  // From tests/reference/reference.py, which also shows that multiplying by the
  // reciprocal of the range gives other bits on these values.
  const FeatureMatrix expected = {
      {0x0.0p+0, 0x1.2492492492494p-1, 0x0.0p+0},
      {0x1.a5a5a5a5a5a5ap-2, 0x0.0p+0, 0x1.0000000000000p+0},
      {0x1.e1e1e1e1e1e1ep-3, 0x1.0000000000000p+0, 0x1.ccccccccccccdp-1},
      {0x1.0000000000000p+0, 0x1.b6db6db6db6e3p-3, 0x1.999999999999bp-2},
      {0x1.3939393939394p-1, 0x1.8000000000002p-1, 0x1.8888888888889p-1},
  };
  expectSameMatrix(X, expected);
  // Wrapping the query in a one-row matrix reuses the same strict comparison. It shows that
  // scaleRow rounds as the reference does, not merely close to it.
  expectSameMatrix({query}, {{0x1.e1e1e1e1e1e1fp-2, 0x1.924924924924ap-1, 0x1.1111111111111p-1}});
}

TEST(NormalizeFeatures, RandomColumnsSpanExactlyZeroToOneAndStayPutWhenScaledAgain) {
  // The fixed seed makes the engine's sequence repeat, so a trial number in a failure message can
  // be run again.
  std::mt19937_64 rng(20261220);
  for (int trial = 0; trial < 50; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    // At least two rows (2 to 21), because a single row would make each column constant and its
    // maximum would scale to 0 instead of 1.
    const std::size_t m = 2 + rng() % 20;
    const std::size_t n = 1 + rng() % 5;
    // Magnitudes run from 2^-100 to 2^99, so maximum - minimum stays far from overflow and the
    // ordinary division is what gets exercised.
    const double magnitude = std::ldexp(1.0, static_cast<int>(rng() % 200) - 100);
    std::uniform_real_distribution<double> value(-magnitude, magnitude);
    FeatureMatrix X(m, FeatureRow(n));
    for (FeatureRow& row : X) {
      for (double& v : row) v = value(rng);
    }
    // Scaling overwrites X, so the rows holding each column's extremes have to be looked up in a
    // copy of the raw values.
    const FeatureMatrix raw = X;
    normalizeFeatures(X);

    for (std::size_t j = 0; j < n; ++j) {
      std::size_t lo = 0;
      std::size_t hi = 0;
      for (std::size_t i = 0; i < m; ++i) {
        // Strict comparisons keep the earliest row on a tie, and both searches start from row 0.
        if (raw[i][j] < raw[lo][j]) lo = i;
        if (raw[i][j] > raw[hi][j]) hi = i;
        EXPECT_GE(X[i][j], 0.0);
        EXPECT_LE(X[i][j], 1.0);
      }
      // Exact equality is justified: the minimum gives 0 / range = 0, and the maximum divides the
      // range by itself, giving 1 with no rounding.
      EXPECT_EQ(X[lo][j], 0.0) << "column " << j;
      EXPECT_EQ(X[hi][j], 1.0) << "column " << j;
    }

    // After one pass each column spans 0 to 1, so a second computes (v - 0) / 1 and has to return
    // the same values, zero signs included.
    const FeatureMatrix once = X;
    normalizeFeatures(X);
    expectSameMatrix(X, once);
  }
}

// One parameterized case: name becomes the test's suffix, so it must be unique and a valid
// identifier; ranges holds {minimum, maximum} per column of row 0.
struct ColumnCase {
  const char* name;
  FeatureMatrix input;
  FeatureMatrix expected;
  FeatureRanges ranges;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ColumnCase& c, std::ostream* os) { *os << c.name; }

class ScalingColumns : public ::testing::TestWithParam<ColumnCase> {};

TEST_P(ScalingColumns, ScaleAsExpected) {
  const ColumnCase& c = GetParam();
  // The parameter is const and shared, while normalizeFeatures modifies its argument, so the test
  // works on a copy.
  FeatureMatrix X = c.input;
  const FeatureRanges ranges = normalizeFeatures(X);
  expectSameMatrix(X, c.expected);
  // Must stop the test on a mismatch, since the loop below indexes c.ranges by the size of ranges.
  ASSERT_EQ(ranges.size(), c.ranges.size());
  for (std::size_t j = 0; j < ranges.size(); ++j) {
    // The range needs sameValue too: an all-NaN column reports NaN bounds, and in the tie case the
    // minimum must be +0, the earlier zero, rather than -0.
    EXPECT_TRUE(sameValue(ranges[j].minimum, c.ranges[j].minimum)) << "column " << j;
    EXPECT_TRUE(sameValue(ranges[j].maximum, c.ranges[j].maximum)) << "column " << j;
  }
}

// Expected values by hand: each is (v - minimum) / (maximum - minimum) on exact
// binary fractions, or v - minimum where the column is constant.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ScalingColumns,
    ::testing::Values(
        ColumnCase{"ConstantColumnBecomesZeroBesideANormalOne",
                   {{3.0, 1.0}, {3.0, 2.0}, {3.0, 5.0}},
                   {{0.0, 0.0}, {0.0, 0.25}, {0.0, 1.0}},
                   {{3.0, 3.0}, {1.0, 5.0}}},
        ColumnCase{"OneRowBecomesZero", {{7.0, -2.5}}, {{0.0, 0.0}}, {{7.0, 7.0}, {-2.5, -2.5}}},
        ColumnCase{"NaNInRowZeroIsSkipped",
                   {{kNaN}, {2.0}, {6.0}, {3.0}},
                   {{kNaN}, {0.0}, {1.0}, {0.25}},
                   {{2.0, 6.0}}},
        ColumnCase{"NaNInALaterRowIsSkipped",
                   {{2.0}, {kNaN}, {6.0}, {3.0}},
                   {{0.0}, {kNaN}, {1.0}, {0.25}},
                   {{2.0, 6.0}}},
        ColumnCase{"AllNaNColumnIsLeftAlone",
                   {{kNaN, 1.0}, {kNaN, 3.0}},
                   {{kNaN, 0.0}, {kNaN, 1.0}},
                   {{kNaN, kNaN}, {1.0, 3.0}}},
        ColumnCase{"TieKeepsTheEarliestZero",
                   {{0.0}, {-0.0}, {2.0}},
                   {{0.0}, {-0.0}, {1.0}},
                   {{0.0, 2.0}}},
        ColumnCase{"ValuesBeyondRowZeroAreUntouched",
                   {{1.0}, {3.0, 99.0, -7.0}},
                   {{0.0}, {1.0, 99.0, -7.0}},
                   {{1.0, 3.0}}},
        // 2^1023 - (-2^1023) overflows; through halves each value is (v/2 + 2^1022) / 2^1023,
        // exact for these v: 0, 1/2, 3/4 and 1.
        ColumnCase{"OverflowingRangeStillRunsFromZeroToOne",
                   {{-0x1p+1023, 1.0}, {0.0, 2.0}, {0x1p+1022, 2.0}, {0x1p+1023, 3.0}},
                   {{0.0, 0.0}, {0.5, 0.5}, {0.75, 0.5}, {1.0, 1.0}},
                   {{-0x1p+1023, 0x1p+1023}, {1.0, 3.0}}},
        ColumnCase{
            "EmptyRowZeroLeavesEverythingAlone", {{}, {5.0, kNaN}, {}}, {{}, {5.0, kNaN}, {}}, {}}),
    [](const ::testing::TestParamInfo<ColumnCase>& c) { return std::string(c.param.name); });

TEST(FindRanges, EveryLayoutFindsWhatRangeFinderFindsRowByRow) {
  // Columns of specials among numbers: zeros of both signs (ties), NaNs before and after the
  // first number, infinities, a column of NaNs alone; read in C order and strided, against
  // RangeFinder fed each column's values in row order.
  const double inf = std::numeric_limits<double>::infinity();
  // Column 0 all NaN; columns 1 and 2 zeros alone, their signs alternating from +0 and from
  // -0, so that the first of a tie and the last differ; column 3 infinities among NaNs; the
  // rest any of these and numbers.
  const std::vector<std::vector<double>> columns = {
      {kNaN},
      {0.0, -0.0},
      {-0.0, 0.0},
      {kNaN, inf, -inf},
      {0.0, -0.0, kNaN, inf, -inf, 1.5, -2.25, 1e-310, 3.0}};
  std::mt19937_64 rng(7);
  for (const std::size_t m : {1U, 2U, 6U, 40U}) {
    const std::size_t n = 12;
    std::vector<double> x(m * n);
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t k = 0; k < n; ++k) {
        // Columns 4 to 11 share the last, mixed list: the index is capped at columns.size() - 1 =
        // 4.
        const std::vector<double>& values = columns[std::min<std::size_t>(k, columns.size() - 1)];
        // Columns 1 and 2 alternate by row instead of drawing at random, which fixes which signed
        // zero comes first.
        x[i * n + k] = k == 1 || k == 2 ? values[i % 2] : values[rng() % values.size()];
      }
    }
    // Twice as wide as needed, with 7.0 in the unused slots. None of the lists contains 7.0, so a
    // reader that ignores the strides picks up foreign values.
    std::vector<double> strided(2 * m * n, 7.0);
    for (std::size_t i = 0; i < m; ++i) {
      // Row i starts at 2 * n * i and column k sits 2 * k further on: with n = 12, row 1, column 3
      // lands at 24 + 6 = 30.
      for (std::size_t k = 0; k < n; ++k) strided[i * 2 * n + 2 * k] = x[i * n + k];
    }
    // One finder per column, fed from row 0 downwards; the order matters because it decides which
    // zero of a tie is kept.
    std::vector<RangeFinder> finders(n);
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t k = 0; k < n; ++k) finders[k].add(x[i * n + k]);
    }
    const auto rn = static_cast<std::ptrdiff_t>(n);
    for (const MatrixView& view :
         {MatrixView::rowMajor(x.data(), m, n), MatrixView(strided.data(), m, n, 2 * rn, 2)}) {
      SCOPED_TRACE("m = " + std::to_string(m) + ", column stride " +
                   std::to_string(view.columnStride()));
      const FeatureRanges ranges = findRanges(view);
      ASSERT_EQ(ranges.size(), n);
      for (std::size_t k = 0; k < n; ++k) {
        EXPECT_TRUE(sameValue(ranges[k].minimum, finders[k].range().minimum)) << "column " << k;
        EXPECT_TRUE(sameValue(ranges[k].maximum, finders[k].range().maximum)) << "column " << k;
      }
    }
  }
}

TEST(ScaleRow, UsesTheColumnsTransformIncludingTheDegenerateOnes) {
  // A normal column, a constant one (value - minimum) and an all-NaN one (left alone).
  const FeatureRanges ranges = {{1.0, 5.0}, {3.0, 3.0}, {kNaN, kNaN}};
  // Expected results: (6 - 1) / 4 = 1.25, 4.5 - 3 = 1.5 for the constant column, and 8 unchanged
  // where the range is NaN.
  FeatureRow row = {6.0, 4.5, 8.0};
  scaleRow(row, ranges);
  EXPECT_EQ(row, (FeatureRow{1.25, 1.5, 8.0}));
}

TEST(ScalingErrors, BadShapesThrowAndChangeNothing) {
  {
    // A matrix with no rows is an error, unlike one whose row 0 is empty, which the EmptyRowZero
    // case accepts.
    FeatureMatrix empty;
    EXPECT_THROW(normalizeFeatures(empty), std::invalid_argument);
    EXPECT_TRUE(empty.empty());
  }
  {
    // Row 1 is longer than row 0, which is allowed; row 2 is shorter and must be the one the
    // message names. The rows before it must still be unscaled after the throw.
    FeatureMatrix ragged = {{1.0, 2.0}, {3.0, 4.0, 5.0}, {6.0}};
    const FeatureMatrix before = ragged;
    try {
      normalizeFeatures(ragged);
      ADD_FAILURE() << "a row shorter than row 0 was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("row 2"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ragged, before);
  }
  // One value too few and one too many: scaleRow demands an exact match with the ranges, whereas
  // normalizeFeatures tolerates extra values in later rows.
  for (const FeatureRow& original : {FeatureRow{1.0}, FeatureRow{1.0, 2.0, 3.0}}) {
    SCOPED_TRACE(std::to_string(original.size()) + " values for 2 columns");
    FeatureRow row = original;
    EXPECT_THROW(scaleRow(row, {{0.0, 1.0}, {0.0, 2.0}}), std::invalid_argument);
    EXPECT_EQ(row, original);
  }
}

}  // namespace

}  // namespace linreg
