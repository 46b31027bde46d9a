#include "solvers/gradient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/tuning.h"
#include "design/packed_rows.h"
#include "design/sharing.h"
#include "model/linear_regression.h"
#include "parallel/thread_team.h"
#include "solvers/curvature.h"
#include "solvers/exact_solver.h"
#include "solvers/gradient_descent.h"

namespace linreg {

namespace {

// Same bits, with any NaN equal to any NaN (the order of a commutative operation's operands
// may pick another payload, which no caller can observe through the arithmetic).
bool sameBits(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  std::uint64_t x;
  std::uint64_t y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

/// Mostly ordinary values of mixed magnitude, and now and then a special one.
class Values {
 public:
  explicit Values(std::uint64_t seed, bool special = true) : rng_(seed), special_(special) {}
  double operator()() {
    constexpr double kSpecial[] = {0.0, -0.0, std::numeric_limits<double>::infinity(),
                                   std::numeric_limits<double>::quiet_NaN(), 1e-310};
    if (special_ && rng_() % 64 == 0) return kSpecial[rng_() % 5];
    const double unit = static_cast<double>(rng_() >> 11) * 0x1p-53;
    return (unit * 2.0 - 1.0) * std::ldexp(1.0, static_cast<int>(rng_() % 20) - 10);
  }

 private:
  std::mt19937_64 rng_;
  bool special_;
};

std::string nameOf(kernels::InstructionSet isa) {
  switch (isa) {
    case kernels::InstructionSet::portable:
      return "portable";
    case kernels::InstructionSet::avx:
      return "AVX";
  }
  return "?";
}

/// Each instruction set's kernels, as far as the processor has them (each kind falls back on
/// the next narrower one).
constexpr kernels::Choice kEveryKernels[] = {kernels::Choice::portable, kernels::Choice::avx,
                                             kernels::Choice::fastest};

struct Data {
  FeatureMatrix X;
  TargetVector Y;
};

Data makeData(std::size_t m, std::size_t n, Values& value) {
  Data d{FeatureMatrix(m, FeatureRow(n)), TargetVector(m)};
  for (FeatureRow& row : d.X) {
    for (double& v : row) v = value();
  }
  for (double& y : d.Y) y = value();
  return d;
}

TEST(PackedKernels, MatchTheRowByRowSumsBitForBit) {
  // Row counts around the block size and its multiples, feature counts around the tile
  // sizes; the sums are split into shares at every point, as a team would split them. Every
  // instruction set the processor has (portable, AVX).
  const std::vector<std::size_t> rowCounts = {1, 2, 5, 7, 8, 9, 15, 16, 17, 63, 100, 1001, 5000};
  const std::vector<std::size_t> featureCounts = {0, 1, 2, 3, 7, 8, 9, 14, 15, 16, 17, 33};
  Values value(20261220);
  for (const kernels::Choice kernels : kEveryKernels) {
    for (const std::size_t m : rowCounts) {
      for (const std::size_t n : featureCounts) {
        const Data d = makeData(m, n, value);
        std::vector<double> weights(n);
        for (double& w : weights) w = value();
        const double bias = value();

        std::vector<double> plain(n, -99.0);
        double plainBias = -99.0;
        computeGradientByRow(d.X, d.Y, weights, bias, plain, plainBias);

        const PackedRows P(d.X, d.Y, kernels);
        SCOPED_TRACE(nameOf(P.instructionSet()) + ", m = " + std::to_string(m) +
                     ", n = " + std::to_string(n));
        std::vector<double> e(P.blocks() * kBlockRows);
        computeResiduals(P, weights.data(), bias, 0, P.blocks() / 2, e.data());
        computeResiduals(P, weights.data(), bias, P.blocks() / 2, P.blocks(),
                         e.data() + P.blocks() / 2 * kBlockRows);
        // A share with no features sums the bias alone.
        double biasAlone = 0.0;
        addFeatureTerms(P, e.data(), n, n, 0, P.blocks(), nullptr, &biasAlone);
        EXPECT_TRUE(sameBits(biasAlone, plainBias));
        // The squares of the residuals, beside the bias wherever it rides: addSquaresInOrder's.
        const double plainSquares = addSquaresInOrder(e.data(), m, 0.0);
        for (std::size_t split = 0; split <= n; ++split) {
          std::vector<double> fast(n, 0.0);
          double fastBias = 0.0;
          double squares = 0.0;
          addFeatureTerms(P, e.data(), 0, split, 0, P.blocks(), fast.data(), nullptr, &squares);
          ASSERT_EQ(squares, 0.0) << "split " << split;  // not without the bias
          addFeatureTerms(P, e.data(), split, n, 0, P.blocks(), fast.data() + split, &fastBias,
                          &squares);
          ASSERT_TRUE(sameBits(fastBias, plainBias)) << "split " << split;
          ASSERT_TRUE(sameBits(squares, plainSquares)) << "split " << split;
          for (std::size_t k = 0; k < n; ++k) {
            ASSERT_TRUE(sameBits(fast[k], plain[k]))
                << "split " << split << ", k = " << k << ": " << fast[k] << " vs " << plain[k];
          }
        }
        // The sums taken a few blocks at a time, as chunks of rows are, each chunk's
        // residuals in a buffer of its own size.
        std::vector<double> chunked(n, 0.0);
        double chunkedBias = 0.0;
        for (std::size_t b = 0; b < P.blocks(); b += 3) {
          const std::size_t end = std::min(P.blocks(), b + 3);
          std::vector<double> chunkE((end - b) * kBlockRows);
          computeResiduals(P, weights.data(), bias, b, end, chunkE.data());
          addFeatureTerms(P, chunkE.data(), 0, n, b, end, chunked.data(), &chunkedBias);
        }
        EXPECT_TRUE(sameBits(chunkedBias, plainBias));
        for (std::size_t k = 0; k < n; ++k) EXPECT_TRUE(sameBits(chunked[k], plain[k])) << k;

        // Residuals and terms in one pass, for a few features: whole, and a few blocks at a
        // time.
        if (n < 1 || n > kFusedFeatures) continue;
        for (const std::size_t step : {P.blocks(), std::size_t{3}}) {
          std::vector<double> fusedE(e.size(), -99.0);
          std::vector<double> fused(n, 0.0);
          double fusedBias = 0.0;
          for (std::size_t b = 0; b < P.blocks(); b += step) {
            computeResidualsAndTerms(P, weights.data(), bias, b, std::min(P.blocks(), b + step),
                                     fusedE.data() + b * kBlockRows, fused.data(), &fusedBias);
          }
          for (std::size_t j = 0; j < m; ++j) ASSERT_TRUE(sameBits(fusedE[j], e[j])) << j;
          EXPECT_TRUE(sameBits(fusedBias, plainBias)) << "step " << step;
          for (std::size_t k = 0; k < n; ++k) {
            EXPECT_TRUE(sameBits(fused[k], plain[k])) << "step " << step << ", k = " << k;
          }
        }
      }
    }
  }
}

TEST(PredictKernels, EveryLayoutGivesTheBitsOfEachRowScaledAndSummedInOrder) {
  // Each row's prediction against the scalar formula (scaleValue, then predictRow's order):
  // rows around the lanes and the column blocks, features around the transposes' groups, C
  // order (transposed), Fortran order (read a column at a time), strided and reversed rows
  // (gathered); ranges of every case (ordinary, constant, overflowing, none) and special
  // values, for every instruction set.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<ColumnRange> kinds = {
      {-3.0, 5.5}, {2.0, 2.0}, {-1e308, 1.7e308}, {nan, nan}, {0.0, 0.75}};
  Values value(31);
  for (const kernels::Choice choice : kEveryKernels) {
    for (const std::size_t m : {1U, 3U, 4U, 5U, 17U, 8197U}) {
      for (const std::size_t n : {0U, 1U, 2U, 3U, 4U, 5U, 8U, 9U, 16U, 17U}) {
        std::vector<double> c(m * n);
        for (double& v : c) v = value();
        std::vector<double> f(m * n);
        for (std::size_t i = 0; i < m; ++i) {
          for (std::size_t k = 0; k < n; ++k) f[k * m + i] = c[i * n + k];
        }
        FeatureRanges ranges(n);
        std::vector<double> weights(n);
        std::vector<double> factors(n);
        std::vector<double> shifts(n);
        std::vector<double> spans(n);
        for (std::size_t k = 0; k < n; ++k) {
          ranges[k] = kinds[k % kinds.size()];
          weights[k] = value();
          const ColumnScale scale(ranges[k]);
          factors[k] = scale.factor();
          shifts[k] = scale.shift();
          spans[k] = scale.span();
        }
        const double bias = value();
        std::vector<double> expected(m);
        for (std::size_t i = 0; i < m; ++i) {
          FeatureRow row(n);
          for (std::size_t k = 0; k < n; ++k) row[k] = scaleValue(c[i * n + k], ranges[k]);
          expected[i] = predictRow(row, weights, bias);
        }
        const auto sn = static_cast<std::ptrdiff_t>(n);
        const auto sm = static_cast<std::ptrdiff_t>(m);
        struct Layout {
          const char* name;
          const double* x;
          std::ptrdiff_t rowStride;
          std::ptrdiff_t columnStride;
          bool reversed;
        };
        // The last row's values, where the reversed layouts start (none in an empty matrix).
        const double* const cLast = c.empty() ? c.data() : c.data() + (sm - 1) * sn;
        const double* const fLast = f.empty() ? f.data() : f.data() + (sm - 1);
        const std::vector<Layout> layouts = {{"C order", c.data(), sn, 1, false},
                                             {"Fortran order", f.data(), 1, sm, false},
                                             {"reversed rows", cLast, -sn, 1, true},
                                             {"strided", fLast, -1, sm, true}};
        const kernels::Table& table = kernels::tableFor(choice);
        for (const Layout& l : layouts) {
          SCOPED_TRACE(std::string(l.name) + ", m = " + std::to_string(m) +
                       ", n = " + std::to_string(n) + ", " + nameOf(table.set));
          std::vector<double> out(m, -1.0);
          table.predict({l.x, m, n, l.rowStride, l.columnStride, weights.data(), bias,
                         factors.data(), shifts.data(), spans.data()},
                        out.data());
          for (std::size_t i = 0; i < m; ++i) {
            ASSERT_TRUE(sameBits(out[i], expected[l.reversed ? m - 1 - i : i])) << "row " << i;
          }
        }
      }
    }
  }
}

TEST(PackedKernels, ACopyOnHugePagesMatchesTheRowByRowSums) {
  // 5.3 MB of copy, beyond where it is allocated apart and advised onto huge pages (the
  // other tests' copies are smaller), with a last block of seven rows.
  Values value(20261221);
  const Data d = makeData(40007, 16, value);
  std::vector<double> weights(16);
  for (double& w : weights) w = value();
  const double bias = value();
  std::vector<double> plain(16);
  double plainBias = 0.0;
  computeGradientByRow(d.X, d.Y, weights, bias, plain, plainBias);
  for (const kernels::Choice kernels : kEveryKernels) {
    const PackedRows P(d.X, d.Y, kernels);
    SCOPED_TRACE(nameOf(P.instructionSet()));
    std::vector<double> e(P.blocks() * kBlockRows);
    computeResiduals(P, weights.data(), bias, 0, P.blocks(), e.data());
    std::vector<double> fast(16, 0.0);
    double fastBias = 0.0;
    addFeatureTerms(P, e.data(), 0, 16, 0, P.blocks(), fast.data(), &fastBias);
    EXPECT_TRUE(sameBits(fastBias, plainBias));
    for (std::size_t k = 0; k < 16; ++k) EXPECT_TRUE(sameBits(fast[k], plain[k])) << k;
  }
}

TEST(PackedKernels, ATeamMakesTheCopyOfOneThread) {
  struct Shape {
    std::size_t m;
    std::size_t n;
  };
  // Fewer blocks than members, no features, a last block of one row, and a copy on huge
  // pages; chunks of none (taken as one), one block, a few, and the descent's own.
  const std::vector<Shape> shapes = {{1, 2}, {17, 0}, {33, 3}, {1000, 16}, {40007, 16}};
  Values value(11);
  for (const Shape& s : shapes) {
    const Data d = makeData(s.m, s.n, value);
    const PackedRows one(d.X, d.Y);
    const std::size_t size = one.blocks() * one.view().stride;
    for (const int T : {1, 2, 3, 8}) {
      ThreadTeam team(T);
      for (const std::size_t chunk :
           {std::size_t{0}, std::size_t{1}, std::size_t{5}, internal::chunkBlocks(s.m, s.n, T)}) {
        SCOPED_TRACE("m = " + std::to_string(s.m) + ", n = " + std::to_string(s.n) +
                     ", T = " + std::to_string(T) + ", chunk = " + std::to_string(chunk));
        const PackedRows shared(d.X, d.Y, team, chunk);
        ASSERT_EQ(shared.blocks(), one.blocks());
        // Every byte, the gaps and the padding too: NaNs keep their payloads in a copy.
        EXPECT_EQ(std::memcmp(shared.block(0), one.block(0), size * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(shared.targets(0), one.targets(0),
                              one.blocks() * kBlockRows * sizeof(double)),
                  0);
      }
    }
  }
}

TEST(PackedKernels, RowsAppendedOneAtATimeMakeTheCopyOfTheRowsAtOnce) {
  // One row; a last block of one row; and 40007 x 16, whose copy grows from a few pages
  // through several doublings past where it is advised onto huge pages: growing must keep
  // every value written before. Weighted, a weight of 0 now and then leaves its row out.
  // Room reserved first (populated by a team, in small pages) for none, a third, all or
  // twice the rows: the copy must not tell, however often it grows after.
  struct Shape {
    std::size_t m;
    std::size_t n;
  };
  Values value(20261222);
  for (const Shape& s : std::vector<Shape>{{1, 2}, {33, 3}, {40007, 16}}) {
    const Data d = makeData(s.m, s.n, value);
    std::vector<double> rows;
    for (const FeatureRow& row : d.X) rows.insert(rows.end(), row.begin(), row.end());
    const MatrixView X = MatrixView::rowMajor(rows.data(), s.m, s.n);
    const MatrixView Y = MatrixView::rowMajor(d.Y.data(), s.m, 1);
    const FeatureRanges ranges = findRanges(X);
    std::vector<double> weights(s.m);
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < s.m; ++i) {
      weights[i] = i % 7 == 3 ? 0.0 : 0.25 + static_cast<double>(i % 5);
      if (weights[i] > 0) kept.push_back(i);
    }
    for (const auto& [weighted, reserved] : std::vector<std::pair<bool, std::size_t>>{
             {false, 0}, {true, 0}, {false, s.m / 3}, {false, s.m}, {true, 2 * s.m}}) {
      SCOPED_TRACE("m = " + std::to_string(s.m) + ", n = " + std::to_string(s.n) +
                   (weighted ? ", weighted" : "") + ", " + std::to_string(reserved) +
                   " rows reserved");
      PackedRows appended(s.n, 1, weighted, true);
      if (reserved > 0) {
        ThreadTeam reserving(2);
        appended.reserveRows(reserved, reserving);
      }
      for (std::size_t i = 0; i < s.m; ++i) {
        appended.appendRow(X.row(i), &d.Y[i], weighted ? weights[i] : 1.0);
      }
      appended.scaleAppended(ranges);
      Packing packing;
      if (weighted) {
        packing.weights = VectorView(weights.data(), s.m);
        packing.rows = &kept;
      }
      ThreadTeam team(1);
      const PackedRows atOnce(X, Y, &ranges, packing, team, 1);
      ASSERT_EQ(appended.rows(), atOnce.rows());
      ASSERT_EQ(appended.blocks(), atOnce.blocks());
      // Every byte, the gaps and the padding too.
      EXPECT_EQ(std::memcmp(appended.block(0), atOnce.block(0),
                            atOnce.blocks() * atOnce.view().stride * sizeof(double)),
                0);
      EXPECT_EQ(std::memcmp(appended.targets(0), atOnce.targets(0), atOnce.rows() * sizeof(double)),
                0);
      ASSERT_EQ(appended.intercepts().size(), atOnce.intercepts().size());
      for (std::size_t j = 0; j < atOnce.intercepts().size(); ++j) {
        ASSERT_TRUE(sameBits(appended.intercepts()[j], atOnce.intercepts()[j])) << j;
      }
      EXPECT_TRUE(sameBits(appended.weightSum(), atOnce.weightSum()));
      EXPECT_TRUE(sameBits(appended.logWeightSum(), atOnce.logWeightSum()));
    }
  }
}

TEST(PackedKernels, ACopyOnPagesAFreedCopyLeftIsTheCopyOnFreshPages) {
  // A large copy's pages are kept when it goes and serve the next: a copy of other rows, of
  // fewer and then of more, must come out byte for byte as the first copy of its rows did,
  // nothing of the one before showing through its gaps and padding.
  Values value(20261223);
  const Data small = makeData(30001, 16, value);
  const Data large = makeData(50003, 16, value);
  const auto bytesOf = [](const PackedRows& P) {
    const auto* first = reinterpret_cast<const unsigned char*>(P.block(0));
    std::vector<unsigned char> bytes(first, first + P.blocks() * P.view().stride * sizeof(double));
    const auto* targets = reinterpret_cast<const unsigned char*>(P.targets(0));
    bytes.insert(bytes.end(), targets, targets + P.blocks() * kBlockRows * sizeof(double));
    return bytes;
  };
  const std::vector<unsigned char> smallBytes = bytesOf(PackedRows(small.X, small.Y));
  const std::vector<unsigned char> largeBytes = bytesOf(PackedRows(large.X, large.Y));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(bytesOf(PackedRows(small.X, small.Y)), smallBytes);
    EXPECT_EQ(bytesOf(PackedRows(large.X, large.Y)), largeBytes);
  }
}

TEST(PackedKernels, AnArrayGivesBackOnlyTheWholeHugePagesWithinWhatItReleases) {
  // Each range in doubles, over an array of three huge pages and a little: only the whole
  // huge pages inside it lose their values (zeros on Linux); a range within one page, or
  // empty, loses none; the pages given back take values again; and a copy made on the pages
  // the array leaves is the copy on fresh pages.
  constexpr std::size_t kPage = tuning::kHugePage / sizeof(double);
  struct Case {
    std::size_t from, to;
  };
  const std::vector<Case> cases = {
      {1, 3 * kPage - 1}, {0, 3 * kPage + 5}, {kPage / 2, kPage + kPage / 2}, {9, 3}};
  Values value(20270104);
  const Data data = makeData(30001, 16, value);
  const auto bytesOf = [](const PackedRows& P) {
    const auto* first = reinterpret_cast<const unsigned char*>(P.block(0));
    return std::vector<unsigned char>(first, first + P.blocks() * P.view().stride * sizeof(double));
  };
  const std::vector<unsigned char> fresh = bytesOf(PackedRows(data.X, data.Y));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    {
      PageArray a(3 * kPage + 5);
      for (std::size_t i = 0; i < a.size(); ++i) a.data()[i] = static_cast<double>(i + 1);
      a.release(c.from, c.to);
      const std::size_t begin = (c.from + kPage - 1) / kPage * kPage;
      const std::size_t end = c.to / kPage * kPage;
      for (std::size_t i = 0; i < a.size(); ++i) {
        const bool given = i >= begin && i < end;
#if defined(__linux__)
        ASSERT_EQ(a.data()[i], given ? 0.0 : static_cast<double>(i + 1)) << i;
#else
        if (!given) ASSERT_EQ(a.data()[i], static_cast<double>(i + 1)) << i;
#endif
      }
      for (std::size_t i = 0; i < a.size(); ++i) a.data()[i] = -static_cast<double>(i);
      for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a.data()[i], -static_cast<double>(i));
    }
    EXPECT_EQ(bytesOf(PackedRows(data.X, data.Y)), fresh);
  }
}

