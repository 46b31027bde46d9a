// m = samples (rows), n = features, B = kBlockRows, e = residuals, dW = gradient sums.
// The kernels keep the order that defines the bits: each prediction adds its features in
// index order, and each gradient sum adds its rows in index order. They only choose which
// independent sums advance side by side.
#include "model/packed_rows.h"

#include <algorithm>
#include <array>

PackedRows::PackedRows(const FeatureMatrix& X, const TargetVector& Y)
    : m_(X.size()),
      n_(X.empty() ? 0 : X[0].size()),
      values_(blocks() * kBlockRows * n_, 0.0),
      targets_(blocks() * kBlockRows, 0.0) {
  for (std::size_t j = 0; j < m_; ++j) {
    double* block = values_.data() + (j / kBlockRows) * n_ * kBlockRows;
    const std::size_t r = j % kBlockRows;
    for (std::size_t k = 0; k < n_; ++k) block[k * kBlockRows + r] = X[j][k];
    targets_[j] = Y[j];
  }
}

void computeResiduals(const PackedRows& P, const double* weights, double bias, std::size_t b0,
                      std::size_t b1, double* e) {
  const std::size_t n = P.features();
  for (std::size_t b = b0; b < b1; ++b) {
    // The block's B predictions are independent chains, each over the features in order;
    // side by side they are one vector operation whose lanes are rows.
    const double* x = P.block(b);
    std::array<double, kBlockRows> s;
    s.fill(bias);
    for (std::size_t k = 0; k < n; ++k) {
      const double w = weights[k];
      for (std::size_t r = 0; r < kBlockRows; ++r) s[r] = s[r] + w * x[k * kBlockRows + r];
    }
    const double* y = P.targets(b);
    for (std::size_t r = 0; r < kBlockRows; ++r) e[b * kBlockRows + r] = s[r] - y[r];
  }
}

namespace {

/// The sums of T features from k0 on, over the rows of every block in turn. Each feature's
/// sum is one chain in row order; the T chains advance side by side, so that each row's
/// terms for neighbouring features form one vector operation whose lanes are features.
template <std::size_t T>
void sumTile(const PackedRows& P, const double* e, std::size_t k0, double* dW) {
  std::array<double, T> acc{};  // the sums start from +0, as the row-by-row form's do
  const std::size_t full = P.rows() / kBlockRows;
  for (std::size_t b = 0; b < full; ++b) {
    const double* x = P.block(b) + k0 * kBlockRows;
    const double* eb = e + b * kBlockRows;
    for (std::size_t r = 0; r < kBlockRows; ++r) {
      for (std::size_t t = 0; t < T; ++t) acc[t] = acc[t] + eb[r] * x[t * kBlockRows + r];
    }
  }
  // The last, partial block: only its real rows.
  const std::size_t rest = P.rows() - full * kBlockRows;
  if (rest > 0) {
    const double* x = P.block(full) + k0 * kBlockRows;
    const double* eb = e + full * kBlockRows;
    for (std::size_t r = 0; r < rest; ++r) {
      for (std::size_t t = 0; t < T; ++t) acc[t] = acc[t] + eb[r] * x[t * kBlockRows + r];
    }
  }
  for (std::size_t t = 0; t < T; ++t) dW[t] = acc[t];
}

// Features per tile: as many chains as keep the adders busy while each waits for its last
// term, and as many accumulators as fit in registers.
constexpr std::size_t kTile = 8;

}  // namespace

void sumFeatureTerms(const PackedRows& P, const double* e, std::size_t k0, std::size_t k1,
                     double* dW) {
  std::size_t k = k0;
  for (; k + kTile <= k1; k += kTile) sumTile<kTile>(P, e, k, dW + (k - k0));
  switch (k1 - k) {
    case 7:
      return sumTile<7>(P, e, k, dW + (k - k0));
    case 6:
      return sumTile<6>(P, e, k, dW + (k - k0));
    case 5:
      return sumTile<5>(P, e, k, dW + (k - k0));
    case 4:
      return sumTile<4>(P, e, k, dW + (k - k0));
    case 3:
      return sumTile<3>(P, e, k, dW + (k - k0));
    case 2:
      return sumTile<2>(P, e, k, dW + (k - k0));
    case 1:
      return sumTile<1>(P, e, k, dW + (k - k0));
    default:
      return;
  }
}

double sumInOrder(const double* e, std::size_t m) {
  double sum = 0.0;
  for (std::size_t j = 0; j < m; ++j) sum = sum + e[j];
  return sum;
}

double sumOfSquaresInOrder(const double* e, std::size_t m) {
  double sum = 0.0;
  for (std::size_t j = 0; j < m; ++j) sum = sum + e[j] * e[j];
  return sum;
}
