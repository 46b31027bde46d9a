// m = samples (rows), n = features, theta = the weights, then the bias.
#include "solvers/exact_solver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/matrix_view.h"
#include "design/packed_rows.h"
#include "model/linear_regression.h"
#include "parallel/thread_team.h"
#include "preprocessing/feature_scaling.h"
#include "solvers/curvature.h"
#include "solvers/gradient_descent.h"
#include "solvers/leaf_source.h"
#include "solvers/qr_tree.h"

namespace linreg {

namespace {

/// Doubles in [0, 1) with 53 random bits; tests/reference/least_squares.py repeats it.
class Dyadic {
 public:
  explicit Dyadic(std::uint64_t seed) : state_(seed) {}
  double operator()() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state_ >> 11) * 0x1p-53;
  }

 private:
  std::uint64_t state_;
};

struct Data {
  FeatureMatrix X;
  TargetVector y;
};

/// The reference script's noisy_linear, operation for operation.
Data noisyLinear(std::size_t m, std::size_t n, std::uint64_t seed) {
  constexpr double kCoefficients[] = {2.0, -3.0, 0.5};
  Dyadic u(seed);
  Data d;
  for (std::size_t j = 0; j < m; ++j) {
    FeatureRow row(n);
    for (double& x : row) x = u();
    double t = 0.5;
    for (std::size_t k = 0; k < n; ++k) t = t + kCoefficients[k % 3] * row[k];
    t = t + (u() - 0.5) * 0.125;
    d.X.push_back(row);
    d.y.push_back(t);
  }
  return d;
}

struct Case {
  const char* name;
  Data data;
  double l2;
  std::size_t rank;
  std::vector<double> expected;  // the exact answer rounded, from least_squares.py
};

/// The reference script's cases, with its printed answers.
std::vector<Case> cases() {
  std::vector<Case> all;
  all.push_back(
      {"full_rank",
       noisyLinear(40, 3, 1),
       0.0,
       4,
       {0x1.01fffa05ef5a8p+1, -0x1.7d76cfda5e255p+1, 0x1.ebcf58b901578p-2, 0x1.f199e3784aab5p-2}});
  Data constant = noisyLinear(40, 3, 2);
  for (FeatureRow& row : constant.X) row[1] = 0.0;
  all.push_back({"constant_column",
                 constant,
                 0.0,
                 3,
                 {0x1.bea4f8e79f4c0p+0, 0x0.0p+0, 0x1.5b950d8eceaddp-3, -0x1.5645337d8cb91p-1}});
  Data duplicate = noisyLinear(40, 3, 3);
  for (FeatureRow& row : duplicate.X) row[2] = row[0];
  all.push_back(
      {"duplicate_column",
       duplicate,
       0.0,
       3,
       {0x1.06a82f97178cdp+0, -0x1.699e423c806eep+1, 0x1.06a82f97178cdp+0, 0x1.457f88b62c01bp-1}});
  all.push_back({"fewer_rows",
                 noisyLinear(3, 5, 4),
                 0.0,
                 3,
                 {0x1.07bfdfb7e6581p+1, -0x1.5e85c13bc98afp+1, 0x1.323e378188f83p+0,
                  0x1.2102c81dd1770p-1, 0x1.1c3ca33053740p-3, 0x1.71f65f2f7c647p-4}});
  all.push_back(
      {"ridge",
       noisyLinear(64, 3, 5),
       0.0625,
       4,
       {0x1.5fc1d5f949dfbp+0, -0x1.ed509fc381c78p+0, 0x1.ad66b74aaca5ep-2, 0x1.81ac62364a7b7p-2}});
  all.push_back({"demonstration",
                 {{{0.0, 0.0}, {0.25, 0.25}, {0.5, 0.5}, {0.75, 0.75}, {1.0, 1.0}},
                  {5.0, 7.0, 9.0, 11.0, 13.0}},
                 0.0,
                 2,
                 {4.0, 4.0, 5.0}});
  Data wide = noisyLinear(80, 34, 7);
  for (FeatureRow& row : wide.X) row[5] = 0.0;
  all.push_back({"wide_zero_column",
                 wide,
                 0.0,
                 34,
                 {0x1.f23d6087769e0p+0, -0x1.87d4ca9b8c021p+1, 0x1.cc0f828ef4d74p-2,
                  0x1.065aa750592a0p+1, -0x1.70f35211c43d0p+1, 0x0.0p+0,
                  0x1.ffa76f1fcc9e1p+0, -0x1.88c972281dd03p+1, 0x1.c7761edaaafe3p-2,
                  0x1.086a5f246cfdcp+1, -0x1.843e5135f2c61p+1, 0x1.1e0a32a6702dap-1,
                  0x1.077673f39e106p+1, -0x1.84d3a2610a390p+1, 0x1.9893903e78a24p-2,
                  0x1.fb079aaf22e1dp+0, -0x1.79c8cb4bfe809p+1, 0x1.f4490986cb101p-2,
                  0x1.f6aa6e32ada17p+0, -0x1.839776c9ffb53p+1, 0x1.edcd0f6c99b98p-2,
                  0x1.e233d70d5769fp+0, -0x1.822e3768f0936p+1, 0x1.284cfb3e48de9p-1,
                  0x1.ec679a988c9bep+0, -0x1.8abbd66d38698p+1, 0x1.2518ee13515cap-1,
                  0x1.d88b203bf3f78p+0, -0x1.7d360734a2046p+1, 0x1.22ae657f14036p-1,
                  0x1.0ebee4d667403p+1, -0x1.7eaa528d8d20fp+1, 0x1.1cfa1cf83dc14p-1,
                  0x1.eae26be6119bap+0, 0x1.cc52d709d1a47p-1}});
  return all;
}

