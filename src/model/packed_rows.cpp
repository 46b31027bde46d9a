// m = samples (rows), n = features, B = kBlockRows, e = residuals, dW / dB = gradient sums.
// The kernels keep the order that defines the bits: each prediction adds its features in
// index order, and each gradient sum adds its rows in index order, every product rounded
// before it is added. They only choose which independent sums advance side by side, two
// to a vector register (the lanes of a Pair never mix, so each computes as a scalar would).
#include "model/packed_rows.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace {

/// Two doubles computed side by side: GCC's and Clang's vector extension, plain IEEE
/// arithmetic in each lane (SSE2 on x86-64, NEON on AArch64).
using Pair = double __attribute__((vector_size(16)));

Pair load(const double* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Pair splat(double x) { return Pair{x, x}; }

}  // namespace

PackedRows::PackedRows(const FeatureMatrix& X, const TargetVector& Y)
    : m_(X.size()),
      n_(X.empty() ? 0 : X[0].size()),
      // A cache line between blocks, so that no two blocks lie a power of two apart: the
      // residuals written for one block would otherwise alias the loads of another.
      stride_(n_ * kBlockRows + 8),
      values_(blocks() * stride_, 0.0),
      targets_(blocks() * kBlockRows, 0.0) {
  for (std::size_t j = 0; j < m_; ++j) {
    double* block = values_.data() + (j / kBlockRows) * stride_;
    const std::size_t r = j % kBlockRows;
    for (std::size_t k = 0; k < n_; ++k) block[k * kBlockRows + r] = X[j][k];
    targets_[j] = Y[j];
  }
}

namespace {

constexpr std::size_t kPairs = kBlockRows / 2;

/// The residuals of one block's rows: independent chains, each over the features in order;
/// lanes are rows, two to a Pair.
void blockResiduals(const double* x, const double* y, std::size_t n, const double* weights,
                    double bias, double* e) {
  std::array<Pair, kPairs> s;
  s.fill(splat(bias));
  for (std::size_t k = 0; k < n; ++k) {
    const Pair w = splat(weights[k]);
    for (std::size_t p = 0; p < kPairs; ++p) s[p] = s[p] + w * load(x + k * kBlockRows + 2 * p);
  }
  for (std::size_t p = 0; p < kPairs; ++p) {
    const Pair r = s[p] - load(y + 2 * p);
    std::memcpy(e + 2 * p, &r, sizeof r);
  }
}

}  // namespace

void computeResiduals(const PackedRows& P, const double* weights, double bias, std::size_t b0,
                      std::size_t b1, double* e) {
  for (std::size_t b = b0; b < b1; ++b) {
    blockResiduals(P.block(b), P.targets(b), P.features(), weights, bias, e + b * kBlockRows);
  }
}

