#include "model/gradient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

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

TEST(Gradient, BlockedSumsMatchTheRowByRowOrderBitForBit) {
  // Row counts around and between the block sizes, feature counts from none to odd.
  const std::vector<std::size_t> rowCounts = {1, 2, 5, 7, 8, 9, 15, 16, 17, 63, 100, 1001};
  const std::vector<std::size_t> featureCounts = {0, 1, 2, 17};
  std::mt19937_64 rng(20261220);
  const auto value = [&rng] {
    // Mostly ordinary values of mixed magnitude, and now and then a special one.
    constexpr double kSpecial[] = {0.0, -0.0, std::numeric_limits<double>::infinity(),
                                   std::numeric_limits<double>::quiet_NaN(), 1e-310};
    if (rng() % 64 == 0) return kSpecial[rng() % 5];
    const double unit = static_cast<double>(rng() >> 11) * 0x1p-53;
    return (unit * 2.0 - 1.0) * std::ldexp(1.0, static_cast<int>(rng() % 20) - 10);
  };

  for (const std::size_t m : rowCounts) {
    for (const std::size_t n : featureCounts) {
      SCOPED_TRACE("m = " + std::to_string(m) + ", n = " + std::to_string(n));
      FeatureMatrix X(m, FeatureRow(n));
      for (FeatureRow& row : X) {
        for (double& v : row) v = value();
      }
      TargetVector Y(m);
      for (double& y : Y) y = value();
      std::vector<double> weights(n);
      for (double& w : weights) w = value();
      const double bias = value();

      // Stale values in the outputs, which both forms must overwrite.
      std::vector<double> fast(n, 99.0);
      std::vector<double> plain(n, -99.0);
      double fastBias = 99.0;
      double plainBias = -99.0;
      computeGradient(X, Y, weights, bias, fast, fastBias);
      computeGradientByRow(X, Y, weights, bias, plain, plainBias);

      EXPECT_TRUE(sameBits(fastBias, plainBias)) << fastBias << " vs " << plainBias;
      for (std::size_t k = 0; k < n; ++k) {
        EXPECT_TRUE(sameBits(fast[k], plain[k]))
            << "k = " << k << ": " << fast[k] << " vs " << plain[k];
      }
    }
  }
}

TEST(Gradient, SumsStartFromPositiveZero) {
  // With no features and a bias of -0, every residual is -0 - (+0) = -0; sums that start
  // from +0, as the row-by-row form's do, stay +0 (+0 + -0 = +0), which the bias step sees.
  for (const std::size_t m : {std::size_t{3}, std::size_t{8}, std::size_t{11}}) {
    SCOPED_TRACE("m = " + std::to_string(m));
    const FeatureMatrix X(m);
    const TargetVector Y(m, 0.0);
    std::vector<double> dW;
    double dB = -1.0;
    computeGradient(X, Y, {}, -0.0, dW, dB);
    EXPECT_TRUE(sameBits(dB, 0.0)) << dB;
  }
}

}  // namespace