std::vector<double> parameters(const FitResult& fit) {
  std::vector<double> theta = fit.weights;
  theta.push_back(fit.bias);
  return theta;
}

/// A fit's every bit, for comparing.
struct Bits {
  std::vector<double> values;
  std::vector<std::size_t> columns;
  std::size_t rank;
  bool operator==(const Bits& o) const {
    return values == o.values && columns == o.columns && rank == o.rank;
  }
};

Bits bitsOf(const FitResult& fit, double curvature) {
  Bits b{parameters(fit), fit.factor.columns, fit.rank};
  b.values.push_back(fit.cost);
  b.values.push_back(fit.factor.residualSquares);
  b.values.push_back(curvature);
  b.values.insert(b.values.end(), fit.factor.r.begin(), fit.factor.r.end());
  return b;
}

// Against the exact answers: every parameter within 4 units in the last place of the largest
// (the answers are the exact minimisers rounded once, which no solver that rounds can promise
// to the bit), the rank, and the factor: R^T R = (A P)^T (A P), to rounding. The portable
// kernels give the fastest ones' bits (a leaf of fewer rows than columns, a zero column, one
// wider than the kernels keep in registers).
TEST(ExactSolver, MatchesRationalAnswers) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::size_t m = c.data.X.size();
    const std::size_t p = c.data.X[0].size() + 1;
    const PackedRows P(c.data.X, c.data.y);
    ThreadTeam team(1);
    FitOptions options;
    options.l2 = c.l2;
    const FitResult fit = solveExact(P, team, options);
    const PackedRows portable(c.data.X, c.data.y, kernels::Choice::portable);
    EXPECT_TRUE(bitsOf(solveExact(portable, team, options), 0.0) == bitsOf(fit, 0.0));
    const std::vector<double> theta = parameters(fit);
    ASSERT_EQ(theta.size(), c.expected.size());
    double largest = 0.0;
    for (const double t : c.expected) largest = std::max(largest, std::abs(t));
    const double tolerance = 4 * std::numeric_limits<double>::epsilon() * largest;
    for (std::size_t k = 0; k < p; ++k) EXPECT_NEAR(theta[k], c.expected[k], tolerance) << k;
    EXPECT_EQ(fit.rank, c.rank);
    EXPECT_EQ(fit.factor.rank, c.rank);
    EXPECT_EQ(fit.iterations, 0);

    // The factor: the design augmented with sqrt(m l2) e_k rows when l2 > 0.
    ASSERT_EQ(fit.factor.parameters, p);
    ASSERT_EQ(fit.factor.r.size(), p * p);
    ASSERT_EQ(fit.factor.columns.size(), p);
    const auto a = [&](std::size_t j, std::size_t k) { return k + 1 == p ? 1.0 : c.data.X[j][k]; };
    const double ridgeSquared = static_cast<double>(m) * c.l2;
    for (std::size_t i = 0; i < p; ++i) {
      for (std::size_t k = 0; k < p; ++k) {
        const std::size_t ci = fit.factor.columns[i];
        const std::size_t ck = fit.factor.columns[k];
        double gram = ci == ck && ci + 1 < p ? ridgeSquared : 0.0;
        for (std::size_t j = 0; j < m; ++j) gram += a(j, ci) * a(j, ck);
        double rtr = 0.0;
        for (std::size_t l = 0; l < p; ++l)
          rtr += fit.factor.r[l * p + i] * fit.factor.r[l * p + k];
        EXPECT_NEAR(rtr, gram, 1e-13 * (static_cast<double>(m) + ridgeSquared)) << i << " " << k;
      }
      for (std::size_t l = i + 1; l < p; ++l) EXPECT_EQ(fit.factor.r[l * p + i], 0.0);
    }

    // The cost and the residuals' squares of the parameters found, in the plain loop's order.
    double squares = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      double s = fit.bias;
      for (std::size_t k = 0; k + 1 < p; ++k) s = s + fit.weights[k] * c.data.X[j][k];
      const double r = s - c.data.y[j];
      squares = squares + r * r;
    }
    EXPECT_EQ(fit.factor.residualSquares, squares);
    double penalty = 0.0;
    for (const double w : fit.weights) penalty = penalty + w * w;
    const double cost = squares / static_cast<double>(2 * m);
    EXPECT_EQ(fit.cost, c.l2 > 0 ? cost + c.l2 / 2 * penalty : cost);
  }
}

