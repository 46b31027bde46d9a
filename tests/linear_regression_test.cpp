#include "model/linear_regression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/tuning.h"
#include "design/rows.h"
#include "preprocessing/feature_scaling.h"

namespace linreg {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// The iteration numbers of the progress lines in `log`, checking each line's shape.
std::vector<int> progressIterations(const std::string& log) {
  std::vector<int> iterations;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const std::string prefix = "Cost at iteration ";
    EXPECT_EQ(line.rfind(prefix, 0), 0U) << line;
    const std::size_t colon = line.find(": ");
    EXPECT_NE(colon, std::string::npos) << line;
    iterations.push_back(std::stoi(line.substr(prefix.size(), colon - prefix.size())));
  }
  return iterations;
}

TEST(LinearRegression, WorkedExampleByHand) {
  // One step at rate 0.5 on rows (1), (2) with targets 0, 4: errors 0 and -4,
  // dW = -8, dB = -4, so w = 0 - 0.5 * -8 / 2 = 2 and b = 1; the updated model
  // predicts 3 and 5, so the cost is (9 + 1) / 4 = 2.5 (4 before the update).
  LinearRegression model(0.5, 1);
  std::ostringstream log;
  model.fit({{1.0}, {2.0}}, {0.0, 4.0}, log);
  EXPECT_EQ(log.str(), "Cost at iteration 0: 2.5\n");
  EXPECT_EQ(model.getWeights(), (std::vector<double>{2.0}));
  EXPECT_EQ(model.getBias(), 1.0);

  std::ostringstream report;
  model.printParameters(report);
  EXPECT_EQ(report.str(), "Weights: 2 \nBias: 1\n");
  EXPECT_EQ(model.predict({3.0}), 7.0);
}

TEST(LinearRegression, TrainsBitForBitLikeTheReference) {
  FeatureMatrix X = {
      {0.1, 2.7, -1.3}, {0.45, 1.9, 0.2}, {0.3, 3.3, 0.05}, {0.95, 2.2, -0.7}, {0.62, 2.95, -0.15}};
  const TargetVector Y = {1.7, 0.3, 2.9, -0.4, 1.15};
  const FeatureRanges ranges = normalizeFeatures(X);
  FeatureRow query = {0.5, 3.0, -0.5};
  scaleRow(query, ranges);

  LinearRegression model(0.1, 300);
  std::ostringstream log;
  model.fit(X, Y, log);

  // From tests/reference/reference.py, which also shows that a fused
  // multiply-add or a reversed sum would change these bits.
  EXPECT_EQ(model.getWeights(), (std::vector<double>{-0x1.adbd9d16e3f34p+0, 0x1.0fe5b201454fcp+1,
                                                     0x1.e572de1a597efp-2}));
  EXPECT_EQ(model.getBias(), 0x1.0a86e59192568p-1);
  EXPECT_EQ(model.computeCost(X, Y), 0x1.f9129cb8848fdp-7);
  EXPECT_EQ(model.predict(query), 0x1.a706b261b69fap+0);
  EXPECT_EQ(log.str(),
            "Cost at iteration 0: 1.0394\n"
            "Cost at iteration 100: 0.0359896\n"
            "Cost at iteration 200: 0.0163806\n");
}

TEST(LinearRegression, CostSquaresExactlyWhereTheCLibraryPowMisrounds) {
  // glibc's pow(r, 2.0) gives 0x1.133585f127aa6p-36 for this r; the exact
  // square, rounded once, is 0x1.133585f127aa7p-36 (what r * r gives, and what
  // optimising compilers emit for that call). Halved for the cost: exact.
  const double r = 0x1.096e4a972b7b5p-18;
  LinearRegression model(0.1, 0);
  std::ostringstream log;
  model.fit({{}}, {r}, log);
  EXPECT_EQ(model.computeCost({{}}, {r}), 0x1.133585f127aa7p-37);
}

