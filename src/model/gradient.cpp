// m = samples (rows), n = features, e = residual of one sample, dW / dB = gradient sums.
#include "model/gradient.h"

#include <algorithm>
#include <array>
#include <cstddef>

double predictRow(const FeatureRow& x, const std::vector<double>& weights, double bias) {
  double s = bias;
  for (std::size_t i = 0; i < x.size(); ++i) s = s + weights[i] * x[i];
  return s;
}

void computeGradientByRow(const FeatureMatrix& X, const TargetVector& Y,
                          const std::vector<double>& weights, double bias, std::vector<double>& dW,
                          double& dB) {
  const std::size_t n = weights.size();
  std::fill(dW.begin(), dW.end(), 0.0);
  dB = 0.0;
  for (std::size_t j = 0; j < X.size(); ++j) {
    const FeatureRow& x = X[j];
    const double e = predictRow(x, weights, bias) - Y[j];
    for (std::size_t k = 0; k < n; ++k) dW[k] = dW[k] + e * x[k];
    dB = dB + e;
  }
}

namespace {

/// Adds the terms of the B rows from X[j] on to the sums, or, for the first block, starts
/// the sums with them. The rows' predictions are independent, so they run as B separate
/// chains, each still summed in feature order; each feature's sum then takes the B terms
/// in row order, as row after row would. B is a constant so that the chains and the
/// running sums live in registers.
template <std::size_t B, bool First>
void accumulateBlock(const FeatureMatrix& X, const TargetVector& Y, std::size_t j,
                     const std::vector<double>& weights, double bias, std::vector<double>& dW,
                     double& dB) {
  const std::size_t n = weights.size();
  const double* w = weights.data();
  std::array<const double*, B> x;
  std::array<double, B> s;
  for (std::size_t r = 0; r < B; ++r) {
    x[r] = X[j + r].data();
    s[r] = bias;
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t r = 0; r < B; ++r) s[r] = s[r] + w[i] * x[r][i];
  }
  std::array<double, B> e;
  for (std::size_t r = 0; r < B; ++r) e[r] = s[r] - Y[j + r];

  double* g = dW.data();
  for (std::size_t k = 0; k < n; ++k) {
    // The first block starts from the zeros the sums start from, without reading them.
    double sum = First ? 0.0 : g[k];
    for (std::size_t r = 0; r < B; ++r) sum = sum + e[r] * x[r][k];
    g[k] = sum;
  }
  if (First) dB = 0.0;
  for (std::size_t r = 0; r < B; ++r) dB = dB + e[r];
}

// Enough independent chains to keep the adders busy while each waits for its last term.
constexpr std::size_t kBlock = 8;

/// The rows from X[j] on, fewer than a block, as one smaller block.
template <bool First>
void remainder(const FeatureMatrix& X, const TargetVector& Y, std::size_t j,
               const std::vector<double>& weights, double bias, std::vector<double>& dW,
               double& dB) {
  switch (X.size() - j) {
    case 7:
      return accumulateBlock<7, First>(X, Y, j, weights, bias, dW, dB);
    case 6:
      return accumulateBlock<6, First>(X, Y, j, weights, bias, dW, dB);
    case 5:
      return accumulateBlock<5, First>(X, Y, j, weights, bias, dW, dB);
    case 4:
      return accumulateBlock<4, First>(X, Y, j, weights, bias, dW, dB);
    case 3:
      return accumulateBlock<3, First>(X, Y, j, weights, bias, dW, dB);
    case 2:
      return accumulateBlock<2, First>(X, Y, j, weights, bias, dW, dB);
    case 1:
      return accumulateBlock<1, First>(X, Y, j, weights, bias, dW, dB);
    default:
      // No rows at all: the sums are empty.
      if (First) {
        std::fill(dW.begin(), dW.end(), 0.0);
        dB = 0.0;
      }
      return;
  }
}

}  // namespace

void computeGradient(const FeatureMatrix& X, const TargetVector& Y,
                     const std::vector<double>& weights, double bias, std::vector<double>& dW,
                     double& dB) {
  const std::size_t m = X.size();
  if (m < kBlock) return remainder<true>(X, Y, 0, weights, bias, dW, dB);
  accumulateBlock<kBlock, true>(X, Y, 0, weights, bias, dW, dB);
  std::size_t j = kBlock;
  for (; j + kBlock <= m; j += kBlock) {
    accumulateBlock<kBlock, false>(X, Y, j, weights, bias, dW, dB);
  }
  remainder<false>(X, Y, j, weights, bias, dW, dB);
}