/// A case of weighted rows or no intercept, as the reference script builds it.
struct WeightedCase {
  const char* name;
  Data data;
  double l2;
  std::vector<double> weights;  // empty: unweighted
  bool intercept;
  std::vector<double> expected;  // from least_squares.py
};

std::vector<double> cycled(std::vector<double> pattern, std::size_t m) {
  std::vector<double> w(m);
  for (std::size_t i = 0; i < m; ++i) w[i] = pattern[i % pattern.size()];
  return w;
}

std::vector<WeightedCase> weightedCases() {
  const std::vector<double> weights = {0.25, 1.0, 4.0, 0.0, 9.0, 1.0};
  return {
      {"weighted",
       noisyLinear(40, 3, 8),
       0.0,
       cycled(weights, 40),
       true,
       {0x1.012dd1e2137c1p+1, -0x1.7ca7e0aedf9dcp+1, 0x1.edca744054ebbp-2, 0x1.009d2c948cc19p-1}},
      {"no_intercept",
       noisyLinear(40, 3, 9),
       0.0,
       {},
       false,
       {0x1.2cbde63be19cfp+1, -0x1.5a6ec456df74ep+1, 0x1.87e1b0d9fd9b0p-1, 0x0.0p+0}},
      {"weighted_no_intercept",
       noisyLinear(40, 3, 10),
       0.0,
       cycled(weights, 40),
       false,
       {0x1.4a07d5e96ddb7p+1, -0x1.776a2a3941526p+1, 0x1.874558cba7ef5p-1, 0x0.0p+0}},
      {"weighted_ridge",
       noisyLinear(24, 3, 11),
       0.0625,
       cycled({9.0, 1.0, 4.0, 0.0, 1.0, 1.0}, 24),
       true,
       {0x1.1bfa3d292b1f4p+0, -0x1.b3e218bb03378p+0, 0x1.0bbed949d581ap-1, 0x1.06d3c030c67bcp-1}},
  };
}

/// The rows of positive weight, as a design keeps them; all rows where there are no weights.
std::vector<std::size_t> positiveRows(const std::vector<double>& w, std::size_t m) {
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < m; ++i) {
    if (w.empty() || w[i] > 0) rows.push_back(i);
  }
  return rows;
}

/// A copy of the case's rows as they are (no scaling), weighted and with or without an
/// intercept as it says, of several target columns Y (m x k, row-major).
struct Copy {
  std::vector<double> x;
  std::vector<std::size_t> rows;
  Packing packing;
  PackedRows P;
  Copy(const Data& d, const std::vector<double>& y, std::size_t k, const std::vector<double>& w,
       bool intercept, ThreadTeam& team, kernels::Choice kernels)
      : x(flatten(d.X)),
        rows(positiveRows(w, d.X.size())),
        packing{VectorView(w.data(), w.size()), &rows, intercept},
        P(MatrixView::rowMajor(x.data(), d.X.size(), d.X[0].size()),
          MatrixView::rowMajor(y.data(), d.X.size(), k), nullptr, packing, team, 4, kernels) {}

  static std::vector<double> flatten(const FeatureMatrix& X) {
    std::vector<double> out;
    for (const FeatureRow& row : X) out.insert(out.end(), row.begin(), row.end());
    return out;
  }
};

// A view whose values lie side by side is copied whole blocks at a time by each kernel set's
// transpose, features in groups of the vectors' lanes and left over from them; the expected
// bytes are the copy of the same values strided, which goes value by value.
TEST(ExactSolver, EveryKernelsCopyOfRowsSideBySideIsTheCopyOfTheSameRowsStrided) {
  constexpr std::size_t kRows = 5 * kBlockRows + 7;
  for (const std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{8},
                              std::size_t{11}, std::size_t{17}}) {
    Dyadic draw(40 + n);
    std::vector<double> x(kRows * n);
    std::vector<double> strided(kRows * 2 * n, -1.0);
    std::vector<double> y(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      for (std::size_t k = 0; k < n; ++k) {
        // A constant column, and one of halves (its range overflows), among the others.
        const double v = k == 1 ? 0.5 : k == 2 ? (draw() - 0.5) * 0x1p1023 : 20.0 * draw() - 7.0;
        x[i * n + k] = v;
        strided[i * 2 * n + 2 * k] = v;
      }
      y[i] = draw();
    }
    const MatrixView side = MatrixView::rowMajor(x.data(), kRows, n);
    const MatrixView apart(strided.data(), kRows, n, static_cast<std::ptrdiff_t>(2 * n), 2);
    const MatrixView Y = MatrixView::rowMajor(y.data(), kRows, 1);
    const FeatureRanges ranges = findRanges(side);
    ThreadTeam team(1);
    const PackedRows expected(apart, Y, &ranges, Packing{}, team, 4, kernels::Choice::portable);
    for (const kernels::Choice choice :
         {kernels::Choice::portable, kernels::Choice::avx, kernels::Choice::fastest}) {
      SCOPED_TRACE("n = " + std::to_string(n) + ", kernels " +
                   std::to_string(static_cast<int>(choice)));
      const PackedRows copy(side, Y, &ranges, Packing{}, team, 4, choice);
      for (std::size_t b = 0; b < copy.blocks(); ++b) {
        ASSERT_EQ(std::memcmp(copy.block(b), expected.block(b), n * kBlockRows * sizeof(double)), 0)
            << b;
      }
      ASSERT_EQ(std::memcmp(copy.allTargets().data(), expected.allTargets().data(),
                            kRows * sizeof(double)),
                0);
    }
  }
}