TEST(LinearRegression, ProgressLinesEveryHundredIterations) {
  struct Case {
    int iterations;
    std::vector<int> lines;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {-3, {}},
      {0, {}},
      {1, {0}},
      {100, {0}},
      {101, {0, 100}},
      {1000, {0, 100, 200, 300, 400, 500, 600, 700, 800, 900}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE("iterations " + std::to_string(c.iterations));
    LinearRegression model(0.01, c.iterations);
    std::ostringstream log;
    model.fit({{1.0, 2.0}, {3.0, 5.0}}, {1.0, 2.0}, log);
    EXPECT_EQ(progressIterations(log.str()), c.lines);
    if (c.iterations <= 0) {
      EXPECT_EQ(model.getWeights(), (std::vector<double>{0.0, 0.0}));
      EXPECT_EQ(model.getBias(), 0.0);
    }
  }
}

TEST(LinearRegression, MonitorSeesTheCostsThePrintedLinesShow) {
  const FeatureMatrix X = {{0.0, 0.5}, {0.25, 1.0}, {1.0, 0.0}, {0.5, 0.75}};
  const TargetVector Y = {1.0, 2.5, -0.5, 1.25};
  LinearRegression printed(0.3, 250);
  std::ostringstream log;
  printed.fit(X, Y, log);

  LinearRegression monitored(0.3, 250);
  std::vector<double> costs;
  int steps = 0;
  TrainingMonitor monitor;
  monitor.costEvery = 1;
  monitor.onCost = [&](int iteration, double cost) {
    EXPECT_EQ(iteration, static_cast<int>(costs.size()));
    costs.push_back(cost);
  };
  monitor.onIteration = [&](int iteration) { EXPECT_EQ(iteration, steps++); };
  monitored.fit(X, Y, monitor);

  ASSERT_EQ(costs.size(), 250U);
  EXPECT_EQ(steps, 250);
  std::ostringstream fromCosts;
  for (const std::size_t i : {0U, 100U, 200U}) {
    fromCosts << "Cost at iteration " << i << ": " << costs[i] << "\n";
  }
  EXPECT_EQ(log.str(), fromCosts.str());
  // Watching changes nothing: the same parameters, and the last cost is the final model's.
  EXPECT_EQ(monitored.getWeights(), printed.getWeights());
  EXPECT_EQ(monitored.getBias(), printed.getBias());
  EXPECT_EQ(costs.back(), monitored.computeCost(X, Y));

  LinearRegression restored(0.0, 0);
  restored.setParameters(printed.getWeights(), printed.getBias());
  EXPECT_EQ(restored.predict({0.4, 0.6}), printed.predict({0.4, 0.6}));
  EXPECT_EQ(restored.computeCost(X, Y), printed.computeCost(X, Y));
}

TEST(LinearRegression, WithoutFeaturesOnlyTheBiasLearnsTowardsTheMean) {
  // With no weights each step moves the bias by rate * (mean - bias): after k
  // steps from 0 it is mean * (1 - (1 - rate)^k), here 3 * (1 - 0.9^50).
  LinearRegression model(0.1, 50);
  std::ostringstream log;
  model.fit({{}, {}, {}}, {1.0, 2.0, 6.0}, log);
  EXPECT_TRUE(model.getWeights().empty());
  EXPECT_NEAR(model.getBias(), 3.0 * (1.0 - std::pow(0.9, 50)), 1e-12);

  std::ostringstream report;
  model.printParameters(report);
  EXPECT_EQ(report.str().rfind("Weights: \nBias: ", 0), 0U) << report.str();
}

TEST(LinearRegression, RefittingStartsFromScratch) {
  const FeatureMatrix X = {{0.2, 1.5}, {0.7, -0.3}, {1.1, 0.4}};
  const TargetVector Y = {0.9, 2.3, -1.7};
  std::ostringstream log;
  LinearRegression fresh(0.05, 120);
  fresh.fit(X, Y, log);

  // Trained first on other data with another feature count, then on X and Y.
  LinearRegression reused(0.05, 120);
  reused.fit({{5.0}, {-4.0}}, {100.0, 30.0}, log);
  reused.fit(X, Y, log);

  EXPECT_EQ(reused.getWeights(), fresh.getWeights());
  EXPECT_EQ(reused.getBias(), fresh.getBias());
}

TEST(LinearRegression, TargetsBeyondTheRowsAreIgnored) {
  const FeatureMatrix X = {{0.2, 1.5}, {0.7, -0.3}};
  std::ostringstream log;
  LinearRegression exact(0.05, 30);
  exact.fit(X, {0.9, 2.3}, log);
  LinearRegression extra(0.05, 30);
  extra.fit(X, {0.9, 2.3, kNaN, 1e300}, log);

  EXPECT_EQ(extra.getWeights(), exact.getWeights());
  EXPECT_EQ(extra.getBias(), exact.getBias());
  EXPECT_EQ(extra.computeCost(X, {0.9, 2.3, kNaN}), exact.computeCost(X, {0.9, 2.3}));
}

TEST(LinearRegression, PredictUsesTheLeadingWeightsOfAShorterRow) {
  LinearRegression untrained(0.1, 10);
  EXPECT_EQ(untrained.predict({}), 0.0);
  std::ostringstream report;
  untrained.printParameters(report);
  EXPECT_EQ(report.str(), "Weights: \nBias: 0\n");

  // The worked example's step with each row's feature repeated: errors 0 and
  // -4, dW = (-8, -8), dB = -4, so w = (2, 2) and b = 1 (by hand). A full row
  // uses both weights; a shorter one only the leading weight.
  LinearRegression model(0.5, 1);
  std::ostringstream log;
  model.fit({{1.0, 1.0}, {2.0, 2.0}}, {0.0, 4.0}, log);
  ASSERT_EQ(model.getWeights(), (std::vector<double>{2.0, 2.0}));
  EXPECT_EQ(model.predict({3.0, 1.0}), 9.0);
  EXPECT_EQ(model.predict({3.0}), 7.0);
  EXPECT_EQ(model.predict({}), 1.0);
}

TEST(LinearRegression, TrainingRowCountLeavesRoomForTwiceTheRows) {
  EXPECT_EQ(internal::trainingRowCount(5, "fit"), 5);
  EXPECT_EQ(internal::trainingRowCount((std::size_t{1} << 30) - 1, "fit"), (1 << 30) - 1);
  EXPECT_THROW((void)internal::trainingRowCount(std::size_t{1} << 30, "fit"),
               std::invalid_argument);
  EXPECT_THROW(
      (void)internal::trainingRowCount(std::numeric_limits<std::size_t>::max(), "computeCost"),
      std::invalid_argument);
}

/// m rows of n values in [-4, 4) and targets, from a fixed seed; a constant column where
/// there is room, which scaling treats apart.
struct RawData {
  std::size_t m;
  std::size_t n;
  std::vector<double> rowMajor;
  std::vector<double> y;
};

RawData rawData(std::size_t m, std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto draw = [&] { return static_cast<double>(rng() >> 11) * 0x1p-50 - 4.0; };
  RawData d{m, n, std::vector<double>(m * n), std::vector<double>(m)};
  for (double& v : d.rowMajor) v = draw();
  for (double& v : d.y) v = draw();
  if (n >= 2) {
    for (std::size_t i = 0; i < m; ++i) d.rowMajor[i * n + 1] = 0.5;
  }
  return d;
}

TEST(LinearRegression, ATeamFindsTheRangesOfOnePass) {
  // The team's members find the ranges of their shares of the rows, which are then joined:
  // ties of +0 and -0, and a column's first numbers after a long run of NaNs, each straddle
  // the shares, where only the earliest row's value may win. The expected ranges are
  // findRanges', one pass over the rows.
  const std::size_t m = 25000;
  const std::size_t n = 4;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::mt19937_64 rng(7);
  std::vector<double> values(m * n);
  for (std::size_t i = 0; i < m; ++i) {
    values[i * n + 0] = i < m / 2 ? 0.0 : -0.0;  // +0 first: both ends +0
    values[i * n + 1] = i < m / 2 ? -0.0 : 0.0;  // -0 first: both ends -0
    values[i * n + 2] = i < 3 * m / 4 ? nan : static_cast<double>(i % 3);
    values[i * n + 3] = static_cast<double>(rng() % 5) - 2.0;  // ends tied in every share
  }
  const MatrixView X = MatrixView::rowMajor(values.data(), m, n);
  const std::vector<double> y(m, 1.0);
  const FeatureRanges expected = findRanges(X);
  for (const int threads : {1, 2, 3, 4}) {
    SCOPED_TRACE("threads = " + std::to_string(threads));
    const Design design(X, VectorView(y.data(), m), threads);
    EXPECT_GT(design.threads(), threads > 1 ? 1 : 0);
    ASSERT_EQ(design.ranges().size(), n);
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_EQ(std::memcmp(&design.ranges()[k], &expected[k], sizeof expected[k]), 0) << k;
    }
  }
}