/// Gradient descent at `rate` for `iterations` steps.
FitOptions options(double rate, int iterations) {
  FitOptions o;
  o.learningRate = rate;
  o.iterations = iterations;
  return o;
}

TEST(Training, SumsStartFromPositiveZero) {
  // With no features, targets 0 and a bias of -0, every residual is -0 - (+0) = -0. A sum
  // that starts from +0, as the row-by-row form's does, stays +0 (+0 + -0 = +0), and the
  // step leaves -0 - (1 * +0) / m = -0; a sum started from -0 would stay -0, and the step
  // would give -0 - (-0) = +0. Row counts for the small path and for the team's.
  for (const std::size_t m : {std::size_t{3}, std::size_t{11}, std::size_t{100}}) {
    for (const int T : {1, 2}) {
      SCOPED_TRACE("m = " + std::to_string(m) + ", T = " + std::to_string(T));
      ThreadTeam team(T);
      const FitResult fit =
          runGradientDescent(PackedRows(FeatureMatrix(m), TargetVector(m, 0.0)), team,
                             options(1.0, 1), TrainingMonitor{}, Start{{}, -0.0});
      EXPECT_TRUE(sameBits(fit.bias, -0.0)) << fit.bias;
    }
  }
}

/// Training as the plain loops write it: the reference every team must match.
struct Trace {
  std::vector<double> weights;
  double bias = 0.0;
  std::vector<double> costs;
  std::vector<double> gradientNorms;  // before each iteration's step
  int firstNotFinite = -1;            // the first iteration that left a parameter not finite
};