// Weighted rows (weights of exact square roots, a weight of 0 leaving its row out), no
// intercept (the bias +0 exactly), both, and ridge with weights, against the exact answers
// with either kernels; and the residuals' squares and the cost as the plain loop on the rows
// multiplied by the weights' roots gives them, M (the weights' sum) dividing.
TEST(ExactSolver, WeightsAndNoInterceptMatchRationalAnswers) {
  for (const WeightedCase& c : weightedCases()) {
    SCOPED_TRACE(c.name);
    ThreadTeam team(1);
    FitOptions options;
    options.l2 = c.l2;
    const Copy copy(c.data, c.data.y, 1, c.weights, c.intercept, team, kernels::Choice::fastest);
    const Copy portable(c.data, c.data.y, 1, c.weights, c.intercept, team,
                        kernels::Choice::portable);
    const FitResult fit = solveExact(copy.P, team, options);
    EXPECT_TRUE(bitsOf(solveExact(portable.P, team, options), 0.0) == bitsOf(fit, 0.0));
    const std::vector<double> theta = parameters(fit);
    double largest = 0.0;
    for (const double t : c.expected) largest = std::max(largest, std::abs(t));
    const double tolerance = 4 * std::numeric_limits<double>::epsilon() * largest;
    for (std::size_t k = 0; k < theta.size(); ++k) {
      EXPECT_NEAR(theta[k], c.expected[k], tolerance) << k;
    }
    if (!c.intercept) {
      EXPECT_EQ(fit.bias, 0.0);
      EXPECT_FALSE(std::signbit(fit.bias));
    }

    double squares = 0.0;
    double weightSum = 0.0;
    for (const std::size_t j : copy.rows) {
      const double w = c.weights.empty() ? 1.0 : c.weights[j];
      const double root = std::sqrt(w);
      weightSum = weightSum + w;
      double s = c.weights.empty() ? fit.bias : fit.bias * (c.intercept ? root : 0.0);
      for (std::size_t k = 0; k < fit.weights.size(); ++k) {
        s = s + fit.weights[k] * (c.weights.empty() ? c.data.X[j][k] : root * c.data.X[j][k]);
      }
      const double r = s - (c.weights.empty() ? c.data.y[j] : root * c.data.y[j]);
      squares = squares + r * r;
    }
    EXPECT_EQ(fit.factor.residualSquares, squares);
    double penalty = 0.0;
    for (const double w : fit.weights) penalty = penalty + w * w;
    const double cost = squares / (2.0 * weightSum);
    EXPECT_EQ(fit.cost, c.l2 > 0 ? cost + c.l2 / 2 * penalty : cost);
  }
}