TEST(LinearRegression, ATeamFindsTheTargetScaleOfOnePass) {
  // Targets near 2^600, whose squares no double holds, the largest in the last share of rows:
  // |-1.5 * 2^640| is divided down to within 2^480, by 2^(640 - 480 + 1).
  const std::size_t m = 25000;
  const std::size_t n = 4;
  RawData d = rawData(m, n, 20270105);
  for (double& v : d.y) v = v * 0x1p600;
  d.y[m - 3] = -0x1.8p640;
  const MatrixView X = MatrixView::rowMajor(d.rowMajor.data(), m, n);
  FitOptions o;
  o.solver = Solver::Exact;
  LinearRegression alone;
  alone.setOptions(o);
  alone.fit(Design(X, VectorView(d.y.data(), m), 1));
  EXPECT_EQ(alone.getReport().targetScale, 0x1p161);
  for (const int threads : {2, 3, 4}) {
    SCOPED_TRACE("threads = " + std::to_string(threads));
    LinearRegression model;
    o.threads = threads;
    model.setOptions(o);
    const Design design(X, VectorView(d.y.data(), m), threads);
    EXPECT_GT(design.threads(), 1);
    model.fit(design);
    EXPECT_EQ(model.getReport().targetScale, 0x1p161);
    EXPECT_EQ(model.getWeights(), alone.getWeights());
    EXPECT_EQ(model.getBias(), alone.getBias());
  }
}