namespace {

/// Adds the terms of rows [0, rows) of one block to the sums of the feature pairs from k0
/// on: acc[q] holds features k0 + 2q and k0 + 2q + 1, so each row's two terms are one
/// vector operation, and each lane still takes its rows in order. Full blocks read two rows
/// at a time and transpose them in registers; a block's last odd row is read on its own.
template <std::size_t Q>
void addBlockTerms(const double* x, const double* e, std::size_t k0, std::size_t rows,
                   std::array<Pair, Q>& acc, double& dB, bool withBias) {
  std::size_t r = 0;
  for (; r + 2 <= rows; r += 2) {
    const Pair e0 = splat(e[r]);
    const Pair e1 = splat(e[r + 1]);
    for (std::size_t q = 0; q < Q; ++q) {
      const Pair a = load(x + (k0 + 2 * q) * kBlockRows + r);      // feature k, rows r, r+1
      const Pair c = load(x + (k0 + 2 * q + 1) * kBlockRows + r);  // feature k+1, rows r, r+1
      acc[q] = acc[q] + e0 * __builtin_shufflevector(a, c, 0, 2);
      acc[q] = acc[q] + e1 * __builtin_shufflevector(a, c, 1, 3);
    }
    if (withBias) dB = (dB + e[r]) + e[r + 1];
  }
  for (; r < rows; ++r) {
    const Pair er = splat(e[r]);
    for (std::size_t q = 0; q < Q; ++q) {
      const Pair v{x[(k0 + 2 * q) * kBlockRows + r], x[(k0 + 2 * q + 1) * kBlockRows + r]};
      acc[q] = acc[q] + er * v;
    }
    if (withBias) dB = dB + e[r];
  }
}

/// Adds the terms of the rows of blocks [b0, b1) to the running sums of features
/// [k0, k0 + 2Q), held in dW[0 .. 2Q), and to *dB when it is given: the bias's sum then
/// advances beside the others instead of after them. The sums stay in registers
/// throughout, so each is one long chain of additions in row order.
template <std::size_t Q>
void addPairs(const PackedRows& P, const double* e, std::size_t k0, std::size_t b0, std::size_t b1,
              double* dW, double* dB) {
  std::array<Pair, Q> acc;
  for (std::size_t q = 0; q < Q; ++q) acc[q] = load(dW + 2 * q);
  double bias = dB != nullptr ? *dB : 0.0;
  const std::size_t m = P.rows();
  for (std::size_t b = b0; b < b1; ++b) {
    const std::size_t rows = std::min(kBlockRows, m - b * kBlockRows);
    addBlockTerms<Q>(P.block(b), e + b * kBlockRows, k0, rows, acc, bias, dB != nullptr);
  }
  for (std::size_t q = 0; q < Q; ++q) std::memcpy(dW + 2 * q, &acc[q], sizeof acc[q]);
  if (dB != nullptr) *dB = bias;
}

/// The same for one feature on its own (the odd one out of a share).
void addSingle(const PackedRows& P, const double* e, std::size_t k, std::size_t b0, std::size_t b1,
               double* dW, double* dB) {
  double sum = *dW;
  double bias = dB != nullptr ? *dB : 0.0;
  const std::size_t end = std::min(P.rows(), b1 * kBlockRows);
  for (std::size_t j = b0 * kBlockRows; j < end; ++j) {
    sum = sum + e[j] * P.block(j / kBlockRows)[k * kBlockRows + j % kBlockRows];
    if (dB != nullptr) bias = bias + e[j];
  }
  *dW = sum;
  if (dB != nullptr) *dB = bias;
}

// Feature pairs per pass over the rows: enough independent chains to hide the adders'
// latency, few enough that the sums stay in registers.
constexpr std::size_t kTilePairs = 8;

}  // namespace

void addFeatureTerms(const PackedRows& P, const double* e, std::size_t k0, std::size_t k1,
                     std::size_t b0, std::size_t b1, double* dW, double* dB) {
  std::size_t k = k0;
  // dB rides along with the first pass over the rows only.
  const auto bias = [&] { return std::exchange(dB, nullptr); };
  for (; k + 2 * kTilePairs <= k1; k += 2 * kTilePairs) {
    addPairs<kTilePairs>(P, e, k, b0, b1, dW + (k - k0), bias());
  }
  // The remaining pairs, fewer than a tile, as one smaller tile.
  using Tile = void (*)(const PackedRows&, const double*, std::size_t, std::size_t, std::size_t,
                        double*, double*);
  static_assert(kTilePairs == 8, "one smaller tile for each count of pairs below a tile");
  static constexpr std::array<Tile, kTilePairs> kSmallerTiles = {
      nullptr,     addPairs<1>, addPairs<2>, addPairs<3>,
      addPairs<4>, addPairs<5>, addPairs<6>, addPairs<7>};
  const std::size_t pairs = (k1 - k) / 2;
  if (pairs > 0) kSmallerTiles[pairs](P, e, k, b0, b1, dW + (k - k0), bias());
  k += 2 * pairs;
  if (k < k1) addSingle(P, e, k, b0, b1, dW + (k - k0), bias());
  if (dB != nullptr) {
    // No feature at all in the share: the bias's sum alone.
    const std::size_t end = std::min(P.rows(), b1 * kBlockRows);
    for (std::size_t j = b0 * kBlockRows; j < end; ++j) *dB = *dB + e[j];
  }
}

double sumOfSquaresInOrder(const double* e, std::size_t m) {
  double sum = 0.0;
  for (std::size_t j = 0; j < m; ++j) sum = sum + e[j] * e[j];
  return sum;
}