// One factorisation serves several targets: each target's fit is the bits of a copy that
// holds it alone, for the exact solver (teams of 1 and 3, weighted or not) and for gradient
// descent, which runs once per target.
TEST(ExactSolver, EachOfSeveralTargetsGetsTheBitsOfItsOwnFit) {
  const Data d = noisyLinear(5 * 1024 + 77, 6, 12);
  const std::size_t m = d.X.size();
  const std::size_t k = 3;
  std::vector<double> Y(m * k);
  Dyadic u(13);
  for (std::size_t j = 0; j < m; ++j) {
    Y[j * k] = d.y[j];
    Y[j * k + 1] = 4.0 * u() - 1.0;
    Y[j * k + 2] = d.y[j] * 1024.0 + u();
  }
  for (const bool weighted : {false, true}) {
    const std::vector<double> w =
        weighted ? cycled({0.25, 1.0, 4.0, 0.0, 9.0}, m) : std::vector<double>{};
    for (const int size : {1, 3}) {
      SCOPED_TRACE(::testing::Message()
                   << (weighted ? "weighted" : "unweighted") << ", team " << size);
      ThreadTeam team(size);
      const Copy all(d, Y, k, w, true, team, kernels::Choice::fastest);
      const std::vector<FitResult> fits = solveExactForEach(all.P, team, FitOptions{});
      ASSERT_EQ(fits.size(), k);
      FitOptions descent;
      descent.solver = Solver::GradientDescent;
      descent.learningRate = 0.5;
      descent.iterations = 40;
      for (std::size_t t = 0; t < k; ++t) {
        SCOPED_TRACE(t);
        std::vector<double> y(m);
        for (std::size_t j = 0; j < m; ++j) y[j] = Y[j * k + t];
        const Copy alone(d, y, 1, w, true, team, kernels::Choice::fastest);
        EXPECT_TRUE(bitsOf(fits[t], 0.0) == bitsOf(solveExact(alone.P, team, FitOptions{}), 0.0));
        const FitResult many = runGradientDescent(all.P, team, descent, {}, {}, t);
        const FitResult one = runGradientDescent(alone.P, team, descent, {});
        EXPECT_EQ(parameters(many), parameters(one));
        EXPECT_EQ(many.cost, one.cost);
      }
    }
  }
}

// The team chooses only who computes a node of the tree: teams of 1, 2, 3 and 8, with either
// kernels, give the same bits, on data of 22 leaves (an odd level on the way up, a short last
// leaf) with a duplicate column, and ridge.
TEST(ExactSolver, SameBitsForEveryTeamAndKernels) {
  Data d = noisyLinear(21 * 1024 + 100, 7, 6);
  for (FeatureRow& row : d.X) row[5] = row[2];
  const PackedRows P(d.X, d.y);
  const PackedRows portable(d.X, d.y, kernels::Choice::portable);
  for (const double l2 : {0.0, 1e-3}) {
    SCOPED_TRACE(l2);
    FitOptions options;
    options.l2 = l2;
    ThreadTeam alone(1);
    const FitResult first = solveExact(P, alone, options);
    EXPECT_EQ(first.rank, l2 > 0 ? 8U : 7U);
    const Bits expected = bitsOf(first, internal::largestCurvature(P, alone, l2));
    for (const PackedRows* copy : {&P, &portable}) {
      for (const int size : {1, 2, 3, 8}) {
        SCOPED_TRACE(::testing::Message()
                     << "instruction set " << static_cast<int>(copy->instructionSet()) << ", team "
                     << size);
        ThreadTeam team(size);
        EXPECT_TRUE(bitsOf(solveExact(*copy, team, options),
                           internal::largestCurvature(*copy, team, l2)) == expected);
      }
    }
  }
}

/// Rows held as separate copies of runs of whole leaves, visited in order: as a file read in
/// batches holds them.
class ChunkedLeaves final : public internal::LeafSource {
 public:
  ChunkedLeaves(const PackedRows& whole, std::vector<std::unique_ptr<PackedRows>> chunks,
                std::vector<std::size_t> firstLeaves)
      : shape_{whole.rows(), whole.features(), whole.targetCount(), whole.weighted(),
               whole.weightSum()},
        chunks_(std::move(chunks)),
        firstLeaves_(std::move(firstLeaves)) {}
  [[nodiscard]] const internal::LeafShape& shape() const override { return shape_; }
  void forEachChunk(const std::function<void(const PackedRows&, std::size_t)>& visit) override {
    for (std::size_t i = 0; i < chunks_.size(); ++i) visit(*chunks_[i], firstLeaves_[i]);
  }

 private:
  internal::LeafShape shape_;
  std::vector<std::unique_ptr<PackedRows>> chunks_;
  std::vector<std::size_t> firstLeaves_;
};

constexpr std::size_t kLeafRows = 1024;  // leafBlocksFor's rows at a few features

/// The rows [first, last) of X, y and w as a copy of their own, weighted where w is not empty.
std::unique_ptr<PackedRows> rowsOf(const Data& d, const std::vector<double>& w, std::size_t first,
                                   std::size_t last) {
  const std::size_t n = d.X.front().size();
  std::vector<double> x;
  for (std::size_t j = first; j < last; ++j) x.insert(x.end(), d.X[j].begin(), d.X[j].end());
  const std::vector<double> y(d.y.begin() + static_cast<std::ptrdiff_t>(first),
                              d.y.begin() + static_cast<std::ptrdiff_t>(last));
  Packing packing;
  if (!w.empty()) packing.weights = VectorView(w.data() + first, last - first);
  ThreadTeam alone(1);
  return std::make_unique<PackedRows>(MatrixView::rowMajor(x.data(), last - first, n),
                                      MatrixView::rowMajor(y.data(), last - first, 1), nullptr,
                                      packing, alone, 64);
}