TEST(LinearRegression, RawDataInEveryLayoutGivesTheBitsOfRowsScaledFirst) {
  // 25000 x 4 gets a team of four, 40 x 3 the one-thread path, 9 x 2 the registers'.
  for (const auto& [m, n] : {std::pair<std::size_t, std::size_t>{25000, 4}, {40, 3}, {9, 2}}) {
    const RawData d = rawData(m, n, 20261221 + m);
    // The reference: the rows copied and scaled in place, then fitted as they are.
    FeatureMatrix X(m, FeatureRow(n));
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t k = 0; k < n; ++k) X[i][k] = d.rowMajor[i * n + k];
    }
    const FeatureRanges ranges = normalizeFeatures(X);
    LinearRegression expected(0.2, 12);
    expected.setThreadCount(4);
    expected.fit(X, d.y, TrainingMonitor{});
    std::vector<double> predictions(m);
    for (std::size_t i = 0; i < m; ++i) predictions[i] = expected.predict(X[i]);

    // The same values laid out in Fortran order, and strided inside a wider C-ordered array.
    std::vector<double> columnMajor(m * n);
    std::vector<double> padded(m * (2 * n + 3), -1.0);
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t k = 0; k < n; ++k) {
        columnMajor[k * m + i] = d.rowMajor[i * n + k];
        padded[i * (2 * n + 3) + 1 + 2 * k] = d.rowMajor[i * n + k];
      }
    }
    const std::vector<std::pair<const char*, MatrixView>> views = {
        {"C order", MatrixView::rowMajor(d.rowMajor.data(), m, n)},
        {"Fortran order", MatrixView::columnMajor(columnMajor.data(), m, n)},
        {"strided", MatrixView(padded.data() + 1, m, n, static_cast<std::ptrdiff_t>(2 * n + 3), 2)},
    };
    const std::vector<double> before = padded;
    for (const auto& [name, view] : views) {
      for (const bool streamed : {false, true}) {
        SCOPED_TRACE(std::string(name) + (streamed ? ", streamed" : "") +
                     ", m = " + std::to_string(m));
        LinearRegression model(0.2, 12);
        model.setThreadCount(4);
        if (streamed) {
          DesignBuilder rows(n);
          std::vector<double> row(n);
          for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t k = 0; k < n; ++k) row[k] = view(i, k);
            rows.addRow(row.data(), d.y[i]);
          }
          model.fit(rows.finish(4), TrainingMonitor{});
        } else {
          model.fit(view, VectorView(d.y.data(), m), TrainingMonitor{});
        }
        EXPECT_EQ(model.getWeights(), expected.getWeights());
        EXPECT_EQ(model.getBias(), expected.getBias());
        EXPECT_EQ(model.getCost(), expected.computeCost(X, d.y));
        ASSERT_EQ(model.getScaling().size(), n);
        for (std::size_t k = 0; k < n; ++k) {
          EXPECT_EQ(std::memcmp(&model.getScaling()[k], &ranges[k], sizeof ranges[k]), 0);
        }
        EXPECT_EQ(model.predict(view), predictions);
        EXPECT_EQ(model.computeCost(view, VectorView(d.y.data(), m)), model.getCost());
        // A model fitted on raw data takes a raw row whichever way it is given.
        FeatureRow last(n);
        for (std::size_t k = 0; k < n; ++k) last[k] = view(m - 1, k);
        EXPECT_EQ(model.predict(last), predictions.back());
        EXPECT_THROW((void)model.predict(FeatureRow(n + 1, 0.0)), std::invalid_argument);
      }
    }
    EXPECT_EQ(std::memcmp(padded.data(), before.data(), padded.size() * sizeof(double)), 0);
  }
}