/// With ridge l2 > 0, each weight's gradient gains l2 * w_k and the cost (l2 / 2) * sum w_k^2.
Trace trainByRow(const Data& d, double rate, int iterations, double l2 = 0.0) {
  const std::size_t n = d.X[0].size();
  Trace t{std::vector<double>(n, 0.0), 0.0, {}, {}};
  std::vector<double> dW(n);
  double dB = 0.0;
  const auto m = static_cast<double>(d.X.size());
  for (int iter = 0; iter < iterations; ++iter) {
    computeGradientByRow(d.X, d.Y, t.weights, t.bias, dW, dB);
    double norm = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double g = l2 > 0 ? dW[k] / m + l2 * t.weights[k] : dW[k] / m;
      norm = norm + g * g;
    }
    t.gradientNorms.push_back(std::sqrt(norm + (dB / m) * (dB / m)));
    for (std::size_t k = 0; k < n; ++k) {
      t.weights[k] = l2 > 0 ? t.weights[k] - rate * (dW[k] / m + l2 * t.weights[k])
                            : t.weights[k] - (rate * dW[k]) / m;
    }
    t.bias = t.bias - (rate * dB) / m;
    bool finite = std::isfinite(t.bias);
    for (const double w : t.weights) finite = finite && std::isfinite(w);
    if (!finite && t.firstNotFinite < 0) t.firstNotFinite = iter;
    double sum = 0.0;
    for (std::size_t j = 0; j < d.X.size(); ++j) {
      const double r = predictRow(d.X[j], t.weights, t.bias) - d.Y[j];
      sum = sum + r * r;
    }
    double penalty = 0.0;
    for (const double w : t.weights) penalty = penalty + w * w;
    t.costs.push_back(l2 > 0 ? sum / (2.0 * m) + (l2 / 2) * penalty : sum / (2.0 * m));
  }
  return t;
}