/// Cuts at these leaves, ending with the last row.
std::vector<std::unique_ptr<PackedRows>> chunksAt(const Data& d, const std::vector<double>& w,
                                                  const std::vector<std::size_t>& firstLeaves) {
  std::vector<std::unique_ptr<PackedRows>> chunks;
  for (std::size_t i = 0; i < firstLeaves.size(); ++i) {
    const std::size_t last =
        i + 1 < firstLeaves.size() ? firstLeaves[i + 1] * kLeafRows : d.y.size();
    chunks.push_back(rowsOf(d, w, firstLeaves[i] * kLeafRows, last));
  }
  return chunks;
}

// However the rows are cut into runs of whole leaves, the tree's merges have the same operands
// and the refinement's sums the same order: a fit from chunks is the fit from one copy.
TEST(ExactSolver, ChunksOfLeavesGiveTheBitsOfOneCopy) {
  Data d = noisyLinear(21 * kLeafRows + 100, 5, 11);
  for (FeatureRow& row : d.X) row[4] = row[1];  // rank-deficient: the least-norm path too
  std::vector<double> weights(d.y.size());
  Dyadic u(12);
  for (double& w : weights) w = 0.25 + u();
  for (const bool weighted : {false, true}) {
    const std::vector<double> w = weighted ? weights : std::vector<double>{};
    const std::unique_ptr<PackedRows> whole = rowsOf(d, w, 0, d.y.size());
    for (const double l2 : {0.0, 1e-3}) {
      FitOptions options;
      options.l2 = l2;
      ThreadTeam alone(1);
      const Bits expected =
          bitsOf(solveExact(*whole, alone, options), internal::largestCurvature(*whole, alone, l2));
      for (const std::vector<std::size_t>& cuts :
           std::vector<std::vector<std::size_t>>{{0}, {0, 1, 5}, {0, 7, 8, 21}}) {
        for (const int size : {1, 3}) {
          SCOPED_TRACE(::testing::Message() << "weighted " << weighted << ", l2 " << l2 << ", "
                                            << cuts.size() << " chunks, team " << size);
          ChunkedLeaves source(*whole, chunksAt(d, w, cuts), cuts);
          ThreadTeam team(size);
          const FitResult fit = std::move(solveExactForEach(source, team, options).front());
          EXPECT_TRUE(bitsOf(fit, internal::largestCurvature(source, team, l2)) == expected);
        }
      }
    }
  }
}

// Parts of the leaves reduced apart, as processes would, then each given the others' waiting
// nodes: every part's root is the one tree's, in whatever order the nodes come.
TEST(QrTree, PartsJoinedInAnyOrderGiveTheRootOfOneTree) {
  const Data d = noisyLinear(21 * kLeafRows + 100, 3, 13);
  const std::unique_ptr<PackedRows> whole = rowsOf(d, {}, 0, d.y.size());
  const std::size_t q = 3 + 2;
  ThreadTeam team(2);
  const internal::Tree one(*whole, team);
  ASSERT_EQ(one.leaves(), 22U);
  EXPECT_TRUE(one.held().empty());
  const std::vector<double> expected(one.root(), one.root() + q * q);
  // Part 1 holds a single leaf, part 3 none, part 4 the partial last one.
  const std::vector<std::size_t> firstLeaves{0, 3, 4, 4, 21};
  std::vector<std::unique_ptr<internal::Tree>> parts;
  std::vector<std::vector<internal::Tree::Node>> held;
  for (std::size_t i = 0; i < firstLeaves.size(); ++i) {
    parts.push_back(std::make_unique<internal::Tree>(one.leaves(), q));
    const std::size_t last =
        i + 1 < firstLeaves.size() ? firstLeaves[i + 1] * kLeafRows : d.y.size();
    if (last > firstLeaves[i] * kLeafRows) {
      parts.back()->add(*rowsOf(d, {}, firstLeaves[i] * kLeafRows, last), firstLeaves[i], team);
    }
    held.push_back(parts.back()->held());
    EXPECT_EQ(parts.back()->root(), nullptr);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    for (std::size_t k = 0; k < held.size(); ++k) {
      const std::size_t other = i % 2 == 0 ? k : held.size() - 1 - k;  // forwards, or backwards
      if (other != i) parts[i]->join(held[other]);
    }
    ASSERT_NE(parts[i]->root(), nullptr);
    EXPECT_EQ(std::vector<double>(parts[i]->root(), parts[i]->root() + q * q), expected);
  }
}

TEST(QrTree, RefusesWhatIsNotItsOwn) {
  const Data d = noisyLinear(3 * kLeafRows, 3, 14);
  ThreadTeam alone(1);
  internal::Tree tree(3, 5);
  // A chunk that stops inside a leaf which is not the tree's last, and one past the last leaf.
  EXPECT_THROW(tree.add(*rowsOf(d, {}, 0, kLeafRows + 5), 0, alone), std::invalid_argument);
  EXPECT_THROW(tree.add(*rowsOf(d, {}, 0, 2 * kLeafRows), 2, alone), std::invalid_argument);
  tree.add(*rowsOf(d, {}, 0, kLeafRows), 0, alone);
  const std::vector<internal::Tree::Node> held = tree.held();
  ASSERT_EQ(held.size(), 1U);
  EXPECT_EQ(held[0].index, 0U);
  EXPECT_THROW(tree.join(held), std::invalid_argument);  // a node it holds already
}