TEST(LinearRegression, PredictionOfManyRowsInEveryLayoutGivesTheBitsOfEachRowAlone) {
  // Rows enough for three of the pieces one thread predicts at a time (a quarter of its core's
  // cache of sums), and not a whole number of vectors; features in groups of four for the
  // columns' kernel and left over from them. The expected values: predict of each row alone,
  // the scalar loop.
  const std::size_t m = 2 * (tuning::chunkBytesAlone() / sizeof(double)) + 13;
  for (const std::size_t n : {std::size_t{1}, std::size_t{5}, std::size_t{8}, std::size_t{11}}) {
    const RawData d = rawData(m, n, 20270104 + n);
    LinearRegression model(0.2, 3);
    model.fit(MatrixView::rowMajor(d.rowMajor.data(), m, n), VectorView(d.y.data(), m),
              TrainingMonitor{});
    std::vector<double> expected(m);
    FeatureRow row(n);
    for (std::size_t i = 0; i < m; ++i) {
      std::copy_n(d.rowMajor.begin() + static_cast<std::ptrdiff_t>(i * n), n, row.begin());
      expected[i] = model.predict(row);
    }
    std::vector<double> columnMajor(m * n);
    const std::size_t wide = 2 * n + 3;
    std::vector<double> padded(m * wide, -1.0);
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t k = 0; k < n; ++k) {
        columnMajor[k * m + i] = d.rowMajor[i * n + k];
        padded[i * wide + 1 + 2 * k] = d.rowMajor[i * n + k];
      }
    }
    const std::vector<std::pair<const char*, MatrixView>> views = {
        {"C order", MatrixView::rowMajor(d.rowMajor.data(), m, n)},
        {"Fortran order", MatrixView::columnMajor(columnMajor.data(), m, n)},
        {"strided", MatrixView(padded.data() + 1, m, n, static_cast<std::ptrdiff_t>(wide), 2)},
    };
    for (const auto& [name, view] : views) {
      for (const int threads : {1, 4}) {
        SCOPED_TRACE(std::string(name) + ", n = " + std::to_string(n) +
                     ", threads = " + std::to_string(threads));
        model.setThreadCount(threads);
        EXPECT_EQ(model.predict(view), expected);
      }
    }
  }
}

/// Fits by each solver, the descent's rate automatic for one: the options the tests below
/// compare designs with.
std::vector<FitOptions> solverOptions() {
  FitOptions exact;
  FitOptions descent;
  descent.solver = Solver::GradientDescent;
  descent.learningRate = 0.2;
  descent.iterations = 12;
  FitOptions automatic = descent;
  automatic.autoLearningRate = true;
  return {exact, descent, automatic};
}

std::string solverName(const FitOptions& o) {
  return o.solver == Solver::Exact ? "exact" : o.autoLearningRate ? "gd, auto" : "gd";
}

// A weight of 1 changes no bit and a weight of 0 leaves its row out, of the ranges too: the
// fit is the bits of an unweighted design of the rows kept, for each solver, with a team of
// four (25000 x 4), one thread (40 x 3) and the smallest data (9 x 2).
TEST(Designs, WeightsOfOneOrZeroGiveTheBitsOfTheRowsTheyKeep) {
  for (const auto& [m, n] : {std::pair<std::size_t, std::size_t>{25000, 4}, {40, 3}, {9, 2}}) {
    const RawData d = rawData(m, n, 20261222 + m);
    std::vector<double> weights(m, 1.0);
    std::vector<double> keptX;
    std::vector<double> keptY;
    for (std::size_t i = 0; i < m; ++i) {
      // Row 0 holds each column's first value, which the ranges then leave out too.
      if (i % 7 == 0) {
        weights[i] = 0.0;
        continue;
      }
      keptX.insert(keptX.end(), d.rowMajor.begin() + static_cast<std::ptrdiff_t>(i * n),
                   d.rowMajor.begin() + static_cast<std::ptrdiff_t>((i + 1) * n));
      keptY.push_back(d.y[i]);
    }
    const std::size_t kept = keptY.size();
    DesignOptions options;
    options.threads = 4;
    options.weights = VectorView(weights.data(), m);
    const Design weighted(MatrixView::rowMajor(d.rowMajor.data(), m, n),
                          MatrixView::rowMajor(d.y.data(), m, 1), options);
    const Design plain(MatrixView::rowMajor(keptX.data(), kept, n), VectorView(keptY.data(), kept),
                       4);
    ASSERT_EQ(weighted.rows(), kept);
    EXPECT_EQ(weighted.weightSum(), static_cast<double>(kept));
    for (const FitOptions& o : solverOptions()) {
      SCOPED_TRACE(solverName(o) + ", m = " + std::to_string(m));
      LinearRegression a;
      a.setOptions(o);
      LinearRegression b = a;
      a.fit(weighted);
      b.fit(plain);
      EXPECT_EQ(a.getWeights(), b.getWeights());
      EXPECT_EQ(a.getBias(), b.getBias());
      EXPECT_EQ(a.getCost(), b.getCost());
      EXPECT_EQ(a.getReport().learningRate, b.getReport().learningRate);
    }
  }
}