TEST(Training, EveryTeamSizeGivesTheBitsOfThePlainLoops) {
  struct Shape {
    std::size_t m;
    std::size_t n;
  };
  // Fewer rows than members, no features, fewer sums than members, remainders of every kind,
  // few features beyond the rows kept in registers, many chunks of rows per iteration for one
  // thread, and, at the last shape, for teams of two and three too (the chunks' size comes
  // from this machine's cache, here the most a member of three takes at once).
  const std::size_t teamChunk = internal::chunkBlocks(SIZE_MAX / 2, 64, 3);
  const std::vector<Shape> shapes = {{1, 2},
                                     {2, 0},
                                     {3, 1},
                                     {5, 2},
                                     {9, 17},
                                     {40, 3},
                                     {97, 8},
                                     {99, 1},
                                     {130, 20},
                                     {257, 64},
                                     {1001, 3},
                                     {3001, 64},
                                     {(2 * teamChunk + teamChunk / 2) * kBlockRows + 7, 64}};
  // Every team size with the fastest kernels, and one thread and a team with each.
  std::vector<std::pair<int, kernels::Choice>> runs;
  for (const int T : {1, 2, 3, 4, 8}) runs.emplace_back(T, kernels::Choice::fastest);
  for (const kernels::Choice kernels : {kernels::Choice::portable, kernels::Choice::avx}) {
    runs.emplace_back(1, kernels);
    runs.emplace_back(3, kernels);
  }
  Values value(7, false);
  for (const Shape& s : shapes) {
    const Data d = makeData(s.m, s.n, value);
    const Trace expected = trainByRow(d, 0.3, 25);
    for (const auto& [T, kernels] : runs) {
      const PackedRows packed(d.X, d.Y, kernels);
      SCOPED_TRACE("m = " + std::to_string(s.m) + ", n = " + std::to_string(s.n) +
                   ", T = " + std::to_string(T) + ", " + nameOf(packed.instructionSet()));
      std::vector<double> costs;
      int steps = 0;
      TrainingMonitor monitor;
      monitor.costEvery = 1;
      monitor.onCost = [&](int, double cost) { costs.push_back(cost); };
      monitor.onIteration = [&](int iteration) { EXPECT_EQ(iteration, steps++); };
      ThreadTeam team(T);
      const FitResult fit = runGradientDescent(packed, team, options(0.3, 25), monitor);
      EXPECT_EQ(steps, 25);
      EXPECT_EQ(fit.iterations, 25);
      ASSERT_EQ(costs.size(), expected.costs.size());
      for (std::size_t i = 0; i < costs.size(); ++i) {
        ASSERT_TRUE(sameBits(costs[i], expected.costs[i])) << "iteration " << i;
      }
      ASSERT_EQ(fit.weights.size(), s.n);
      for (std::size_t k = 0; k < s.n; ++k) {
        EXPECT_TRUE(sameBits(fit.weights[k], expected.weights[k]));
      }
      EXPECT_TRUE(sameBits(fit.bias, expected.bias));
      EXPECT_TRUE(sameBits(fit.cost, expected.costs.back()));

      // Stopped after iteration 9: the first ten iterations' bits, and no more reports.
      costs.clear();
      steps = 0;
      monitor.stopAfter = [](int iteration) { return iteration == 9; };
      const FitResult stopped = runGradientDescent(packed, team, options(0.3, 25), monitor);
      EXPECT_EQ(stopped.iterations, 10);
      EXPECT_EQ(steps, 10);
      ASSERT_EQ(costs.size(), 10U);
      EXPECT_TRUE(sameBits(stopped.cost, expected.costs[9]));

      // A cost every third iteration: the passes that measure it skip iterations, and alone
      // each is summed from the next iteration's residuals.
      costs.clear();
      std::vector<int> measured;
      monitor.stopAfter = nullptr;
      monitor.costEvery = 3;
      monitor.onCost = [&](int iteration, double cost) {
        measured.push_back(iteration);
        costs.push_back(cost);
      };
      monitor.onIteration = nullptr;
      const FitResult sparse = runGradientDescent(packed, team, options(0.3, 25), monitor);
      ASSERT_EQ(measured, (std::vector<int>{0, 3, 6, 9, 12, 15, 18, 21, 24}));
      for (std::size_t i = 0; i < costs.size(); ++i) {
        ASSERT_TRUE(sameBits(costs[i], expected.costs[3 * i])) << "iteration " << 3 * i;
      }
      EXPECT_TRUE(sameBits(sparse.cost, expected.costs.back()));
    }
  }
}

