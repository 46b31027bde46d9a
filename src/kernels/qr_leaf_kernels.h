// m = samples (rows), n = features, k = targets, q = n + 1 + k columns of [A Y], A = [X c] the
// scaled design with its intercept's column c (1, sqrt(w) in a weighted fit, 0 without one),
// B = kBlockRows, L = lanes of a vector, ld = a leaf row's doubles (q rounded up to 4),
// v = a Householder vector, u = the sums of v's entries below the diagonal times each column,
// theta = the parameters, dd = double-double (a value and its rounding error).
//
// The exact solver's kernels that read the packed copy: a leaf's reduction to its R, and a
// leaf's terms of the refinement's gradient. Each is a template over an instruction set, as
// in packed_kernels.h: each source file instantiates them with a tag of its own, so no symbol
// built for AVX is shared with another file. Lanes never mix: a leaf's lanes are its columns,
// each lane's sums taking the rows in order; the refinement's lanes are a block's rows. So the
// bits are the same for two lanes or four, and for the scalar loop each lane stands for.
//
// A leaf's column j takes one pass over its rows: the pass applies reflection j and adds up,
// from the rows it has just rewritten, the next column's sums u (the dot products of its part
// below the diagonal with every column, and its own sum of squares), so that reflection j + 1
// needs no pass of its own for them. The first column's sums ride along with the copy.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>

#include "kernels/layout.h"
#include "kernels/vector_lanes.h"