TEST(Designs, TheRangesPassFindsAValueNotFiniteInTheRowsThatCount) {
  // A NaN or an infinity in the last row, in one thread's pass and a team's shares, in C order
  // and Fortran order; and in a row of weight 0, which does not count.
  const double inf = std::numeric_limits<double>::infinity();
  for (const std::size_t m : {40U, 25000U}) {
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), inf, -inf}) {
      RawData d = rawData(m, 4, 20270104 + m);
      const MatrixView y = MatrixView::rowMajor(d.y.data(), m, 1);
      DesignOptions options;
      options.threads = 4;
      std::vector<double> columns(m * 4);
      const auto fortran = [&] {
        for (std::size_t i = 0; i < m; ++i) {
          for (std::size_t k = 0; k < 4; ++k) columns[k * m + i] = d.rowMajor[i * 4 + k];
        }
        return MatrixView::columnMajor(columns.data(), m, 4);
      };
      SCOPED_TRACE("m = " + std::to_string(m) + ", " + std::to_string(bad));
      EXPECT_TRUE(Design(MatrixView::rowMajor(d.rowMajor.data(), m, 4), y, options).valuesFinite());
      d.rowMajor[(m - 1) * 4 + 2] = bad;
      EXPECT_FALSE(
          Design(MatrixView::rowMajor(d.rowMajor.data(), m, 4), y, options).valuesFinite());
      EXPECT_FALSE(Design(fortran(), y, options).valuesFinite());
      std::vector<double> weights(m, 1.0);
      options.weights = VectorView(weights.data(), m);
      EXPECT_FALSE(
          Design(MatrixView::rowMajor(d.rowMajor.data(), m, 4), y, options).valuesFinite());
      weights[m - 1] = 0.0;
      EXPECT_TRUE(Design(MatrixView::rowMajor(d.rowMajor.data(), m, 4), y, options).valuesFinite());
    }
  }
}