TEST(Training, AWeightedTeamsCostHistoryHasOneThreadsBits) {
  // The squares of a team's residuals ride in the next iteration's relay, one thread's in its
  // own pass: every team size, over several chunks, weighted rows (their residuals multiplied
  // by the roots of their weights, and the bias's terms too) and a ridge, against one thread.
  const std::size_t n = 16;
  const std::size_t m = (2 * internal::chunkBlocks(SIZE_MAX / 2, n, 3) + 3) * kBlockRows + 5;
  Values value(29, false);
  std::vector<double> x(m * n);
  std::vector<double> y(m);
  std::vector<double> w(m);
  for (double& v : x) v = std::fabs(value()) / 1024.0;
  for (double& v : y) v = value();
  for (std::size_t j = 0; j < m; ++j) w[j] = 0.25 + static_cast<double>(j % 7) * 0.5;
  Packing packing;
  packing.weights = VectorView(w.data(), m);
  FitOptions o = options(0.3, 12);
  o.l2 = 0.01;
  const auto run = [&](int T, std::vector<double>& costs) {
    ThreadTeam team(T);
    const PackedRows P(MatrixView::rowMajor(x.data(), m, n), MatrixView::rowMajor(y.data(), m, 1),
                       nullptr, packing, team, 1);
    TrainingMonitor monitor;
    monitor.costEvery = 1;
    monitor.onCost = [&](int, double cost) { costs.push_back(cost); };
    return runGradientDescent(P, team, o, monitor);
  };
  std::vector<double> alone;
  const FitResult one = run(1, alone);
  ASSERT_EQ(alone.size(), 12U);
  for (const int T : {2, 3, 4, 8}) {
    SCOPED_TRACE("T = " + std::to_string(T));
    std::vector<double> costs;
    const FitResult fit = run(T, costs);
    ASSERT_EQ(costs.size(), alone.size());
    for (std::size_t i = 0; i < costs.size(); ++i) {
      EXPECT_TRUE(sameBits(costs[i], alone[i])) << "iteration " << i;
    }
    EXPECT_EQ(fit.weights, one.weights);
    EXPECT_TRUE(sameBits(fit.bias, one.bias));
    EXPECT_TRUE(sameBits(fit.cost, one.cost));
  }
}

