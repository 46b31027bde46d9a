// m = samples (rows), n = features, p = n + 1 parameters (the weights, then the bias),
// q = p + k columns of [A Y] (k targets), R = the triangular factor, v = a Householder vector,
// dd = double-double (a value and its rounding error, unevaluated sum).
//
// The small dense kernels (those that read the packed copy are in qr_leaf_kernels.h) of the exact
// solver. They are ours, not a library's, because no linear-algebra library promises an order of
// operations: each is free to block, vectorise across a sum and fuse multiply-adds, differently on
// each processor. Here every sum takes its terms in the index order written, and every product is
// rounded before it is added, so a kernel gives the same bits wherever it runs. Only +, -, *, / and
// sqrt are used, which IEEE 754 rounds correctly on every machine (libm's functions are not, and
// differ between builds).
#pragma once

#include <cstddef>

#include "kernels/qr_leaf_kernels.h"

namespace linreg::qr {

/// Column reflections for the merges and the final factors; one formula with the leaves'.
struct Scalar {};
[[nodiscard]] inline Reflector reflector(double alpha, double sigma) {
  return reflectorOf<Scalar>(alpha, sigma);
}

/// Applies the reflection whose vector is column v's rows [j, rows), with h its head, to
/// column c's same rows.
inline void reflectColumn(const Reflector& h, const double* v, double* c, std::size_t j,
                          std::size_t rows) {
  double s = h.head * c[j];
  for (std::size_t i = j + 1; i < rows; ++i) s = s + v[i] * c[i];
  const double w = s / h.den;
  c[j] = c[j] + w * h.head;
  for (std::size_t i = j + 1; i < rows; ++i) c[i] = c[i] + w * v[i];
}

/// Reduces the 2q x q stack of two upper triangular q x q matrices (row-major), `top` over
/// `bottom`, to its R in `top`, skipping the zeros the two triangles hold: column j's
/// reflection takes top's row j and bottom's rows 0 .. j. `bottom` is scratch; w holds q
/// doubles.
inline void reduceStacked(double* top, double* bottom, std::size_t q, double* w) {
  for (std::size_t j = 0; j < q; ++j) {
    double sigma = 0.0;
    for (std::size_t i = 0; i <= j; ++i) sigma = sigma + bottom[i * q + j] * bottom[i * q + j];
    if (sigma == 0.0) continue;
    double* const row = top + j * q;
    const Reflector h = reflector(row[j], sigma);
    for (std::size_t k = j + 1; k < q; ++k) w[k] = h.head * row[k];
    for (std::size_t i = 0; i <= j; ++i) {
      const double vi = bottom[i * q + j];
      for (std::size_t k = j + 1; k < q; ++k) w[k] = w[k] + vi * bottom[i * q + k];
    }
    for (std::size_t k = j + 1; k < q; ++k) w[k] = w[k] / h.den;
    for (std::size_t k = j + 1; k < q; ++k) row[k] = row[k] + w[k] * h.head;
    for (std::size_t i = 0; i <= j; ++i) {
      const double vi = bottom[i * q + j];
      for (std::size_t k = j + 1; k < q; ++k) bottom[i * q + k] = bottom[i * q + k] + w[k] * vi;
    }
    row[j] = h.beta;
  }
}

/// Error-free transformations, written for a machine without a fused multiply-add.
/// a + b = s + e exactly (Knuth's two-sum).
struct Sum {
  double s;
  double e;
};
[[nodiscard]] inline Sum twoSum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

/// a = hi + lo exactly, each half of 26 bits or fewer (Veltkamp's split, 2^27 + 1), so that the
/// halves' products are exact; |a| below 2^995.
struct Halves {
  double hi;
  double lo;
};
[[nodiscard]] inline Halves split(double a) {
  const double c = 134217729.0 * a;
  const double hi = c - (c - a);
  return {hi, a - hi};
}

/// The rounding error of a * b, given both split: a * b = fl(a * b) + error exactly
/// (Dekker's product).
[[nodiscard]] inline double productError(double p, Halves a, Halves b) {
  return ((a.hi * b.hi - p) + a.hi * b.lo + a.lo * b.hi) + a.lo * b.lo;
}

}  // namespace linreg::qr