// Weights (squares and others, zeros among them), no intercept and two targets at once: the
// rows streamed into a builder make the design that a view of them makes, to the bit, and
// each target's model is the one a design of that target alone gives. Without an intercept
// each feature's range is [0, 2^e] and the bias stays +0.
TEST(Designs, WeightsNoInterceptAndSeveralTargetsStreamAsTheyView) {
  const std::size_t m = 3000;
  const std::size_t n = 5;
  const RawData d = rawData(m, n, 20261223);
  std::vector<double> Y(2 * m);
  std::vector<double> weights(m);
  for (std::size_t i = 0; i < m; ++i) {
    Y[2 * i] = d.y[i];
    Y[2 * i + 1] = 3.0 * d.rowMajor[i * n] - d.y[i] / 8;
    weights[i] = static_cast<double>(i % 5) * 0.75;
  }
  for (const bool intercept : {true, false}) {
    DesignOptions options;
    options.intercept = intercept;
    options.weights = VectorView(weights.data(), m);
    const MatrixView X = MatrixView::rowMajor(d.rowMajor.data(), m, n);
    const Design viewed(X, MatrixView::rowMajor(Y.data(), m, 2), options);
    DesignBuilder builder(n, 2, true, intercept);
    for (std::size_t i = 0; i < m; ++i) builder.addRow(X.row(i), &Y[2 * i], weights[i], "test");
    const Design streamed = builder.finish();
    ASSERT_EQ(viewed.rows(), m / 5 * 4);
    ASSERT_EQ(streamed.rows(), viewed.rows());
    EXPECT_EQ(streamed.weightSum(), viewed.weightSum());
    EXPECT_EQ(streamed.logWeightSum(), viewed.logWeightSum());
    for (std::size_t k = 0; k < n; ++k) {
      const ColumnRange r = viewed.ranges()[k];
      EXPECT_EQ(std::memcmp(&r, &streamed.ranges()[k], sizeof r), 0);
      if (!intercept) {
        EXPECT_EQ(r.minimum, 0.0);
        // The values lie in [-4, 4), but for column 1's constant 0.5.
        EXPECT_EQ(r.maximum, k == 1 ? 0.5 : 4.0);
      }
    }
    for (const FitOptions& o : solverOptions()) {
      SCOPED_TRACE(solverName(o) + (intercept ? "" : ", no intercept"));
      LinearRegression model;
      model.setOptions(o);
      const std::vector<LinearRegression> fromView = model.fitEachTarget(viewed);
      const std::vector<LinearRegression> fromStream = model.fitEachTarget(streamed);
      ASSERT_EQ(fromView.size(), 2U);
      for (std::size_t t = 0; t < 2; ++t) {
        std::vector<double> y(m);
        for (std::size_t i = 0; i < m; ++i) y[i] = Y[2 * i + t];
        const Design alone(X, MatrixView::rowMajor(y.data(), m, 1), options);
        LinearRegression single = model;
        single.fit(alone);
        for (const LinearRegression* fit : {&fromView[t], &fromStream[t]}) {
          EXPECT_EQ(fit->getWeights(), single.getWeights());
          EXPECT_EQ(fit->getBias(), single.getBias());
          EXPECT_EQ(fit->getCost(), single.getCost());
        }
        if (!intercept) {
          EXPECT_EQ(single.getBias(), 0.0);
          EXPECT_FALSE(std::signbit(single.getBias()));
        }
      }
    }
  }
}

// Weights that are not finite numbers, 0 or more, weights of another length and weights all
// 0 are refused, naming the row.
TEST(Designs, BadWeightsAreRefused) {
  const RawData d = rawData(6, 2, 5);
  const MatrixView X = MatrixView::rowMajor(d.rowMajor.data(), 6, 2);
  const MatrixView y = MatrixView::rowMajor(d.y.data(), 6, 1);
  struct Bad {
    std::vector<double> weights;
    const char* message;
  };
  for (const Bad& bad :
       {Bad{{1, 1, -1, 1, 1, 1}, "the weight of row 2 is -1"},
        Bad{{1, kNaN, 1, 1, 1, 1}, "the weight of row 1 is nan"},
        Bad{{1, 1, 1, 1, 1, INFINITY}, "the weight of row 5 is inf"},
        Bad{{1, 1, 1}, "3 weights for 6 rows"}, Bad{{0, 0, 0, 0, 0, 0}, "every weight is 0"}}) {
    SCOPED_TRACE(bad.message);
    DesignOptions options;
    options.weights = VectorView(bad.weights.data(), bad.weights.size());
    try {
      const Design design(X, y, options, "fit");
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(bad.message), std::string::npos) << e.what();
    }
  }
  DesignBuilder builder(2, 1, true, true);
  EXPECT_THROW(builder.addRow(X.row(0), d.y.data(), -0.5, "train"), std::invalid_argument);
  builder.addRow(X.row(0), d.y.data(), 0.0, "train");
  EXPECT_THROW((void)builder.finish(1, "train"), std::invalid_argument);
}

// A model with trained, non-zero parameters, so that "unchanged" means something.
class ModelErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ostringstream log;
    model.fit({{1.0, 2.0}, {3.0, 1.0}}, {4.0, 1.0}, log);
    weights = model.getWeights();
    bias = model.getBias();
  }

  LinearRegression model{0.1, 20};
  std::vector<double> weights;
  double bias = 0.0;
};