TEST(Training, RidgeToleranceAndDivergenceKeepThePlainLoopsBits) {
  struct Shape {
    std::size_t m;
    std::size_t n;
  };
  // The registers' path, one thread's, and a team's with several chunks.
  const std::vector<Shape> shapes = {{9, 3}, {130, 20}, {3001, 16}};
  Values value(13, false);
  for (const Shape& s : shapes) {
    // Values within [0, 1], as scaled features are, so that a rate of 0.3 converges.
    Data d = makeData(s.m, s.n, value);
    for (FeatureRow& row : d.X) {
      for (double& v : row) v = std::fabs(v) / 1024.0;
    }
    const Trace ridge = trainByRow(d, 0.3, 30, 0.05);
    const Trace plain = trainByRow(d, 0.3, 30);
    // A tolerance that the plain run's norms first meet at some iteration K.
    const double tolerance = plain.gradientNorms[12] / plain.gradientNorms[0];
    ASSERT_LT(tolerance, 1.0);
    std::size_t K = 0;
    while (!(plain.gradientNorms[K] <= tolerance * plain.gradientNorms[0])) ++K;
    const Trace wild = trainByRow(d, 1e300, 30);
    ASSERT_GE(wild.firstNotFinite, 0);
    for (const int T : {1, 2, 8}) {
      SCOPED_TRACE("m = " + std::to_string(s.m) + ", T = " + std::to_string(T));
      ThreadTeam team(T);
      std::vector<double> costs;
      TrainingMonitor monitor;
      monitor.costEvery = 1;
      monitor.onCost = [&](int, double cost) { costs.push_back(cost); };

      FitOptions o = options(0.3, 30);
      o.l2 = 0.05;
      const FitResult fit = runGradientDescent(PackedRows(d.X, d.Y), team, o, monitor);
      EXPECT_EQ(fit.weights, ridge.weights);
      EXPECT_EQ(fit.bias, ridge.bias);
      EXPECT_EQ(costs, ridge.costs);
      EXPECT_EQ(fit.cost, ridge.costs.back());

      o = options(0.3, 30);
      o.tolerance = tolerance;
      const FitResult stopped = runGradientDescent(PackedRows(d.X, d.Y), team, o, {});
      EXPECT_TRUE(stopped.converged);
      EXPECT_EQ(stopped.iterations, static_cast<int>(K) + 1);
      EXPECT_EQ(stopped.cost, plain.costs[K]);

      o = options(1e300, 30);
      o.stopOnDivergence = true;
      const FitResult diverged = runGradientDescent(PackedRows(d.X, d.Y), team, o, {});
      EXPECT_TRUE(diverged.diverged);
      EXPECT_EQ(diverged.iterations, wild.firstNotFinite + 1);
      o.stopOnDivergence = false;
      const FitResult ranOn = runGradientDescent(PackedRows(d.X, d.Y), team, o, {});
      EXPECT_FALSE(ranOn.diverged);
      EXPECT_EQ(ranOn.iterations, 30);
    }
  }
}