// The demonstration's samples through the model, raw and scaled by it: both columns scale to
// (0, 0.25, ..., 1), so the least-norm answer splits the slope 8 evenly, and (6, 7) scales to
// (1.25, 1.25), predicted 5 + 4 * 1.25 * 2 = 15.
TEST(ExactSolver, FitsTheDemonstrationThroughTheModel) {
  const std::vector<double> x = {1, 2, 2, 3, 3, 4, 4, 5, 5, 6};
  const std::vector<double> y = {5, 7, 9, 11, 13};
  LinearRegression model;  // least squares
  model.fit(MatrixView::rowMajor(x.data(), 5, 2), VectorView(y.data(), 5));
  constexpr double kTolerance = 1e-14;
  ASSERT_EQ(model.getWeights().size(), 2U);
  EXPECT_NEAR(model.getWeights()[0], 4.0, kTolerance);
  EXPECT_NEAR(model.getWeights()[1], 4.0, kTolerance);
  EXPECT_NEAR(model.getBias(), 5.0, kTolerance);
  const std::vector<double> query = {6, 7};
  EXPECT_NEAR(model.predict(MatrixView::rowMajor(query.data(), 1, 2))[0], 15.0, 1e-13);
  EXPECT_EQ(model.getReport().rank, 2U);
  EXPECT_EQ(model.getReport().iterations, 0);
  EXPECT_NEAR(model.getCost(), 0.0, 1e-28);

  // A penalty that is not a finite number, 0 or more, is refused and changes nothing.
  const std::vector<double> weights = model.getWeights();
  for (const double bad : {-1.0, -0.0 - 1e-300, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    FitOptions options;
    options.l2 = bad;
    EXPECT_THROW(model.setOptions(options), std::invalid_argument);
    EXPECT_EQ(model.getOptions().l2, 0.0);
    EXPECT_EQ(model.getWeights(), weights);
    ThreadTeam team(1);
    const PackedRows P(FeatureMatrix{{0.0}, {1.0}}, TargetVector{1.0, 2.0});
    EXPECT_THROW((void)solveExact(P, team, options), std::invalid_argument);
    EXPECT_THROW((void)internal::largestCurvature(P, team, bad), std::invalid_argument);
  }
}

// L of the demonstration's scaled samples, by hand: (1/m) A^T A = [[3/8, 3/8, 1/2], [3/8,
// 3/8, 1/2], [1/2, 1/2, 1]] (+ l2 on the first two diagonal entries) has the eigenvector
// (1, -1, 0), eigenvalue l2; on (1, 1, 0) / sqrt 2 and (0, 0, 1) it is [[3/4 + l2, sqrt 2 / 2],
// [sqrt 2 / 2, 1]], whose largest eigenvalue is (7/4 + l2 + sqrt((1/4 - l2)^2 + 2)) / 2.
// The rank decision at its threshold, max(m, p) eps |R_00|: two near-collinear designs whose
// last pivot lies just below it and just above it. tests/reference/exact_rank.py builds the
// same doubles and finds, in rational arithmetic, |R_22| / |R_00| = 19.61 eps and 490.3 eps, so
// the ranks 2 and 3, where min(m, p) eps would give 3 and 3, and 1000 max(m, p) eps 2 and 2.
TEST(ExactSolver, RankAtItsThreshold) {
  struct Threshold {
    const char* name;
    double deltaUnits;  // of 2^-53
    std::size_t rank;
  };
  for (const Threshold& c : {Threshold{"just below", 40, 2}, Threshold{"just above", 1000, 3}}) {
    SCOPED_TRACE(c.name);
    Dyadic u(20261221);
    const double delta = c.deltaUnits * 0x1p-53;
    FeatureMatrix X;
    for (std::size_t i = 0; i < 64; ++i) {
      const double x1 = u() / 2;
      X.push_back({x1, i % 2 == 0 ? x1 + delta : x1 - delta});
    }
    const TargetVector y(X.size(), 1.0);
    ThreadTeam team(1);
    EXPECT_EQ(solveExact(PackedRows(X, y), team, FitOptions{}).rank, c.rank);
  }
}

TEST(ExactSolver, LargestCurvatureByHand) {
  const PackedRows P(FeatureMatrix{{0.0, 0.0}, {0.25, 0.25}, {0.5, 0.5}, {0.75, 0.75}, {1.0, 1.0}},
                     TargetVector{5, 7, 9, 11, 13});
  ThreadTeam team(1);
  for (const double l2 : {0.0, 0.5, 4.0}) {
    SCOPED_TRACE(l2);
    const double expected = (1.75 + l2 + std::sqrt((0.25 - l2) * (0.25 - l2) + 2.0)) / 2;
    EXPECT_NEAR(internal::largestCurvature(P, team, l2), expected, 4e-16 * expected);
  }
}

/// The copy of every row against batches of them appended alone, each scaled with the
/// whole's ranges and target scale (as a table read in passes packs them): every block's
/// values, targets and intercept entries are the same bytes.
TEST(PackedBatches, ABatchOfRowsIsItsSliceOfTheWholeCopyByteForByte) {
  constexpr std::size_t kRows = 5000;  // not a whole number of blocks
  constexpr std::size_t n = 3;
  constexpr std::size_t k = 2;
  struct Packing {
    const char* name;
    bool weighted;
    bool intercept;
    double targetSize;  // the second target's size: 2^600 needs a target scale
  };
  const std::vector<Packing> cases = {{"plain", false, true, 1.0},
                                      {"weights, some 0", true, true, 1.0},
                                      {"no intercept", false, false, 1.0},
                                      {"weighted, no intercept", true, false, 1.0},
                                      {"huge targets, weighted", true, true, 0x1p600}};
  for (const Packing& c : cases) {
    Dyadic draw(17);
    std::vector<double> x(kRows * n);
    std::vector<double> y(kRows * k);
    std::vector<double> w(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      for (std::size_t j = 0; j < n; ++j) x[i * n + j] = 20.0 * draw() - 10.0;
      y[i * k] = draw() - 0.5;
      y[i * k + 1] = (draw() - 0.5) * c.targetSize;
      w[i] = !c.weighted ? 1.0 : i % 5 == 2 ? 0.0 : 3.0 * draw();
    }
    PackedRows whole(n, k, c.weighted, c.intercept);
    std::vector<RangeFinder> finders(n);
    double largest = 0.0;
    for (std::size_t i = 0; i < kRows; ++i) {
      whole.appendRow(&x[i * n], &y[i * k], w[i]);
      if (w[i] == 0.0) continue;
      for (std::size_t j = 0; j < n; ++j) finders[j].add(x[i * n + j]);
      for (std::size_t t = 0; t < k; ++t) {
        largest = std::max(largest, std::fabs(std::sqrt(w[i]) * y[i * k + t]));
      }
    }
    FeatureRanges ranges;
    for (const RangeFinder& f : finders) {
      ranges.push_back(c.intercept ? f.range() : originRange(f.range()));
    }
    whole.scaleAppended(ranges);
    const double scale = internal::targetScaleFor(largest);
    ASSERT_EQ(scale, whole.targetScale()) << c.name;
    ASSERT_EQ(scale != 1.0, c.targetSize != 1.0) << c.name;
    // Scaled by one thread or shared among three: each value is scaled alone either way.
    ThreadTeam three(3);
    for (const auto& [batchBlocks, team] : std::vector<std::pair<std::size_t, ThreadTeam*>>{
             {1, nullptr}, {7, nullptr}, {64, nullptr}, {7, &three}, {64, &three}}) {
      SCOPED_TRACE(std::string(c.name) + ", batches of " + std::to_string(batchBlocks) +
                   (team != nullptr ? ", scaled by a team" : ""));
      PackedRows batch(n, k, c.weighted, c.intercept);
      std::size_t firstBlock = 0;
      std::size_t i = 0;
      while (i < kRows) {
        batch.restartAppending();
        while (i < kRows && batch.rows() < batchBlocks * kBlockRows) {
          batch.appendRow(&x[i * n], &y[i * k], w[i]);
          ++i;
        }
        batch.scaleAppended(ranges, scale, team);
        for (std::size_t b = 0; b < batch.blocks(); ++b) {
          const std::size_t at = firstBlock + b;
          ASSERT_EQ(std::memcmp(batch.block(b), whole.block(at), n * kBlockRows * sizeof(double)),
                    0)
              << "block " << at;
          for (std::size_t t = 0; t < k; ++t) {
            ASSERT_EQ(std::memcmp(batch.targets(b, t), whole.targets(at, t),
                                  batch.rowsIn(b, b + 1) * sizeof(double)),
                      0)
                << "block " << at << ", target " << t;
          }
          ASSERT_EQ(batch.intercepts().size() == 0, whole.intercepts().size() == 0);
          if (batch.intercepts().size() > 0) {
            ASSERT_EQ(std::memcmp(batch.intercepts().data() + b * kBlockRows,
                                  whole.intercepts().data() + at * kBlockRows,
                                  batch.rowsIn(b, b + 1) * sizeof(double)),
                      0)
                << "block " << at;
          }
        }
        firstBlock += batch.blocks();
      }
      EXPECT_EQ(firstBlock, whole.blocks());
    }
  }
}

}  // namespace

}  // namespace linreg
