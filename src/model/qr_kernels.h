// m = samples (rows), n = features, p = n + 1 parameters (the weights, then the bias),
// q = p + 1 columns of [A y], R = the triangular factor, v = a Householder vector,
// dd = double-double (a value and its rounding error, unevaluated sum).
//
// The small dense kernels of the exact solver. They are ours, not a library's, because no
// linear-algebra library promises an order of operations: each is free to block, vectorise
// across a sum and fuse multiply-adds, differently on each processor. Here every sum takes its
// terms in the index order written, and every product is rounded before it is added, so a
// kernel gives the same bits wherever it runs. Only +, -, *, / and sqrt are used, which IEEE
// 754 rounds correctly on every machine (libm's functions are not, and differ between builds).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

namespace linreg::qr {

/// The reflection that maps (alpha, x) to (beta, 0), x's squares summing to sigma > 0:
/// H = I + v v^T / den, v = (alpha - beta, x), den = beta * (alpha - beta) (which is -v^T v / 2).
struct Reflector {
  double beta;
  double head;  // alpha - beta, v's first entry
  double den;
};

[[nodiscard]] inline Reflector reflector(double alpha, double sigma) {
  const double norm = std::sqrt(alpha * alpha + sigma);
  const double beta = alpha < 0.0 ? norm : -norm;
  const double head = alpha - beta;
  return {beta, head, beta * head};
}

/// Column j's reflection h applied to columns k0 .. k0 + N - 1 of the rows j .. rows - 1 of a
/// (row-major, stride ld), and sigma made the next column's sum of squares below its diagonal
/// unless `last`. The sums w run over the rows in order, one per column; N is fixed at compile
/// time so that they stay in registers. The columns k0 .. j (at most one, k0 >= j) take a zero
/// multiple of v, which changes no value that is read again.
template <std::size_t N>
void reflectColumns(double* a, std::size_t rows, std::size_t ld, std::size_t j, std::size_t k0,
                    const Reflector& h, bool last, double& sigma) {
  std::array<double, N> w;
  double* const top = a + j * ld + k0;
  for (std::size_t t = 0; t < N; ++t) w[t] = h.head * top[t];
  for (std::size_t i = j + 1; i < rows; ++i) {
    const double* const row = a + i * ld;
    const double vi = row[j];
    for (std::size_t t = 0; t < N; ++t) w[t] = w[t] + vi * row[k0 + t];
  }
  for (std::size_t t = 0; t < N; ++t) w[t] = k0 + t > j ? w[t] / h.den : 0.0;
  for (std::size_t t = 0; t < N; ++t) top[t] = top[t] + w[t] * h.head;
  sigma = 0.0;
  const std::size_t next = j + 1 - k0;  // the next column, among the N
  for (std::size_t i = j + 1; i < rows; ++i) {
    double* const row = a + i * ld + k0;
    const double vi = a[i * ld + j];  // k0 may lie past j
    std::array<double, N> x;
    for (std::size_t t = 0; t < N; ++t) x[t] = row[t] + w[t] * vi;
    for (std::size_t t = 0; t < N; ++t) row[t] = x[t];
    if (i > j + 1 && !last) sigma = sigma + x[next] * x[next];
  }
}

/// The same for any count of columns, the sums in w (ld doubles).
inline void reflectColumns(double* a, std::size_t rows, std::size_t ld, std::size_t j,
                           std::size_t q, const Reflector& h, bool last, double& sigma, double* w) {
  double* const top = a + j * ld;
  for (std::size_t k = j + 1; k < q; ++k) w[k] = h.head * top[k];
  for (std::size_t i = j + 1; i < rows; ++i) {
    const double* const row = a + i * ld;
    const double vi = row[j];
    for (std::size_t k = j + 1; k < q; ++k) w[k] = w[k] + vi * row[k];
  }
  for (std::size_t k = j + 1; k < q; ++k) w[k] = w[k] / h.den;
  for (std::size_t k = j + 1; k < q; ++k) top[k] = top[k] + w[k] * h.head;
  sigma = 0.0;
  for (std::size_t i = j + 1; i < rows; ++i) {
    double* const row = a + i * ld;
    const double vi = row[j];
    for (std::size_t k = j + 1; k < q; ++k) row[k] = row[k] + w[k] * vi;
    if (i > j + 1 && !last) sigma = sigma + row[j + 1] * row[j + 1];
  }
}

/// The widest row, in doubles, whose reflections keep their sums in registers.
constexpr std::size_t kRegisterColumns = 32;

using Reflect = void (*)(double*, std::size_t, std::size_t, std::size_t, std::size_t,
                         const Reflector&, bool, double&);

template <std::size_t... I>
constexpr std::array<Reflect, sizeof...(I)> reflectTable(std::index_sequence<I...> /*widths*/) {
  return {&reflectColumns<2 * (I + 1)>...};
}

/// reflectColumns<N> for N = 2, 4, ..., kRegisterColumns.
inline constexpr std::array<Reflect, kRegisterColumns / 2> kReflect =
    reflectTable(std::make_index_sequence<kRegisterColumns / 2>{});

/// Reduces the rows x q matrix a (row-major, row stride ld: q rounded up to even, the padding
/// columns zero) to its R in place by Householder reflections, column by column: afterwards
/// a's rows 0 .. min(rows, q) - 1 hold R on and above the diagonal (below it, what is left of
/// the reflections). A column with nothing below its diagonal is left as it is. w holds ld
/// doubles of scratch.
inline void reduceRows(double* a, std::size_t rows, std::size_t q, std::size_t ld, double* w) {
  double sigma = 0.0;  // the sum of squares below the diagonal of the column in turn
  for (std::size_t i = 1; i < rows; ++i) sigma = sigma + a[i * ld] * a[i * ld];
  const std::size_t columns = rows < q ? rows : q;
  for (std::size_t j = 0; j < columns; ++j) {
    double* const top = a + j * ld;
    const bool last = j + 1 == q;
    if (sigma == 0.0) {
      if (!last) {
        for (std::size_t i = j + 2; i < rows; ++i) {
          sigma = sigma + a[i * ld + j + 1] * a[i * ld + j + 1];
        }
      }
      continue;
    }
    const Reflector h = reflector(top[j], sigma);
    const std::size_t k0 = (j + 1) & ~std::size_t{1};
    if (ld <= kRegisterColumns && k0 < ld) {
      kReflect[(ld - k0) / 2 - 1](a, rows, ld, j, k0, h, last, sigma);
    } else {
      reflectColumns(a, rows, ld, j, q, h, last, sigma, w);
    }
    top[j] = h.beta;
  }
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