TEST(Training, TheAutomaticRateNeverRaisesTheCost) {
  // Ill-scaled on purpose: features of very different spreads, where a rate that suits one
  // overshoots another. At 1 / L, L the largest curvature, every step lowers the cost.
  Values value(17, false);
  for (const double l2 : {0.0, 0.1}) {
    Data d = makeData(500, 6, value);
    for (FeatureRow& row : d.X) {
      for (std::size_t k = 0; k < row.size(); ++k)
        row[k] = std::fabs(row[k]) / 1024.0 / static_cast<double>(k + 1);
    }
    SCOPED_TRACE("l2 = " + std::to_string(l2));
    ThreadTeam team(1);
    const PackedRows P(d.X, d.Y);
    FitOptions o = options(0.0, 200);
    o.autoLearningRate = true;
    o.l2 = l2;
    std::vector<double> costs;
    TrainingMonitor monitor;
    monitor.costEvery = 1;
    monitor.onCost = [&](int, double cost) { costs.push_back(cost); };
    const FitResult fit = runGradientDescent(P, team, o, monitor);
    EXPECT_EQ(fit.learningRate, 1.0 / internal::largestCurvature(P, team, l2));
    ASSERT_EQ(costs.size(), 200U);
    // Up to rounding: once converged, the cost's last bits wander within the error of a sum
    // of m squares, m * eps relative.
    const double rounding = 500 * std::numeric_limits<double>::epsilon();
    for (std::size_t i = 1; i < costs.size(); ++i) {
      EXPECT_LE(costs[i], costs[i - 1] * (1 + rounding)) << i << ": " << costs[i] - costs[i - 1];
    }
    EXPECT_LT(costs.back(), costs.front());
  }
}