TEST_F(ModelErrors, BadInputThrowsClearlyAndLeavesTheModelAsItWas) {
  struct Case {
    const char* name;
    std::function<void(LinearRegression&, std::ostream&)> call;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"fit without rows", [](auto& m, auto& out) { m.fit({}, {1.0}, out); },
       "fit: the matrix has no rows"},
      {"fit with a shorter row",
       [](auto& m, auto& out) {
         m.fit({{1.0, 2.0}, {3.0, 4.0}, {5.0}}, {1.0, 2.0, 3.0}, out);
       },
       "fit: row 2 has 1 values"},
      {"fit with a longer row",
       [](auto& m, auto& out) {
         m.fit({{1.0}, {3.0, 4.0}}, {1.0, 2.0}, out);
       },
       "fit: row 1 has 2 values"},
      {"fit with too few targets",
       [](auto& m, auto& out) {
         m.fit({{1.0, 2.0}, {3.0, 4.0}}, {1.0}, out);
       },
       "fit: 1 targets for 2 rows"},
      {"cost without rows", [](auto& m, auto&) { (void)m.computeCost({}, {}); },
       "computeCost: the matrix has no rows"},
      {"cost with a row longer than the weights",
       [](auto& m, auto&) {
         (void)m.computeCost({{1.0, 2.0}, {1.0, 2.0, 3.0}}, {1.0, 2.0});
       },
       "computeCost: row 1 has 3 values"},
      {"cost with too few targets",
       [](auto& m, auto&) {
         (void)m.computeCost({{1.0, 2.0}, {1.0, 2.0}}, {1.0});
       },
       "computeCost: 1 targets for 2 rows"},
      {"fit a view whose targets are fewer",
       [](auto& m, auto&) {
         const double values[] = {1.0, 2.0, 3.0, 4.0};
         m.fit(MatrixView::rowMajor(values, 2, 2), VectorView(values, 1));
       },
       "fit: 1 targets for 2 rows"},
      {"fit a view without rows",
       [](auto& m, auto&) { m.fit(MatrixView(nullptr, 0, 2, 2, 1), VectorView(nullptr, 0)); },
       "fit: the matrix has no rows"},
      {"predict a view of another width",
       [](auto& m, auto&) {
         const double values[] = {1.0, 2.0, 3.0};
         (void)m.predict(MatrixView::rowMajor(values, 1, 3));
       },
       "predict: the rows have 3 values, but the model has 2 weights"},
      {"a monitor that throws",
       [](auto& m, auto&) {
         TrainingMonitor monitor;
         monitor.onIteration = [](int iteration) {
           if (iteration == 3) throw std::invalid_argument("monitor: stop here");
         };
         m.fit({{5.0, 1.0}, {2.0, 7.0}}, {3.0, 9.0}, monitor);
       },
       "monitor: stop here"},
      {"predict with a row longer than the weights",
       [](auto& m, auto&) {
         (void)m.predict({1.0, 2.0, 3.0});
       },
       "predict: the row has 3 values, but the model has 2 weights"},
      // No fit returns parameters that are not finite.
      {"fit data that is not finite",
       [](auto& m, auto&) {
         const double values[] = {1.0, kNaN, 3.0, 4.0};
         m.fit(MatrixView::rowMajor(values, 2, 2), VectorView(values, 2));
       },
       "fit: the data holds a value that is not finite"},
      {"fit exactly a target that is not finite",
       [](auto& m, auto&) {
         const double values[] = {1.0, 2.0, 3.0, 4.0};
         const double targets[] = {1.0, kNaN};
         FitOptions o = m.getOptions();
         o.solver = Solver::Exact;
         m.setOptions(o);
         m.fit(MatrixView::rowMajor(values, 2, 2), VectorView(targets, 2));
       },
       "fit: the data holds a value that is not finite"},
      {"fit at a rate that diverges",
       [](auto& m, auto&) {
         const double values[] = {1.0, 2.0, 3.0, 4.0, 0.0, 1.0};
         FitOptions o = m.getOptions();
         o.solver = Solver::GradientDescent;
         o.learningRate = 1e308;  // times the first weight's sum, -7/3, overflows
         m.setOptions(o);
         m.fit(MatrixView::rowMajor(values, 3, 2), VectorView(values, 3));
       },
       "fit: training diverged at iteration 0 (weight 0 became inf)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    try {
      c.call(model, out);
      ADD_FAILURE() << "no exception";
    } catch (const TrainingDiverged& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0U) << e.what();
      EXPECT_EQ(e.iteration(), 0);
      EXPECT_EQ(e.part(), TrainingDiverged::Part::weight);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0U) << e.what();
    }
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(model.getWeights(), weights);
    EXPECT_EQ(model.getBias(), bias);
    EXPECT_TRUE(model.getScaling().empty());
  }
}

}  // namespace

}  // namespace linreg
