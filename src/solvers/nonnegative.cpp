// p = parameters, R = the p x p triangular factor, z = Qᵀy's first p entries, x = the iterate,
// s = the least-squares solution on the passive set, w = Rᵀ(z − Rx), the cost's descent
// direction, whose sign says which constrained parameter may leave zero.
//
// Lawson and Hanson's method: parameters are passive (free to move) or active (held at 0).
// While some active parameter's w is positive, the largest (the first of equals) turns passive;
// the least-squares solution on the passive set then replaces x, or where it would take a
// constrained parameter below 0, x moves towards it as far as the constraints allow and the
// parameters that reach 0 turn active again.
#include "solvers/nonnegative.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/qr_kernels.h"

namespace linreg::internal {

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

/// The least-squares solution of R s = z on the passive columns (ascending), 0 on the others:
/// Householder QR of those columns in order, then back-substitution; a column whose diagonal
/// ends within `negligible` of zero adds nothing and gets 0.
std::vector<double> solveOn(const std::vector<double>& R, const std::vector<double>& z,
                            std::size_t p, const std::vector<bool>& passive, double negligible) {
  std::vector<std::size_t> columns;
  for (std::size_t k = 0; k < p; ++k) {
    if (passive[k]) columns.push_back(k);
  }
  const std::size_t q = columns.size();
  // M's column j (R's column columns[j]) at M[j * p], then b = z as column q.
  std::vector<double> M((q + 1) * p);
  for (std::size_t j = 0; j < q; ++j) {
    for (std::size_t i = 0; i < p; ++i) M[j * p + i] = R[i * p + columns[j]];
  }
  std::copy(z.begin(), z.end(), M.begin() + static_cast<std::ptrdiff_t>(q * p));
  for (std::size_t j = 0; j < q && j < p; ++j) {
    double* const v = &M[j * p];
    double sigma = 0.0;
    for (std::size_t i = j + 1; i < p; ++i) sigma = sigma + v[i] * v[i];
    if (sigma == 0.0) continue;
    const qr::Reflector h = qr::reflector(v[j], sigma);
    for (std::size_t k = j + 1; k <= q; ++k) qr::reflectColumn(h, v, &M[k * p], j, p);
    v[j] = h.beta;
    for (std::size_t i = j + 1; i < p; ++i) v[i] = 0.0;
  }
  std::vector<double> x(q, 0.0);
  const double* const b = &M[q * p];
  for (std::size_t j = std::min(q, p); j-- > 0;) {
    double s = b[j];
    for (std::size_t k = j + 1; k < std::min(q, p); ++k) s = s - M[k * p + j] * x[k];
    const double d = M[j * p + j];
    x[j] = std::abs(d) > negligible ? s / d : 0.0;
  }
  std::vector<double> out(p, 0.0);
  for (std::size_t j = 0; j < q; ++j) out[columns[j]] = x[j];
  return out;
}

/// w = Rᵀ(z − Rx), each sum in index order.
std::vector<double> descent(const std::vector<double>& R, const std::vector<double>& z,
                            std::size_t p, const std::vector<double>& x) {
  std::vector<double> r(p);
  for (std::size_t i = 0; i < p; ++i) {
    double s = 0.0;
    for (std::size_t k = i; k < p; ++k) s = s + R[i * p + k] * x[k];
    r[i] = z[i] - s;
  }
  std::vector<double> w(p);
  for (std::size_t k = 0; k < p; ++k) {
    double s = 0.0;
    for (std::size_t i = 0; i <= k; ++i) s = s + R[i * p + k] * r[i];
    w[k] = s;
  }
  return w;
}

double largestMagnitude(const std::vector<double>& v) {
  double most = 0.0;
  for (const double x : v) most = std::max(most, std::abs(x));
  return most;
}

/// The constrained parameter not passive whose w is the largest above `flat` (the first of
/// equals), or p where there is none.
std::size_t nextToFree(const std::vector<double>& w, const std::vector<bool>& passive,
                       std::size_t p, std::size_t constrained, double flat) {
  std::size_t next = p;
  for (std::size_t k = 0; k < constrained; ++k) {
    if (!passive[k] && w[k] > flat && (next == p || w[k] > w[next])) next = k;
  }
  return next;
}

/// The inner loop: x moves to the passive set's solution, or as far towards it as the
/// constraints allow, the parameters that reach 0 turning active, until the solution is
/// feasible.
void moveTowardsSolution(const std::vector<double>& R, const std::vector<double>& z, std::size_t p,
                         std::size_t constrained, double negligible, std::vector<bool>& passive,
                         std::vector<double>& x) {
  for (std::size_t step = 0; step < 3 * p; ++step) {
    const std::vector<double> s = solveOn(R, z, p, passive, negligible);
    // How far x may move towards s before a constrained parameter would go below 0.
    bool feasible = true;
    double alpha = 1.0;
    for (std::size_t k = 0; k < constrained; ++k) {
      if (!passive[k] || s[k] > 0.0) continue;
      feasible = false;
      const double gap = x[k] - s[k];
      alpha = std::min(alpha, gap > 0.0 ? x[k] / gap : 0.0);
    }
    if (feasible) {
      x = s;
      return;
    }
    for (std::size_t k = 0; k < p; ++k) x[k] = x[k] + alpha * (s[k] - x[k]);
    for (std::size_t k = 0; k < constrained; ++k) {
      if (passive[k] && x[k] <= 0.0) {
        passive[k] = false;
        x[k] = 0.0;
      }
    }
  }
}

}  // namespace

std::vector<double> nonNegativeLeastSquares(const std::vector<double>& R,
                                            const std::vector<double>& z, std::size_t p,
                                            std::size_t constrained) {
  const double size = largestMagnitude(R);
  const double negligible = static_cast<double>(p) * kEpsilon * size;
  // A descent direction that rounding alone could give counts for nothing.
  const double flat = 10.0 * static_cast<double>(p) * kEpsilon * size * largestMagnitude(z);
  std::vector<bool> passive(p, false);
  for (std::size_t k = constrained; k < p; ++k) passive[k] = true;
  std::vector<double> x = solveOn(R, z, p, passive, negligible);
  // Each turn adds a parameter; 3p of them is as many as the method takes in practice.
  for (std::size_t turn = 0; turn < 3 * p; ++turn) {
    const std::size_t next = nextToFree(descent(R, z, p, x), passive, p, constrained, flat);
    if (next == p) break;
    passive[next] = true;
    moveTowardsSolution(R, z, p, constrained, negligible, passive, x);
    // The parameter chosen fell back to 0: rounding, not the cost, asked for it.
    if (!passive[next]) break;
  }
  return x;
}

}  // namespace linreg::internal