TEST(Training, ThreadCountIsCheckedAndChangesNoPrintedLine) {
  LinearRegression model(0.1, 120);
  EXPECT_EQ(model.getOptions().threads, 1);
  EXPECT_THROW(model.setThreadCount(-3), std::invalid_argument);
  EXPECT_EQ(model.getOptions().threads, 1);

  // Large enough that fit really starts a team, and scaled, so that it converges.
  Values value(3, false);
  Data d = makeData(25000, 16, value);
  for (FeatureRow& row : d.X) {
    for (double& v : row) v = std::fabs(v) / 1024.0;
  }
  std::ostringstream one;
  model.fit(d.X, d.Y, one);
  const std::vector<double> weights = model.getWeights();
  const double bias = model.getBias();
  model.setThreadCount(8);
  EXPECT_EQ(model.getOptions().threads, 8);
  EXPECT_GT(internal::usefulThreads(d.X.size(), 16, 8), 1);
  std::ostringstream eight;
  model.fit(d.X, d.Y, eight);
  EXPECT_EQ(eight.str(), one.str());
  EXPECT_EQ(model.getWeights(), weights);
  EXPECT_EQ(model.getBias(), bias);
  // 0 takes the CPUs free at the time, whatever their number.
  model.setThreadCount(0);
  std::ostringstream free;
  model.fit(d.X, d.Y, free);
  EXPECT_EQ(free.str(), one.str());
  EXPECT_EQ(model.getWeights(), weights);
  EXPECT_EQ(model.getBias(), bias);
}

TEST(Training, AFailingReportStopsEveryMemberAndTheTeamWorksOn) {
  Values value(5, false);
  const Data d = makeData(64, 4, value);
  const PackedRows P(d.X, d.Y);
  const Trace expected = trainByRow(d, 0.1, 50);
  for (const int throwAt : {0, 3, 49}) {  // the first iteration, one inside, the last
    SCOPED_TRACE("thrown at iteration " + std::to_string(throwAt));
    TrainingMonitor monitor;
    monitor.costEvery = 1;
    monitor.onCost = [throwAt](int iteration, double) {
      if (iteration == throwAt) throw std::runtime_error("report failed");
    };
    ThreadTeam team(4);
    int reports = 0;
    monitor.onIteration = [&](int) { ++reports; };
    EXPECT_THROW((void)runGradientDescent(P, team, options(0.1, 50), monitor), std::runtime_error);
    EXPECT_EQ(reports, throwAt);  // within the iteration it was thrown in
    // The same team, afterwards, trains as a new one would.
    const FitResult fit = runGradientDescent(P, team, options(0.1, 50), {});
    EXPECT_EQ(fit.weights, expected.weights);
    EXPECT_EQ(fit.bias, expected.bias);
  }
}

}  // namespace

}  // namespace linreg