namespace linreg::qr {

using kernels::kLanes;
using kernels::load;
using kernels::Pair;
using kernels::Quad;
using kernels::splat;
using kernels::store;
using kernels::VectorOf;

/// The reflection that maps (alpha, x) to (beta, 0), x's squares summing to sigma > 0:
/// H = I + v v^T / den, v = (alpha - beta, x), den = beta * (alpha - beta) (which is -v^T v / 2).
struct Reflector {
  double beta;
  double head;  // alpha - beta, v's first entry
  double den;
};

template <class Isa>
[[gnu::always_inline]] inline Reflector reflectorOf(double alpha, double sigma) {
  const double norm = std::sqrt(alpha * alpha + sigma);
  const double beta = alpha < 0.0 ? norm : -norm;
  const double head = alpha - beta;
  return {beta, head, beta * head};
}

/// A leaf row's doubles: whole vectors of either width, the same for every instruction set.
[[nodiscard, gnu::always_inline]] constexpr std::size_t leafStride(std::size_t q) {
  return (q + 3) / 4 * 4;
}

/// N vectors, meant for registers.
template <class Isa, std::size_t N>
struct Vectors {
  VectorOf<Isa> v[N];  // NOLINT(modernize-avoid-c-arrays): std::array would be shared
  [[gnu::always_inline]] VectorOf<Isa>& operator[](std::size_t i) { return v[i]; }
};

/// u[k] += a_i,c * a_i,k over rows [i0, i1) in order, for the N vectors of columns from k0.
template <class Isa, std::size_t N>
[[gnu::always_inline]] inline void addProducts(const double* a, std::size_t ld, std::size_t i0,
                                               std::size_t i1, std::size_t c, std::size_t k0,
                                               double* u) {
  constexpr std::size_t L = kLanes<Isa>;
  Vectors<Isa, N> s;
  for (std::size_t t = 0; t < N; ++t) s[t] = load<Isa>(u + k0 + L * t);
  for (std::size_t i = i0; i < i1; ++i) {
    const double* const row = a + i * ld;
    const VectorOf<Isa> x = splat<Isa>(row[c]);
    for (std::size_t t = 0; t < N; ++t) s[t] = s[t] + x * load<Isa>(row + k0 + L * t);
  }
  for (std::size_t t = 0; t < N; ++t) store<Isa>(u + k0 + L * t, s[t]);
}

/// Reflection j of a leaf on its rows [j + 1, rows), with w (already divided by den, zero for
/// the columns up to j) in the N vectors of columns from k0, and, unless `last`, the next
/// column's sums u over the rows after j + 1 from the new values.
template <class Isa, std::size_t N>
void reflectPass(double* a, std::size_t rows, std::size_t ld, std::size_t j, std::size_t k0,
                 const double* w, bool last, double* u) {
  constexpr std::size_t L = kLanes<Isa>;
  Vectors<Isa, N> wv;
  Vectors<Isa, N> s;
  for (std::size_t t = 0; t < N; ++t) {
    wv[t] = load<Isa>(w + k0 + L * t);
    s[t] = splat<Isa>(0.0);
  }
  const std::size_t c = j + 1;  // the next column
  for (std::size_t i = j + 1; i < rows; ++i) {
    double* const row = a + i * ld;
    const VectorOf<Isa> vi = splat<Isa>(row[j]);
    Vectors<Isa, N> x;
    for (std::size_t t = 0; t < N; ++t) {
      x[t] = load<Isa>(row + k0 + L * t) + wv[t] * vi;
      store<Isa>(row + k0 + L * t, x[t]);
    }
    if (last || i == j + 1) continue;
    const VectorOf<Isa> xc = splat<Isa>(row[c]);
    for (std::size_t t = 0; t < N; ++t) s[t] = s[t] + xc * x[t];
  }
  for (std::size_t t = 0; t < N; ++t) store<Isa>(u + k0 + L * t, s[t]);
}

/// The widest leaf row whose passes keep their sums in registers.
constexpr std::size_t kRegisterColumns = 32;

/// f<N>(args...) for N = count, 1 <= count <= kRegisterColumns / L.
template <class Isa, std::size_t N = kRegisterColumns / kLanes<Isa>>
[[gnu::always_inline]] inline void passOf(std::size_t count, double* a, std::size_t rows,
                                          std::size_t ld, std::size_t j, std::size_t k0,
                                          const double* w, bool last, double* u) {
  if constexpr (N > 0) {
    if (count == N) return reflectPass<Isa, N>(a, rows, ld, j, k0, w, last, u);
    passOf<Isa, N - 1>(count, a, rows, ld, j, k0, w, last, u);
  }
}

template <class Isa, std::size_t N = kRegisterColumns / kLanes<Isa>>
[[gnu::always_inline]] inline void productsOf(std::size_t count, const double* a, std::size_t ld,
                                              std::size_t i0, std::size_t i1, std::size_t c,
                                              std::size_t k0, double* u) {
  if constexpr (N > 0) {
    if (count == N) return addProducts<Isa, N>(a, ld, i0, i1, c, k0, u);
    productsOf<Isa, N - 1>(count, a, ld, i0, i1, c, k0, u);
  }
}

/// Columns [k0, ld) a group of at most kRegisterColumns at a time.
template <class Isa>
void products(const double* a, std::size_t ld, std::size_t i0, std::size_t i1, std::size_t c,
              std::size_t k0, double* u) {
  constexpr std::size_t L = kLanes<Isa>;
  for (std::size_t k = k0; k < ld; k += kRegisterColumns) {
    const std::size_t width = ld - k < kRegisterColumns ? ld - k : kRegisterColumns;
    productsOf<Isa>(width / L, a, ld, i0, i1, c, k, u);
  }
}

/// Reflection j over columns [k0, ld): one pass where they fit in registers; beyond, the
/// groups of columns from the second on, then the first with the next column's sums, then
/// the sums of the rest from the rewritten rows.
template <class Isa>
void reflect(double* a, std::size_t rows, std::size_t ld, std::size_t j, std::size_t k0,
             const double* w, bool last, double* u) {
  constexpr std::size_t L = kLanes<Isa>;
  if (ld - k0 <= kRegisterColumns)
    return passOf<Isa>((ld - k0) / L, a, rows, ld, j, k0, w, last, u);
  for (std::size_t k = k0 + kRegisterColumns; k < ld; k += kRegisterColumns) {
    const std::size_t width = ld - k < kRegisterColumns ? ld - k : kRegisterColumns;
    passOf<Isa>(width / L, a, rows, ld, j, k, w, true, u);
  }
  passOf<Isa>(kRegisterColumns / L, a, rows, ld, j, k0, w, last, u);
  if (!last)
    products<Isa>(a, ld, j + 2 < rows ? j + 2 : rows, rows, j + 1, k0 + kRegisterColumns, u);
}

/// t[r] = row r of L features (lane l: feature l) from the L features whose values start at
/// x, one feature every kBlockRows.
template <class Isa>
[[gnu::always_inline]] inline void transpose(const double* x, Vectors<Isa, kLanes<Isa>>& t) {
  constexpr std::size_t L = kLanes<Isa>;
  Vectors<Isa, L> f;  // f[l] = feature l of the L rows
  for (std::size_t l = 0; l < L; ++l) f[l] = load<Isa>(x + l * kBlockRows);
  if constexpr (L == 2) {
    t[0] = __builtin_shufflevector(f[0], f[1], 0, 2);
    t[1] = __builtin_shufflevector(f[0], f[1], 1, 3);
  } else {
    static_assert(L == 4, "a transpose for each vector width");
    const VectorOf<Isa> lo01 = __builtin_shufflevector(f[0], f[1], 0, 4, 2, 6);
    const VectorOf<Isa> hi01 = __builtin_shufflevector(f[0], f[1], 1, 5, 3, 7);
    const VectorOf<Isa> lo23 = __builtin_shufflevector(f[2], f[3], 0, 4, 2, 6);
    const VectorOf<Isa> hi23 = __builtin_shufflevector(f[2], f[3], 1, 5, 3, 7);
    t[0] = __builtin_shufflevector(lo01, lo23, 0, 1, 4, 5);
    t[1] = __builtin_shufflevector(hi01, hi23, 0, 1, 4, 5);
    t[2] = __builtin_shufflevector(lo01, lo23, 2, 3, 6, 7);
    t[3] = __builtin_shufflevector(hi01, hi23, 2, 3, 6, 7);
  }
}

/// Copies the `count` rows of packed block b of [A Y] into a (ld doubles a row, the padding
/// columns zero).
template <class Isa>
[[gnu::always_inline]] inline void copyBlock(const PackedView& P, std::size_t b, std::size_t count,
                                             std::size_t ld, double* a) {
  constexpr std::size_t L = kLanes<Isa>;
  const std::size_t n = P.n;
  const double* const x = P.values + b * P.stride;
  const double* const c = P.intercepts == nullptr ? nullptr : P.intercepts + b * kBlockRows;
  // Whole groups of L rows and L features transposed in registers, the rest one by one.
  const std::size_t wide = count == kBlockRows ? n / L * L : 0;
  for (std::size_t i = 0; i < count; i += L) {
    for (std::size_t k = 0; k < wide; k += L) {
      Vectors<Isa, L> t;
      transpose<Isa>(x + k * kBlockRows + i, t);
      for (std::size_t r = 0; r < L; ++r) store<Isa>(a + (i + r) * ld + k, t[r]);
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    double* const row = a + i * ld;
    for (std::size_t k = wide; k < n; ++k) row[k] = x[k * kBlockRows + i];
    row[n] = c == nullptr ? P.intercept : c[i];
    for (std::size_t t = 0; t < P.targetCount; ++t) {
      row[n + 1 + t] = P.allTargets[t][b * kBlockRows + i];
    }
    for (std::size_t k = n + 1 + P.targetCount; k < ld; ++k) row[k] = 0.0;
  }
}

/// Copies the rows of packed blocks [b0, b1) of [A Y] into a (ld doubles a row, the padding
/// columns zero) and sets u to column 0's sums over the rows after the first; returns the
/// row count.
template <class Isa>
std::size_t copyLeaf(const PackedView& P, std::size_t b0, std::size_t b1, std::size_t ld, double* a,
                     double* u) {
  for (std::size_t k = 0; k < ld; ++k) u[k] = 0.0;
  std::size_t rows = 0;
  for (std::size_t b = b0; b < b1; ++b) {
    const std::size_t left = P.m - b * kBlockRows;
    const std::size_t count = left < kBlockRows ? left : kBlockRows;
    copyBlock<Isa>(P, b, count, ld, a + rows * ld);
    // Over the block just copied, while it is in the first-level cache.
    products<Isa>(a, ld, rows == 0 ? 1 : rows, rows + count, 0, 0, u);
    rows += count;
  }
  return rows;
}

/// r (q x q) = R from the leaf's reduced rows, zero below the diagonal and past the rows.
template <class Isa>
void writeR(const double* a, std::size_t rows, std::size_t q, std::size_t ld, double* r) {
  for (std::size_t i = 0; i < q; ++i) {
    for (std::size_t k = 0; k < q; ++k) r[i * q + k] = i < rows && k >= i ? a[i * ld + k] : 0.0;
  }
}

/// Copies the rows of packed blocks [b0, b1) of [A Y], reduces them to their R by Householder
/// reflections column by column and writes R (q x q, row-major, zero below the diagonal and
/// in the rows past the leaf's) to r. A column with nothing below its diagonal is left as it
/// is. a holds the leaf's rows, ld doubles each; u and w hold ld doubles each.
template <class Isa>
void reduceLeaf(const PackedView& P, std::size_t b0, std::size_t b1, double* a, double* u,
                double* w, double* r) {
  constexpr std::size_t L = kLanes<Isa>;
  const std::size_t q = P.n + 1 + P.targetCount;
  const std::size_t ld = leafStride(q);
  const std::size_t rows = copyLeaf<Isa>(P, b0, b1, ld, a, u);
  const std::size_t columns = rows < q ? rows : q;
  for (std::size_t j = 0; j < columns; ++j) {
    double* const top = a + j * ld;
    const bool last = j + 1 == q;
    const std::size_t k0 = j / L * L;
    if (u[j] == 0.0) {
      if (last) continue;
      for (std::size_t k = k0; k < ld; ++k) u[k] = 0.0;
      products<Isa>(a, ld, j + 2 < rows ? j + 2 : rows, rows, j + 1, k0, u);
      continue;
    }
    const Reflector h = reflectorOf<Isa>(top[j], u[j]);
    for (std::size_t k = k0; k < ld; ++k) w[k] = k > j ? (h.head * top[k] + u[k]) / h.den : 0.0;
    for (std::size_t k = j + 1; k < ld; ++k) top[k] = top[k] + w[k] * h.head;
    reflect<Isa>(a, rows, ld, j, k0, w, last, u);
    top[j] = h.beta;
  }
  writeR<Isa>(a, rows, q, ld, r);
}

// The refinement's error-free transformations, lane by lane, written for a machine without a
// fused multiply-add.

/// a + b = s + e exactly (Knuth's two-sum).
template <class Isa>
[[gnu::always_inline]] inline void twoSum(VectorOf<Isa> a, VectorOf<Isa> b, VectorOf<Isa>& s,
                                          VectorOf<Isa>& e) {
  s = a + b;
  const VectorOf<Isa> bb = s - a;
  e = (a - (s - bb)) + (b - bb);
}

/// a = hi + lo exactly, halves of 26 bits or fewer (Veltkamp's split), |a| below 2^995.
template <class Isa>
[[gnu::always_inline]] inline void split(VectorOf<Isa> a, VectorOf<Isa>& hi, VectorOf<Isa>& lo) {
  const VectorOf<Isa> c = splat<Isa>(134217729.0) * a;
  hi = c - (c - a);
  lo = a - hi;
}

/// The rounding error of p = fl(a * b), both split (Dekker's product).
template <class Isa>
[[gnu::always_inline]] inline VectorOf<Isa> productError(VectorOf<Isa> p, VectorOf<Isa> ahi,
                                                         VectorOf<Isa> alo, VectorOf<Isa> bhi,
                                                         VectorOf<Isa> blo) {
  return ((ahi * bhi - p) + ahi * blo + alo * bhi) + alo * blo;
}

/// The residuals y - A theta of a block's rows in dd (hi + lo, normalised), the intercept's
/// term first (its entries c, where given, times the bias), then each row's features in
/// order, with their products exact; zero for the rows from `valid` on. thi and tlo hold
/// theta split, the bias's too.
template <class Isa>
[[gnu::always_inline]] inline void blockResiduals(const double* x, const double* y, const double* c,
                                                  std::size_t n, std::size_t valid,
                                                  const double* theta, const double* thi,
                                                  const double* tlo,
                                                  Vectors<Isa, kBlockRows / kLanes<Isa>>& hi,
                                                  Vectors<Isa, kBlockRows / kLanes<Isa>>& lo) {
  constexpr std::size_t L = kLanes<Isa>;
  constexpr std::size_t V = kBlockRows / L;
  using Vector = VectorOf<Isa>;
  if (c == nullptr) {
    const Vector bias = splat<Isa>(-theta[n]);
    for (std::size_t v = 0; v < V; ++v) twoSum<Isa>(load<Isa>(y + L * v), bias, hi[v], lo[v]);
  } else {
    const Vector th = splat<Isa>(theta[n]);
    const Vector h = splat<Isa>(thi[n]);
    const Vector l = splat<Isa>(tlo[n]);
    for (std::size_t v = 0; v < V; ++v) {
      const Vector a = load<Isa>(c + L * v);
      const Vector prod = a * th;
      Vector ahi;
      Vector alo;
      split<Isa>(a, ahi, alo);
      const Vector error = productError<Isa>(prod, ahi, alo, h, l);
      Vector e;
      twoSum<Isa>(load<Isa>(y + L * v), -prod, hi[v], e);
      lo[v] = e - error;
    }
  }
  for (std::size_t k = 0; k < n; ++k) {
    const Vector th = splat<Isa>(theta[k]);
    const Vector h = splat<Isa>(thi[k]);
    const Vector l = splat<Isa>(tlo[k]);
    for (std::size_t v = 0; v < V; ++v) {
      const Vector a = load<Isa>(x + k * kBlockRows + L * v);
      const Vector prod = a * th;
      Vector ahi;
      Vector alo;
      split<Isa>(a, ahi, alo);
      const Vector error = productError<Isa>(prod, ahi, alo, h, l);
      Vector s;
      Vector e;
      twoSum<Isa>(hi[v], -prod, s, e);
      hi[v] = s;
      lo[v] = lo[v] + (e - error);
    }
  }
  for (std::size_t v = 0; v < V; ++v) {
    const Vector s = hi[v] + lo[v];
    lo[v] = lo[v] - (s - hi[v]);
    hi[v] = s;
  }
  if (valid == kBlockRows) return;
  for (std::size_t v = 0; v < V; ++v) {
    for (std::size_t i = 0; i < L; ++i) {
      if (L * v + i >= valid) {
        hi[v][i] = 0.0;
        lo[v][i] = 0.0;
      }
    }
  }
}

/// Adds the terms x_k (hi + lo) of a block's rows to the dd sums S + E, kBlockRows lanes per
/// entry of g, the bias's last (the residuals themselves, or times c where it is given).
template <class Isa>
[[gnu::always_inline]] inline void addBlockTerms(const double* x, const double* c, std::size_t n,
                                                 Vectors<Isa, kBlockRows / kLanes<Isa>>& hi,
                                                 Vectors<Isa, kBlockRows / kLanes<Isa>>& lo,
                                                 double* S, double* E) {
  constexpr std::size_t L = kLanes<Isa>;
  constexpr std::size_t V = kBlockRows / L;
  using Vector = VectorOf<Isa>;
  Vectors<Isa, V> rhi;
  Vectors<Isa, V> rlo;
  for (std::size_t v = 0; v < V; ++v) split<Isa>(hi[v], rhi[v], rlo[v]);
  for (std::size_t k = 0; k <= n; ++k) {
    double* const s = S + k * kBlockRows;
    double* const e = E + k * kBlockRows;
    for (std::size_t v = 0; v < V; ++v) {
      Vector t;
      Vector te;
      if (k == n && c == nullptr) {
        twoSum<Isa>(load<Isa>(s + L * v), hi[v], t, te);
        store<Isa>(s + L * v, t);
        store<Isa>(e + L * v, load<Isa>(e + L * v) + (te + lo[v]));
        continue;
      }
      const Vector a = load<Isa>((k == n ? c : x + k * kBlockRows) + L * v);
      const Vector prod = a * hi[v];
      Vector ahi;
      Vector alo;
      split<Isa>(a, ahi, alo);
      const Vector error = productError<Isa>(prod, ahi, alo, rhi[v], rlo[v]);
      twoSum<Isa>(load<Isa>(s + L * v), prod, t, te);
      store<Isa>(s + L * v, t);
      store<Isa>(e + L * v, load<Isa>(e + L * v) + ((te + error) + a * lo[v]));
    }
  }
}

/// Adds the terms of g = A^T (y - A theta) of packed blocks [b0, b1) to the dd sums S + E, a
/// block's kBlockRows lanes per entry of g (the bias's last), each lane's sums in row order.
/// theta comes split in thi and tlo. The padding rows add nothing.
template <class Isa>
void gradientTerms(const PackedView& P, std::size_t b0, std::size_t b1, const double* theta,
                   const double* thi, const double* tlo, double* S, double* E) {
  constexpr std::size_t V = kBlockRows / kLanes<Isa>;
  for (std::size_t b = b0; b < b1; ++b) {
    const double* const x = P.values + b * P.stride;
    const double* const c = P.intercepts == nullptr ? nullptr : P.intercepts + b * kBlockRows;
    const std::size_t left = P.m - b * kBlockRows;
    Vectors<Isa, V> hi;
    Vectors<Isa, V> lo;
    blockResiduals<Isa>(x, P.targets + b * kBlockRows, c, P.n,
                        left < kBlockRows ? left : kBlockRows, theta, thi, tlo, hi, lo);
    addBlockTerms<Isa>(x, c, P.n, hi, lo, S, E);
  }
}

/// sum plus the squares of the residuals of packed blocks [b0, b1)'s rows, in row order: each
/// the bias plus the weighted features in order, minus the target, as training's kernels
/// compute it, and each square rounded before it is added.
template <class Isa>
double addResidualSquares(const PackedView& P, std::size_t b0, std::size_t b1, const double* w,
                          double bias, double sum) {
  constexpr std::size_t L = kLanes<Isa>;
  constexpr std::size_t V = kBlockRows / L;
  for (std::size_t b = b0; b < b1; ++b) {
    const double* const x = P.values + b * P.stride;
    const double* const y = P.targets + b * kBlockRows;
    const double* const c = P.intercepts == nullptr ? nullptr : P.intercepts + b * kBlockRows;
    Vectors<Isa, V> s;
    for (std::size_t v = 0; v < V; ++v) {
      s[v] = c == nullptr ? splat<Isa>(bias) : splat<Isa>(bias) * load<Isa>(c + L * v);
    }
    for (std::size_t k = 0; k < P.n; ++k) {
      const VectorOf<Isa> wk = splat<Isa>(w[k]);
      for (std::size_t v = 0; v < V; ++v) s[v] = s[v] + wk * load<Isa>(x + k * kBlockRows + L * v);
    }
    double e[kBlockRows];  // NOLINT(modernize-avoid-c-arrays): std::array would be shared
    for (std::size_t v = 0; v < V; ++v) store<Isa>(e + L * v, s[v] - load<Isa>(y + L * v));
    const std::size_t left = P.m - b * kBlockRows;
    const std::size_t valid = left < kBlockRows ? left : kBlockRows;
    for (std::size_t i = 0; i < valid; ++i) sum = sum + e[i] * e[i];
  }
  return sum;
}

}  // namespace linreg::qr
