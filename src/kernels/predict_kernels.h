// m = rows to predict, n = features, L = lanes of a vector.
//
// Prediction on raw rows where they lie, lanes across rows: each lane is one row's chain,
// bias + w_0 v_0 + w_1 v_1 + ... in feature order, each value scaled as ColumnScale scales
// it, (x * factor - shift) / span (factor 1/2 where the range overflows; 1, 0 and 1 for a
// column taken as it is, which gives x itself), so every lane has the bits of the scalar loop.
// Rows whose values lie side by side are transposed in registers, columns that do are read a
// few columns at a time over all the rows of a call, any other strides are gathered.
#pragma once

#include <cstddef>

#include "kernels/kernels.h"
#include "kernels/packed_kernels.h"
#include "kernels/vector_lanes.h"

namespace linreg::kernels {

/// s + w_k * scaled x, with x the values of feature k of L rows.
template <class Isa>
[[gnu::always_inline]] inline VectorOf<Isa> addScaledTerm(const PredictView& P, std::size_t k,
                                                          VectorOf<Isa> s, VectorOf<Isa> x) {
  const VectorOf<Isa> v = (x * splatFrom<Isa>(P.factors + k) - splatFrom<Isa>(P.shifts + k)) /
                          splatFrom<Isa>(P.spans + k);
  return s + splatFrom<Isa>(P.weights + k) * v;
}

/// Feature k of rows r .. r + L - 1, one by one.
template <class Isa>
[[gnu::always_inline]] inline VectorOf<Isa> gatherFeature(const PredictView& P, std::size_t r,
                                                          std::size_t k) {
  constexpr std::size_t L = kLanes<Isa>;
  double lanes[L];  // NOLINT(modernize-avoid-c-arrays): std::array would be shared
  for (std::size_t q = 0; q < L; ++q) {
    lanes[q] = P.x[static_cast<std::ptrdiff_t>(r + q) * P.rowStride +
                   static_cast<std::ptrdiff_t>(k) * P.columnStride];
  }
  return load<Isa>(lanes);
}

/// The predictions of rows r .. r + L - 1.
template <class Isa>
[[gnu::always_inline]] inline VectorOf<Isa> predictLanes(const PredictView& P, std::size_t r) {
  constexpr std::size_t L = kLanes<Isa>;
  VectorOf<Isa> s = splat<Isa>(P.bias);
  std::size_t k = 0;
  // Rows without features may have no values at all, not even a place to point into.
  if (P.columnStride == 1 && P.n >= L) {
    const double* const row = P.x + static_cast<std::ptrdiff_t>(r) * P.rowStride;
    for (; k + L <= P.n; k += L) {
      Vectors<Isa, L> t;  // t[q]: feature k + q of the L rows
      loadTransposed<Isa>(row + k, P.rowStride, t);
      for (std::size_t q = 0; q < L; ++q) s = addScaledTerm<Isa>(P, k + q, s, t[q]);
    }
  }
  for (; k < P.n; ++k) s = addScaledTerm<Isa>(P, k, s, gatherFeature<Isa>(P, r, k));
  return s;
}

/// Columns [k, k + G) added to the sums s of rows [0, rows) (a multiple of L), each
/// row's terms in feature order: G columns stream at once, and each column's scaling and
/// weight are held in registers. kFirst: the sums start from the bias, not from s.
template <class Isa, std::size_t G, bool kFirst = false>
[[gnu::always_inline]] inline void addColumns(const PredictView& P, std::size_t k, std::size_t rows,
                                              double* s) {
  constexpr std::size_t L = kLanes<Isa>;
  Vectors<Isa, G> factor;
  Vectors<Isa, G> shift;
  Vectors<Isa, G> span;
  Vectors<Isa, G> weight;
  const double* column[G];  // NOLINT(modernize-avoid-c-arrays): std::array would be shared
  for (std::size_t q = 0; q < G; ++q) {
    factor[q] = splat<Isa>(P.factors[k + q]);
    shift[q] = splat<Isa>(P.shifts[k + q]);
    span[q] = splat<Isa>(P.spans[k + q]);
    weight[q] = splat<Isa>(P.weights[k + q]);
    column[q] = P.x + static_cast<std::ptrdiff_t>(k + q) * P.columnStride;
  }
  for (std::size_t r = 0; r < rows; r += L) {
    VectorOf<Isa> sum = kFirst ? splat<Isa>(P.bias) : load<Isa>(s + r);
    for (std::size_t q = 0; q < G; ++q) {
      sum = sum + weight[q] * ((load<Isa>(column[q] + r) * factor[q] - shift[q]) / span[q]);
    }
    store<Isa>(s + r, sum);
  }
}

/// Rows [0, rows) of columns that lie side by side, rows a multiple of L: a few columns at a
/// time over all the rows, so that each streams from memory, the sums kept in s (the caller
/// keeps them within its cache).
template <class Isa>
[[gnu::always_inline]] inline void predictColumns(const PredictView& P, std::size_t rows,
                                                  double* s) {
  constexpr std::size_t G = 4;
  std::size_t k = 0;
  if (P.n >= G) {
    addColumns<Isa, G, true>(P, 0, rows, s);
    k = G;
  } else {
    constexpr std::size_t L = kLanes<Isa>;
    for (std::size_t r = 0; r < rows; r += L) store<Isa>(s + r, splat<Isa>(P.bias));
  }
  for (; k + G <= P.n; k += G) addColumns<Isa, G>(P, k, rows, s);
  switch (P.n - k) {
    case 3:
      return addColumns<Isa, 3>(P, k, rows, s);
    case 2:
      return addColumns<Isa, 2>(P, k, rows, s);
    case 1:
      return addColumns<Isa, 1>(P, k, rows, s);
    default:
      return;
  }
}

template <class Isa>
void predictRows(const PredictView& P, double* out) {
  constexpr std::size_t L = kLanes<Isa>;
  const std::size_t whole = P.m - P.m % L;
  if (P.rowStride == 1 && P.columnStride != 1) {
    predictColumns<Isa>(P, whole, out);
  } else {
    for (std::size_t r = 0; r < whole; r += L) store<Isa>(out + r, predictLanes<Isa>(P, r));
  }
  for (std::size_t r = whole; r < P.m; ++r) {
    double s = P.bias;
    for (std::size_t k = 0; k < P.n; ++k) {
      const double x = P.x[static_cast<std::ptrdiff_t>(r) * P.rowStride +
                           static_cast<std::ptrdiff_t>(k) * P.columnStride];
      s = s + P.weights[k] * ((x * P.factors[k] - P.shifts[k]) / P.spans[k]);
    }
    out[r] = s;
  }
}

/// The copy's rows, transposed in registers L rows by L features at a time, the features left
/// over gathered; each value scaled by the prediction's one formula, ColumnScale's bits.
template <class Isa>
void packBlock(const PackView& S, std::size_t j0, double* block) {
  constexpr std::size_t L = kLanes<Isa>;
  static_assert(kBlockRows % L == 0, "whole vectors to a block");
  const auto scaled = [&](std::size_t k, VectorOf<Isa> x) {
    return (x * splatFrom<Isa>(S.factors + k) - splatFrom<Isa>(S.shifts + k)) /
           splatFrom<Isa>(S.spans + k);
  };
  for (std::size_t r = 0; r < kBlockRows; r += L) {
    const double* const rows = S.x + static_cast<std::ptrdiff_t>(j0 + r) * S.rowStride;
    std::size_t k = 0;
    for (; k + L <= S.n; k += L) {
      Vectors<Isa, L> t;  // t[q]: feature k + q of the L rows
      loadTransposed<Isa>(rows + k, S.rowStride, t);
      for (std::size_t q = 0; q < L; ++q) {
        store<Isa>(block + (k + q) * kBlockRows + r, scaled(k + q, t[q]));
      }
    }
    for (; k < S.n; ++k) {
      double lanes[L];  // NOLINT(modernize-avoid-c-arrays): std::array would be shared
      for (std::size_t q = 0; q < L; ++q) {
        lanes[q] =
            rows[static_cast<std::ptrdiff_t>(q) * S.rowStride + static_cast<std::ptrdiff_t>(k)];
      }
      store<Isa>(block + k * kBlockRows + r, scaled(k, load<Isa>(lanes)));
    }
  }
}

}  // namespace linreg::kernels
