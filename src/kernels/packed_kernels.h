// m = samples (rows), n = features, B = kBlockRows, L = lanes of a vector, e = residuals,
// dW / dB = gradient sums.
//
// The kernels keep the order that defines the bits: each prediction adds its features in
// index order, and each gradient sum adds its rows in index order, every product rounded
// before it is added. They only choose which independent sums advance side by side, L to a
// vector register (the lanes of a vector never mix, so each computes as a scalar would).
//
// Each template takes an instruction set: a tag naming its vector type, which each source
// file defines for itself and compiles for that set. No instantiation is then shared between
// two files, so the linker can never hand a processor without AVX the copy built
// for it.
// For the same reason the kernels call no library template over a vector type and no
// member function of the data they read.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "kernels/layout.h"
#include "kernels/vector_lanes.h"

namespace linreg::kernels {

// An instruction set tag has:
//   Vector        Pair or Quad;
//   Narrower      the tag for the features left over, fewer than a vector's lanes, or void
//                 to sum those one by one;
//   kTileVectors  vectors of sums per pass over the rows: enough independent chains to
//                 hide the adders' latency, few enough to stay in registers.

/// N vectors, meant for registers.
template <class Isa, std::size_t N>
struct Vectors {
  VectorOf<Isa> v[N];  // NOLINT(modernize-avoid-c-arrays): std::array would be shared
  [[gnu::always_inline]] VectorOf<Isa>& operator[](std::size_t i) { return v[i]; }
};

template <class Isa>
[[gnu::always_inline]] inline const double* blockAt(const PackedView& P, std::size_t b) {
  return P.values + b * P.stride;
}

/// splat(*p), loaded as one: a broadcast from memory takes no shuffle.
template <class Isa>
[[gnu::always_inline]] inline VectorOf<Isa> splatFrom(const double* p) {
#if defined(__AVX__)
  if constexpr (kLanes<Isa> == 4) return _mm256_broadcast_sd(p);
#endif
  return splat<Isa>(*p);
}

/// The residuals of one block's rows: independent chains, each over the features in order;
/// lanes are rows. Each starts from the bias, times the row's intercept entry where the rows
/// have their own (c, the block's entries). Whether they have is a template argument, chosen
/// once per call, so that the plain fit's loops hold no test of it.
template <class Isa, bool kOwnIntercepts = false>
[[gnu::always_inline]] inline void blockResiduals(const double* x, const double* y, const double* c,
                                                  std::size_t n, const double* weights, double bias,
                                                  double* e) {
  constexpr std::size_t L = kLanes<Isa>;
  constexpr std::size_t kVectors = kBlockRows / L;
  Vectors<Isa, kVectors> s;
  for (std::size_t p = 0; p < kVectors; ++p) {
    if constexpr (kOwnIntercepts) {
      s[p] = splat<Isa>(bias) * load<Isa>(c + L * p);
    } else {
      s[p] = splat<Isa>(bias);
    }
  }
  for (std::size_t k = 0; k < n; ++k) {
    const VectorOf<Isa> w = splat<Isa>(weights[k]);
    for (std::size_t p = 0; p < kVectors; ++p) {
      s[p] = s[p] + w * load<Isa>(x + k * kBlockRows + L * p);
    }
  }
  for (std::size_t p = 0; p < kVectors; ++p) store<Isa>(e + L * p, s[p] - load<Isa>(y + L * p));
}

/// Block b's intercept entries, or null where every row's is P.intercept.
template <class Isa>
[[gnu::always_inline]] inline const double* interceptsAt(const PackedView& P, std::size_t b) {
  return P.intercepts == nullptr ? nullptr : P.intercepts + b * kBlockRows;
}

template <class Isa, bool kOwnIntercepts>
[[gnu::always_inline]] inline void residualsOf(const PackedView& P, const double* weights,
                                               double bias, std::size_t b0, std::size_t b1,
                                               double* e) {
  for (std::size_t b = b0; b < b1; ++b) {
    blockResiduals<Isa, kOwnIntercepts>(blockAt<Isa>(P, b), P.targets + b * kBlockRows,
                                        interceptsAt<Isa>(P, b), P.n, weights, bias,
                                        e + (b - b0) * kBlockRows);
  }
}

template <class Isa>
void residuals(const PackedView& P, const double* weights, double bias, std::size_t b0,
               std::size_t b1, double* e) {
  if (P.intercepts == nullptr) {
    residualsOf<Isa, false>(P, weights, bias, b0, b1, e);
  } else {
    residualsOf<Isa, true>(P, weights, bias, b0, b1, e);
  }
}

/// t[i] = lane i of each of the L vectors at x, x + stride, ..., x + (L - 1) stride (lane q
/// of t[i]: the vector at x + q stride): an L-by-L transpose in registers.
template <class Isa>
[[gnu::always_inline]] inline void loadTransposed(const double* x, std::ptrdiff_t stride,
                                                  Vectors<Isa, kLanes<Isa>>& t) {
  constexpr std::size_t L = kLanes<Isa>;
  Vectors<Isa, L> f;
  for (std::size_t q = 0; q < L; ++q) f[q] = load<Isa>(x + static_cast<std::ptrdiff_t>(q) * stride);
  if constexpr (L == 2) {
    t = {{__builtin_shufflevector(f[0], f[1], 0, 2), __builtin_shufflevector(f[0], f[1], 1, 3)}};
  } else if constexpr (L == 4) {
    // Pairs within each half first, then the halves.
    const VectorOf<Isa> lo01 = __builtin_shufflevector(f[0], f[1], 0, 4, 2, 6);
    const VectorOf<Isa> hi01 = __builtin_shufflevector(f[0], f[1], 1, 5, 3, 7);
    const VectorOf<Isa> lo23 = __builtin_shufflevector(f[2], f[3], 0, 4, 2, 6);
    const VectorOf<Isa> hi23 = __builtin_shufflevector(f[2], f[3], 1, 5, 3, 7);
    t = {{__builtin_shufflevector(lo01, lo23, 0, 1, 4, 5),
          __builtin_shufflevector(hi01, hi23, 0, 1, 4, 5),
          __builtin_shufflevector(lo01, lo23, 2, 3, 6, 7),
          __builtin_shufflevector(hi01, hi23, 2, 3, 6, 7)}};
  } else {
    static_assert(L == 8, "a transpose for each vector width");
    // Three rounds, each swapping one bit of the vector's index with the same bit of the
    // lane's: 1 (pairs), 2 (quads within the 256-bit halves), 4 (the halves).
    Vectors<Isa, L> a;
    for (std::size_t q = 0; q < L; q += 2) {
      a[q] = __builtin_shufflevector(f[q], f[q + 1], 0, 8, 2, 10, 4, 12, 6, 14);
      a[q + 1] = __builtin_shufflevector(f[q], f[q + 1], 1, 9, 3, 11, 5, 13, 7, 15);
    }
    for (std::size_t q = 0; q < L; q += 4) {
      for (std::size_t i = q; i < q + 2; ++i) {
        f[i] = __builtin_shufflevector(a[i], a[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        f[i + 2] = __builtin_shufflevector(a[i], a[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
      }
    }
    for (std::size_t i = 0; i < 4; ++i) {
      t[i] = __builtin_shufflevector(f[i], f[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
      t[i + 4] = __builtin_shufflevector(f[i], f[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
  }
}

/// t[i] = row r + i of L features (lane q: feature q), from the features whose values start
/// at x, one feature every kBlockRows.
template <class Isa>
[[gnu::always_inline]] inline void loadRows(const double* x, std::size_t r,
                                            Vectors<Isa, kLanes<Isa>>& t) {
  loadTransposed<Isa>(x + r, static_cast<std::ptrdiff_t>(kBlockRows), t);
}

/// Adds the terms of rows [0, rows) of one block to Q groups of L features, whose values
/// start at x: acc[q] holds the features Lq .. Lq + L - 1 from there, so each row's L terms
/// are one vector operation, and each lane still takes its rows in order. L rows at a time
/// are transposed in registers; the rows left over are gathered one by one. The bias's sum,
/// when it rides along, takes the same rows in the same order, each residual times the row's
/// intercept entry where the rows have their own (c), as blockResiduals takes them; and so,
/// beside it, does the sum of the residuals' squares where it is asked for (sq, withSquares).
template <bool kOwnIntercepts>
[[gnu::always_inline]] inline void addBiasTerms(const double* e, const double* c, std::size_t r,
                                                std::size_t count, double& dB, double& sq,
                                                bool withSquares) {
  if constexpr (kOwnIntercepts) {
    for (std::size_t i = 0; i < count; ++i) dB = dB + e[r + i] * c[r + i];
  } else {
    for (std::size_t i = 0; i < count; ++i) dB = dB + e[r + i];
  }
  if (withSquares) {
    for (std::size_t i = 0; i < count; ++i) sq = sq + e[r + i] * e[r + i];
  }
}

/// The bias's sum and the squares' sum, where they ride along a pass: the squares only with
/// the bias.
struct RowSums {
  double bias;
  double squares;
  bool withBias;
  bool withSquares;
};

template <class Isa, std::size_t Q, bool kOwnIntercepts>
[[gnu::always_inline]] inline void addBlockTerms(const double* x, const double* e, const double* c,
                                                 std::size_t rows, Vectors<Isa, Q>& acc,
                                                 RowSums& sums) {
  constexpr std::size_t L = kLanes<Isa>;
  std::size_t r = 0;
  for (; r + L <= rows; r += L) {
    Vectors<Isa, L> er;
    for (std::size_t i = 0; i < L; ++i) er[i] = splatFrom<Isa>(e + r + i);
    for (std::size_t q = 0; q < Q; ++q) {
      Vectors<Isa, L> t;
      loadRows<Isa>(x + L * q * kBlockRows, r, t);
      for (std::size_t i = 0; i < L; ++i) acc[q] = acc[q] + er[i] * t[i];
    }
    if (sums.withBias) {
      addBiasTerms<kOwnIntercepts>(e, c, r, L, sums.bias, sums.squares, sums.withSquares);
    }
  }
  for (; r < rows; ++r) {
    const VectorOf<Isa> er = splat<Isa>(e[r]);
    for (std::size_t q = 0; q < Q; ++q) {
      VectorOf<Isa> v;
      for (std::size_t i = 0; i < L; ++i) v[i] = x[(L * q + i) * kBlockRows + r];
      acc[q] = acc[q] + er * v;
    }
    if (sums.withBias) {
      addBiasTerms<kOwnIntercepts>(e, c, r, 1, sums.bias, sums.squares, sums.withSquares);
    }
  }
}

/// One past the last row of the blocks before b1: b1 * kBlockRows, or m at the last block.
template <class Isa>
[[gnu::always_inline]] inline std::size_t rowsEnd(std::size_t m, std::size_t b1) {
  return b1 * kBlockRows < m ? b1 * kBlockRows : m;
}

template <class Isa, std::size_t Q, bool kOwnIntercepts>
[[gnu::always_inline]] inline void addTermsOf(const PackedView& P, const double* e, std::size_t k0,
                                              std::size_t b0, std::size_t b1, Vectors<Isa, Q>& acc,
                                              RowSums& sums) {
  for (std::size_t b = b0; b < b1; ++b) {
    // Written so that the compiler sees the full blocks' kBlockRows and unrolls them.
    const std::size_t left = P.m - b * kBlockRows;
    const std::size_t rows = left < kBlockRows ? left : kBlockRows;
    addBlockTerms<Isa, Q, kOwnIntercepts>(blockAt<Isa>(P, b) + k0 * kBlockRows,
                                          e + (b - b0) * kBlockRows, interceptsAt<Isa>(P, b), rows,
                                          acc, sums);
  }
}

/// addBlockTerms for blocks [b0, b1), features k0 .. k0 + LQ - 1.
template <class Isa, std::size_t Q>
[[gnu::always_inline]] inline void addTerms(const PackedView& P, const double* e, std::size_t k0,
                                            std::size_t b0, std::size_t b1, Vectors<Isa, Q>& acc,
                                            RowSums& sums) {
  if (P.intercepts == nullptr || !sums.withBias) {
    addTermsOf<Isa, Q, false>(P, e, k0, b0, b1, acc, sums);
  } else {
    addTermsOf<Isa, Q, true>(P, e, k0, b0, b1, acc, sums);
  }
}

/// Adds the terms of the rows of blocks [b0, b1) to the running sums of features
/// [k0, k0 + LQ), held in dW[0 .. LQ), and to *dB when it is given: the bias's sum then
/// advances beside the others instead of after them, and the squares' sum (*sq, where it is
/// given with dB) beside it. The sums stay in registers throughout, so each is one long
/// chain of additions in row order.
template <class Isa, std::size_t Q>
void addTile(const PackedView& P, const double* e, std::size_t k0, std::size_t b0, std::size_t b1,
             double* dW, double* dB, double* sq) {
  constexpr std::size_t L = kLanes<Isa>;
  Vectors<Isa, Q> acc;
  for (std::size_t q = 0; q < Q; ++q) acc[q] = load<Isa>(dW + L * q);
  RowSums sums{dB != nullptr ? *dB : 0.0, sq != nullptr ? *sq : 0.0, dB != nullptr,
               dB != nullptr && sq != nullptr};
  addTerms<Isa, Q>(P, e, k0, b0, b1, acc, sums);
  for (std::size_t q = 0; q < Q; ++q) store<Isa>(dW + L * q, acc[q]);
  if (dB != nullptr) *dB = sums.bias;
  if (sums.withSquares) *sq = sums.squares;
}

template <class Isa>
[[gnu::always_inline]] inline double valueAt(const PackedView& P, std::size_t j, std::size_t k) {
  return blockAt<Isa>(P, j / kBlockRows)[k * kBlockRows + j % kBlockRows];
}

/// The same for feature k on its own, if withFeature, and for *dB (and *sq) if it is given.
template <class Isa>
void addSingle(const PackedView& P, const double* e, std::size_t k, bool withFeature,
               std::size_t b0, std::size_t b1, double* dW, double* dB, double* sq) {
  double sum = withFeature ? *dW : 0.0;
  double bias = dB != nullptr ? *dB : 0.0;
  const bool withSquares = dB != nullptr && sq != nullptr;
  double squares = withSquares ? *sq : 0.0;
  const std::size_t first = b0 * kBlockRows;
  const std::size_t end = rowsEnd<Isa>(P.m, b1);
  for (std::size_t j = first; j < end; ++j) {
    if (withFeature) sum = sum + e[j - first] * valueAt<Isa>(P, j, k);
    if (dB != nullptr) {
      bias = bias + (P.intercepts == nullptr ? e[j - first] : e[j - first] * P.intercepts[j]);
    }
    if (withSquares) squares = squares + e[j - first] * e[j - first];
  }
  if (withFeature) *dW = sum;
  if (dB != nullptr) *dB = bias;
  if (withSquares) *sq = squares;
}

/// addTile<Isa, groups> for 0 < groups <= Q.
template <class Isa, std::size_t Q>
void addGroups(std::size_t groups, const PackedView& P, const double* e, std::size_t k0,
               std::size_t b0, std::size_t b1, double* dW, double* dB, double* sq) {
  if constexpr (Q > 0) {
    if (groups == Q) return addTile<Isa, Q>(P, e, k0, b0, b1, dW, dB, sq);
    addGroups<Isa, Q - 1>(groups, P, e, k0, b0, b1, dW, dB, sq);
  }
}

/// Adds the terms of the rows of blocks [b0, b1) to the sums of features [k0, k1), held in
/// dW[0 .. k1 - k0), and, unless dB is null, to *dB, and then unless sq is null, the squares
/// of the residuals to *sq: full tiles, then one smaller tile, then what is left with narrower
/// vectors or one by one.
template <class Isa>
void featureTerms(const PackedView& P, const double* e, std::size_t k0, std::size_t k1,
                  std::size_t b0, std::size_t b1, double* dW, double* dB, double* sq) {
  constexpr std::size_t L = kLanes<Isa>;
  constexpr std::size_t kTile = Isa::kTileVectors * L;
  std::size_t k = k0;
  // dB and sq ride along with the first pass over the rows only.
  for (; k + kTile <= k1; k += kTile, dB = nullptr) {
    addTile<Isa, Isa::kTileVectors>(P, e, k, b0, b1, dW + (k - k0), dB, sq);
  }
  const std::size_t groups = (k1 - k) / L;
  if (groups > 0) {
    addGroups<Isa, Isa::kTileVectors - 1>(groups, P, e, k, b0, b1, dW + (k - k0), dB, sq);
    k += L * groups;
    dB = nullptr;
  }
  if (k == k1 && dB == nullptr) return;
  if constexpr (std::is_void_v<typename Isa::Narrower>) {
    addSingle<Isa>(P, e, k, k < k1, b0, b1, dW + (k - k0), dB, sq);
  } else {
    featureTerms<typename Isa::Narrower>(P, e, k, k1, b0, b1, dW + (k - k0), dB, sq);
  }
}

/// residuals, then featureTerms for all N features and the bias, block by block in one
/// pass: each block's residuals just before its terms. Where n is small an iteration waits
/// on the sums' chains, and the residuals, which do not depend on them, then run in their
/// shadow instead of in a phase of their own. The N + 1 sums stay in registers throughout.
template <class Isa, std::size_t N>
void residualsAndTerms(const PackedView& P, const double* weights, double bias, std::size_t b0,
                       std::size_t b1, double* e, double* dW, double* dB) {
  double sums[N + 1];  // NOLINT(modernize-avoid-c-arrays): std::array would be shared
  for (std::size_t k = 0; k < N; ++k) sums[k] = dW[k];
  sums[N] = *dB;
  for (std::size_t b = b0; b < b1; ++b) {
    const double* x = blockAt<Isa>(P, b);
    double* eb = e + (b - b0) * kBlockRows;
    blockResiduals<Isa>(x, P.targets + b * kBlockRows, nullptr, N, weights, bias, eb);
    const std::size_t left = P.m - b * kBlockRows;
    const std::size_t rows = left < kBlockRows ? left : kBlockRows;
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t k = 0; k < N; ++k) sums[k] = sums[k] + eb[r] * x[k * kBlockRows + r];
      sums[N] = sums[N] + eb[r];
    }
  }
  for (std::size_t k = 0; k < N; ++k) dW[k] = sums[k];
  *dB = sums[N];
}

/// residualsAndTerms<Isa, n> for 1 <= n <= kFusedFeatures.
template <class Isa>
void residualsAndTermsOf(const PackedView& P, const double* weights, double bias, std::size_t b0,
                         std::size_t b1, double* e, double* dW, double* dB) {
  static_assert(kFusedFeatures == 3, "an instantiation for each feature count");
  switch (P.n) {
    case 1:
      return residualsAndTerms<Isa, 1>(P, weights, bias, b0, b1, e, dW, dB);
    case 2:
      return residualsAndTerms<Isa, 2>(P, weights, bias, b0, b1, e, dW, dB);
    default:
      return residualsAndTerms<Isa, 3>(P, weights, bias, b0, b1, e, dW, dB);
  }
}

}  // namespace linreg::kernels
