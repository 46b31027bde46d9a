// m = samples (rows), n = features, p = n + 1 parameters (the weights, then the bias), k =
// targets, q = p + k columns of [A Y], A = [X c] the scaled design with its intercept's column
// (1, sqrt(w) in a weighted fit, 0 without an intercept), theta = the parameters, R = the
// triangular factor, P = the column permutation, T = the factor of rank r, Z = the orthogonal
// factor from the right (A P = Q [T 0] Z^T), g = A^T times the residuals, dd = double-double.
//
// [A Y] is reduced to its q x q R over a fixed tree of blocks of rows (qr_tree.h), whose last
// k columns are Q^T Y: each target's are those a tree of [A y] alone would give, since a
// reflection's arithmetic on one column never reads another. For each target, the root's p x p
// R is then factored again
// with column pivoting, which reveals the rank, and a rank-deficient R is reduced from the
// right (a complete orthogonal decomposition) for the solution of least norm. A few steps of
// refinement follow: the residuals and g in double-double, then the correction from the same
// factors through the semi-normal equations (R^T R d = g), since Q is not kept.
#include "solvers/exact_solver.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/power_of_two.h"
#include "kernels/qr_kernels.h"
#include "solvers/cost.h"
#include "solvers/leaf_source.h"
#include "solvers/nonnegative.h"
#include "solvers/qr_tree.h"

namespace linreg {

namespace {

using qr::Halves;
using qr::Sum;

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

/// The column k >= j of M (`rows` x `cols`, column-major) whose rows from j have the largest
/// sum of squares (the first of equals), and that sum in `norm`.
std::size_t largestColumn(const double* M, std::size_t rows, std::size_t cols, std::size_t j,
                          double& norm) {
  std::size_t best = j;
  norm = -1.0;
  for (std::size_t k = j; k < cols; ++k) {
    const double* const c = M + k * rows;
    double s = 0.0;
    for (std::size_t i = j; i < rows; ++i) s = s + c[i] * c[i];
    if (s > norm) {
      best = k;
      norm = s;
    }
  }
  return best;
}

/// A basic solution of min ‖M t − b‖ for M of `rows` x `cols` (column-major): Householder QR
/// with column pivoting, the columns beyond the numerical rank (as the final factors decide
/// it) held at 0.
std::vector<double> basicSolve(std::vector<double> M, std::vector<double> b, std::size_t rows,
                               std::size_t cols) {
  std::vector<std::size_t> order(cols);
  for (std::size_t j = 0; j < cols; ++j) order[j] = j;
  const auto column = [&](std::size_t j) { return &M[j * rows]; };
  std::size_t rank = 0;
  double largest = -1.0;
  for (std::size_t j = 0; j < cols && j < rows; ++j) {
    double bestNorm = -1.0;
    const std::size_t best = largestColumn(M.data(), rows, cols, j, bestNorm);
    if (best != j) {
      std::swap_ranges(column(j), column(j) + rows, column(best));
      std::swap(order[j], order[best]);
    }
    if (largest < 0) largest = std::sqrt(bestNorm);
    if (!(std::sqrt(bestNorm) > static_cast<double>(std::max(rows, cols)) * kEpsilon * largest)) {
      break;
    }
    double* const v = column(j);
    double sigma = 0.0;
    for (std::size_t i = j + 1; i < rows; ++i) sigma = sigma + v[i] * v[i];
    if (sigma > 0.0) {
      const qr::Reflector h = qr::reflector(v[j], sigma);
      for (std::size_t k = j + 1; k < cols; ++k) qr::reflectColumn(h, v, column(k), j, rows);
      qr::reflectColumn(h, v, b.data(), j, rows);
      v[j] = h.beta;
    }
    rank = j + 1;
  }
  std::vector<double> x(rank);
  for (std::size_t j = rank; j-- > 0;) {
    double s = b[j];
    for (std::size_t k = j + 1; k < rank; ++k) s = s - column(k)[j] * x[k];
    x[j] = s / column(j)[j];
  }
  std::vector<double> t(cols, 0.0);
  for (std::size_t j = 0; j < rank; ++j) t[order[j]] = x[j];
  return t;
}

/// The most refinement steps; each gains about -log10(cond^2 eps) digits.
constexpr int kMostRefinements = 8;

/// The kernels of the instruction set the copy is bound to, for target t.
void addGradientTerms(const PackedRows& P, std::size_t t, std::size_t b0, std::size_t b1,
                      const double* theta, const double* thi, const double* tlo, double* S,
                      double* E) {
  P.kernels().gradientTerms(P.view(t), b0, b1, theta, thi, tlo, S, E);
}

double addResidualSquares(const PackedRows& P, std::size_t t, std::size_t b0, std::size_t b1,
                          const double* w, double bias, double sum) {
  return P.kernels().addResidualSquares(P.view(t), b0, b1, w, bias, sum);
}

/// One Householder reflection from the right of the complete orthogonal decomposition: it
/// mixes column i with columns r .. p - 1.
struct RowReflector {
  bool identity = true;
  double head = 0.0;
  double den = 1.0;
  std::vector<double> tail;  // v's entries for columns r .. p - 1
};

/// The factors of the final p x p problem: R P-pivoted, its rank, T and Z.
class Factors {
 public:
  /// Factors the p x p upper triangular `r` (row-major) with column pivoting, carrying z (Q^T
  /// y's first p entries) along; `rows` is the row count of the problem it came from.
  Factors(const double* r, const double* z, std::size_t p, std::size_t rows)
      : p_(p), R_(r, r + p * p), c_(z, z + p), columns_(p) {
    for (std::size_t j = 0; j < p; ++j) columns_[j] = j;
    pivot();
    const double largest = p == 0 ? 0.0 : std::abs(R_[0]);
    // The rank as LAPACK's gelsd decides it with its default, max(rows, p) * eps relative.
    const double tolerance = static_cast<double>(std::max(rows, p)) * kEpsilon * largest;
    rank_ = 0;
    while (rank_ < p && std::abs(R_[rank_ * p + rank_]) > tolerance) ++rank_;
    decompose();
  }

  [[nodiscard]] std::size_t rank() const { return rank_; }
  [[nodiscard]] const std::vector<double>& r() const { return R_; }
  [[nodiscard]] const std::vector<std::size_t>& columns() const { return columns_; }

  /// The least-squares parameters of least norm, in A's column order.
  [[nodiscard]] std::vector<double> solution() const {
    std::vector<double> y(c_.begin(), c_.begin() + static_cast<std::ptrdiff_t>(rank_));
    backSubstitute(y);
    return fromT(std::move(y));
  }

  /// d of least norm with A^T A d = g, through R^T R = A^T A (g in A's column order).
  [[nodiscard]] std::vector<double> normalSolve(const std::vector<double>& g) const {
    std::vector<double> u(p_);
    for (std::size_t j = 0; j < p_; ++j) u[j] = g[columns_[j]];
    for (std::size_t i = rank_; i-- > 0;) reflect(i, u);
    u.resize(rank_);
    forwardSubstitute(u);
    backSubstitute(u);
    return fromT(std::move(u));
  }

  /// The null space of A: P Z e_j for j = r .. p - 1, each a p-vector in A's column order.
  [[nodiscard]] std::vector<std::vector<double>> nullSpace() const {
    std::vector<std::vector<double>> basis;
    for (std::size_t j = rank_; j < p_; ++j) {
      std::vector<double> e(p_, 0.0);
      e[j] = 1.0;
      basis.push_back(fromT(std::move(e)));
    }
    return basis;
  }

  /// |T_00| / |T_rr|, a lower estimate of the condition number of T.
  [[nodiscard]] double conditionEstimate() const {
    if (rank_ == 0) return 1.0;
    return std::abs(T_[0]) / std::abs(T_[(rank_ - 1) * rank_ + rank_ - 1]);
  }

 private:
  /// Householder QR with column pivoting on [R z], the column of largest remaining norm first
  /// (the first of equals), norms recomputed at every step.
  void pivot() {
    std::vector<double> w(p_ + 1);
    for (std::size_t j = 0; j < p_; ++j) {
      const std::size_t best = largestColumn(j);
      if (best != j) {
        for (std::size_t i = 0; i < p_; ++i) std::swap(R_[i * p_ + j], R_[i * p_ + best]);
        std::swap(columns_[j], columns_[best]);
      }
      reflectBelow(j, w);
    }
  }

  /// The column among j .. p - 1 whose rows j .. p - 1 have the largest sum of squares.
  [[nodiscard]] std::size_t largestColumn(std::size_t j) const {
    std::size_t best = j;
    double bestNorm = -1.0;
    for (std::size_t k = j; k < p_; ++k) {
      double s = 0.0;
      for (std::size_t i = j; i < p_; ++i) s = s + R_[i * p_ + k] * R_[i * p_ + k];
      if (s > bestNorm) {
        best = k;
        bestNorm = s;
      }
    }
    return best;
  }

  /// Column j's reflection, applied to the columns after it and to c.
  void reflectBelow(std::size_t j, std::vector<double>& w) {
    const std::size_t p = p_;
    double sigma = 0.0;
    for (std::size_t i = j + 1; i < p; ++i) sigma = sigma + R_[i * p + j] * R_[i * p + j];
    if (sigma == 0.0) return;
    const qr::Reflector h = qr::reflector(R_[j * p + j], sigma);
    for (std::size_t k = j + 1; k <= p; ++k) {
      double s = h.head * at(j, k);
      for (std::size_t i = j + 1; i < p; ++i) s = s + R_[i * p + j] * at(i, k);
      w[k] = s / h.den;
    }
    for (std::size_t k = j + 1; k <= p; ++k) {
      at(j, k) = at(j, k) + w[k] * h.head;
      for (std::size_t i = j + 1; i < p; ++i) at(i, k) = at(i, k) + w[k] * R_[i * p + j];
    }
    R_[j * p + j] = h.beta;
    for (std::size_t i = j + 1; i < p; ++i) R_[i * p + j] = 0.0;
  }

  /// Column k of [R c], k = p being c.
  double& at(std::size_t i, std::size_t k) { return k == p_ ? c_[i] : R_[i * p_ + k]; }

  /// [R11 R12] (the first r rows) = [T 0] Z^T, reducing each row from the last to the first.
  void decompose() {
    const std::size_t p = p_;
    const std::size_t r = rank_;
    std::vector<double> M(R_.begin(), R_.begin() + static_cast<std::ptrdiff_t>(r * p));
    reflectors_.assign(r, RowReflector{});
    for (std::size_t i = r; i-- > 0;) {
      double sigma = 0.0;
      for (std::size_t k = r; k < p; ++k) sigma = sigma + M[i * p + k] * M[i * p + k];
      if (sigma == 0.0) continue;
      RowReflector& h = reflectors_[i];
      const qr::Reflector f = qr::reflector(M[i * p + i], sigma);
      h.identity = false;
      h.head = f.head;
      h.den = f.den;
      h.tail.assign(M.begin() + static_cast<std::ptrdiff_t>(i * p + r),
                    M.begin() + static_cast<std::ptrdiff_t>(i * p + p));
      for (std::size_t l = 0; l < i; ++l) {
        double s = h.head * M[l * p + i];
        for (std::size_t k = r; k < p; ++k) s = s + h.tail[k - r] * M[l * p + k];
        s = s / h.den;
        M[l * p + i] = M[l * p + i] + s * h.head;
        for (std::size_t k = r; k < p; ++k) M[l * p + k] = M[l * p + k] + s * h.tail[k - r];
      }
      M[i * p + i] = f.beta;
    }
    T_.assign(r * r, 0.0);
    for (std::size_t i = 0; i < r; ++i) {
      for (std::size_t k = i; k < r; ++k) T_[i * r + k] = M[i * p + k];
    }
  }

  /// x <- H_i x.
  void reflect(std::size_t i, std::vector<double>& x) const {
    const RowReflector& h = reflectors_[i];
    if (h.identity) return;
    double s = h.head * x[i];
    for (std::size_t k = rank_; k < p_; ++k) s = s + h.tail[k - rank_] * x[k];
    s = s / h.den;
    x[i] = x[i] + s * h.head;
    for (std::size_t k = rank_; k < p_; ++k) x[k] = x[k] + s * h.tail[k - rank_];
  }

  /// y <- T^-1 y.
  void backSubstitute(std::vector<double>& y) const {
    const std::size_t r = rank_;
    for (std::size_t i = r; i-- > 0;) {
      double s = y[i];
      for (std::size_t k = i + 1; k < r; ++k) s = s - T_[i * r + k] * y[k];
      y[i] = s / T_[i * r + i];
    }
  }

  /// y <- T^-T y.
  void forwardSubstitute(std::vector<double>& y) const {
    const std::size_t r = rank_;
    for (std::size_t i = 0; i < r; ++i) {
      double s = y[i];
      for (std::size_t k = 0; k < i; ++k) s = s - T_[k * r + i] * y[k];
      y[i] = s / T_[i * r + i];
    }
  }

  /// P Z [y; 0]: from T's coordinates to A's columns.
  [[nodiscard]] std::vector<double> fromT(std::vector<double> y) const {
    y.resize(p_, 0.0);
    for (std::size_t i = 0; i < rank_; ++i) reflect(i, y);
    std::vector<double> theta(p_);
    for (std::size_t j = 0; j < p_; ++j) theta[columns_[j]] = y[j];
    return theta;
  }

  std::size_t p_;
  std::vector<double> R_;
  std::vector<double> c_;
  std::vector<std::size_t> columns_;
  std::size_t rank_ = 0;
  std::vector<double> T_;
  std::vector<RowReflector> reflectors_;
};

/// A dd sum, s + e.
struct Accumulator {
  double s = 0.0;
  double e = 0.0;
  void add(double x, double error) {
    const Sum t = qr::twoSum(s, x);
    s = t.s;
    e = e + (t.e + error);
  }
  [[nodiscard]] double value() const { return s + e; }
};

/// Adds the leaf's blocks' terms of g = A^T (y - A theta) to g (p dd sums): each of g's sums in
/// row order within each of a block's kBlockRows lanes, the lanes added in order at the end.
/// S and E hold p kBlockRows doubles each.
void leafGradient(const PackedRows& P, std::size_t t, std::size_t b0, std::size_t b1,
                  const std::vector<double>& theta, const std::vector<double>& thi,
                  const std::vector<double>& tlo, double* S, double* E, Accumulator* g) {
  const std::size_t p = P.features() + 1;
  std::fill(S, S + p * kBlockRows, 0.0);
  std::fill(E, E + p * kBlockRows, 0.0);
  addGradientTerms(P, t, b0, b1, theta.data(), thi.data(), tlo.data(), S, E);
  for (std::size_t k = 0; k < p; ++k) {
    for (std::size_t r = 0; r < kBlockRows; ++r)
      g[k].add(S[k * kBlockRows + r], E[k * kBlockRows + r]);
  }
}

double largestNorm(const std::vector<double>& v) {
  double most = 0.0;
  for (const double x : v) most = std::max(most, std::abs(x));
  return most;
}

/// The problem as the tree and the refinement see it.
struct Problem {
  internal::LeafSource& source;
  ThreadTeam& team;
  std::size_t leafBlocks;
  double ridge;        // sqrt(m l2), the augmented rows' value; 0 without them
  std::size_t target;  // the target column fitted
};

/// The leaves of a chunk of whole leaves.
std::size_t leavesIn(const PackedRows& P, std::size_t leafBlocks) {
  return (P.blocks() + leafBlocks - 1) / leafBlocks;
}

/// g = A^T (y - A theta) for the augmented problem, in dd, leaf by leaf in order: each
/// member sums a leaf into a part of its own, then adds it once the leaf before is in, as
/// residualSquares does. The running sums (each s, then e) pass from chunk to chunk in row
/// order.
std::vector<double> gradient(const Problem& pr, const std::vector<double>& theta) {
  const std::size_t p = pr.source.shape().features + 1;
  std::vector<double> thi(p);
  std::vector<double> tlo(p);
  for (std::size_t k = 0; k < p; ++k) {
    const Halves h = qr::split(theta[k]);
    thi[k] = h.hi;
    tlo[k] = h.lo;
  }
  const auto members = static_cast<std::size_t>(pr.team.size());
  std::vector<std::vector<double>> sums(members, std::vector<double>(2 * p * kBlockRows));
  std::vector<std::vector<Accumulator>> parts(members, std::vector<Accumulator>(p));
  std::vector<Accumulator> g(p);
  const auto local = [&](std::vector<double>& state) {
    for (std::size_t k = 0; k < p; ++k) g[k] = {state[2 * k], state[2 * k + 1]};
    pr.source.forEachChunk([&](const PackedRows& P, std::size_t /*firstLeaf*/) {
      std::atomic<std::uint64_t> added{0};  // leaves whose parts are in g
      forEachItem(pr.team, leavesIn(P, pr.leafBlocks), [&](std::size_t leaf, int t) {
        double* const S = sums[static_cast<std::size_t>(t)].data();
        std::vector<Accumulator>& part = parts[static_cast<std::size_t>(t)];
        std::fill(part.begin(), part.end(), Accumulator{});
        const std::size_t b0 = leaf * pr.leafBlocks;
        leafGradient(P, pr.target, b0, std::min(P.blocks(), b0 + pr.leafBlocks), theta, thi, tlo, S,
                     S + p * kBlockRows, part.data());
        pr.team.inTurn(added, leaf, [&] {
          for (std::size_t k = 0; k < p; ++k) g[k].add(part[k].s, part[k].e);
        });
      });
    });
    for (std::size_t k = 0; k < p; ++k) {
      state[2 * k] = g[k].s;
      state[2 * k + 1] = g[k].e;
    }
  };
  const std::vector<double> total = pr.source.inRowOrder(std::vector<double>(2 * p, 0.0), local);
  for (std::size_t k = 0; k < p; ++k) g[k] = {total[2 * k], total[2 * k + 1]};
  if (pr.ridge > 0.0) {
    // Row k of the augmented rows: residual -(ridge w_k), exactly, times ridge.
    const Halves ridge = qr::split(pr.ridge);
    for (std::size_t k = 0; k + 1 < p; ++k) {
      const double prod = pr.ridge * theta[k];
      const double error = qr::productError(prod, ridge, qr::split(theta[k]));
      const double outer = pr.ridge * prod;
      const double outerError = qr::productError(outer, ridge, qr::split(prod));
      g[k].add(-outer, -(outerError + pr.ridge * error));
    }
  }
  std::vector<double> values(p);
  for (std::size_t k = 0; k < p; ++k) values[k] = g[k].value();
  return values;
}

/// Steps of refinement on theta, until the next could change no digit that matters: the
/// error left after a correction d is about cond^2 eps |d|.
void refine(const Problem& pr, const Factors& f, std::vector<double>& theta) {
  const double cond = f.conditionEstimate();
  const double contraction = std::min(1.0, cond * cond * kEpsilon);
  double previous = std::numeric_limits<double>::infinity();
  // The iterate whose correction, the measure of its error, was the smallest so far.
  std::vector<double> best = theta;
  double bestSize = std::numeric_limits<double>::infinity();
  for (int step = 0; step < kMostRefinements; ++step) {
    const std::vector<double> d = f.normalSolve(gradient(pr, theta));
    const double size = largestNorm(d);
    if (size < bestSize) {
      best = theta;
      bestSize = size;
    }
    // A correction that does not shrink has stopped converging, and a larger one says that
    // the last step made the error larger: the best iterate stays.
    if (!std::isfinite(size) || size > previous / 2) {
      theta = best;
      return;
    }
    for (std::size_t k = 0; k < theta.size(); ++k) theta[k] = theta[k] + d[k];
    if (contraction * size <= kEpsilon / 2 * largestNorm(theta)) return;
    previous = size;
  }
}

/// The sum of the squared residuals of the fit, in row order. One thread streams the leaves;
/// in a team, each member computes a leaf's residuals into a buffer of its own, then adds
/// their squares once the leaf before has added its own. Leaves are handed out in order, so
/// the leaf waited for is always being worked on, and no array as long as the data is made.
double residualSquares(internal::LeafSource& source, std::size_t t, ThreadTeam& team,
                       std::size_t blocks, const FitResult& fit) {
  std::vector<std::vector<double>> buffers(
      team.size() == 1 ? 0 : static_cast<std::size_t>(team.size()),
      std::vector<double>(blocks * kBlockRows));
  const auto local = [&](std::vector<double>& state) {
    double& sum = state[0];
    source.forEachChunk([&](const PackedRows& P, std::size_t /*firstLeaf*/) {
      if (team.size() == 1) {
        for (std::size_t b0 = 0; b0 < P.blocks(); b0 += blocks) {
          sum = addResidualSquares(P, t, b0, std::min(P.blocks(), b0 + blocks), fit.weights.data(),
                                   fit.bias, sum);
        }
        return;
      }
      std::atomic<std::uint64_t> added{0};  // leaves whose squares are in the sum
      forEachItem(team, leavesIn(P, blocks), [&](std::size_t leaf, int member) {
        double* const e = buffers[static_cast<std::size_t>(member)].data();
        const std::size_t b0 = leaf * blocks;
        const std::size_t b1 = std::min(P.blocks(), b0 + blocks);
        computeResiduals(P, fit.weights.data(), fit.bias, b0, b1, e, t);
        team.inTurn(added, leaf, [&] { sum = addSquaresInOrder(e, P.rowsIn(b0, b1), sum); });
      });
    });
  };
  return source.inRowOrder({0.0}, local)[0];
}

/// Where A is rank-deficient, moves θ along A's null space, which changes no residual, to the
/// least-squares solution whose coefficients in the data's units (θ_k perUnit[k], for the
/// weights; the bias free) have the least norm: the answer scikit-learn's lstsq on centred
/// data gives, whatever each feature's scale.
void leastNormInDataUnits(const Factors& f, std::vector<double> perUnit,
                          std::vector<double>& theta) {
  // A column of a tiny range has a huge unit, whose products with θ, and their squares in the
  // solve, could overflow. Every unit scaled alike leaves the least-norm point where it is, and
  // a power of two scales each product exactly: only such units are scaled, to below 1.
  double unit = 0.0;
  double parameter = 0.0;
  for (std::size_t k = 0; k < perUnit.size(); ++k) {
    unit = std::max(unit, std::abs(perUnit[k]));
    parameter = std::max(parameter, std::abs(theta[k]));
  }
  const int unitExponent = internal::exponentOf(unit);
  const int parameterExponent = internal::exponentOf(parameter);
  if (unitExponent + std::max(parameterExponent, 0) > internal::kSquareSafeExponent) {
    for (double& u : perUnit) u = std::ldexp(u, -unitExponent);
  }
  const std::vector<std::vector<double>> basis = f.nullSpace();
  const std::size_t n = perUnit.size();
  const std::size_t d = basis.size();
  std::vector<double> M(n * d);
  std::vector<double> b(n);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t j = 0; j < d; ++j) M[j * n + k] = basis[j][k] * perUnit[k];
    b[k] = -(theta[k] * perUnit[k]);
  }
  const std::vector<double> t = basicSolve(std::move(M), std::move(b), n, d);
  for (std::size_t j = 0; j < d; ++j) {
    if (t[j] == 0.0) continue;
    for (std::size_t k = 0; k < theta.size(); ++k) theta[k] = theta[k] + t[j] * basis[j][k];
  }
}

/// R of [A Y]'s root with the augmented rows merged in when ridge > 0.
std::vector<double> rootWithRidge(const internal::Tree& tree, std::size_t q, std::size_t n,
                                  double ridge) {
  std::vector<double> root(tree.root(), tree.root() + q * q);
  if (ridge > 0.0) {
    std::vector<double> rows(q * q, 0.0);
    for (std::size_t k = 0; k < n; ++k) rows[k * q + k] = ridge;
    std::vector<double> w(q);
    qr::reduceStacked(root.data(), rows.data(), q, w.data());
  }
  return root;
}

}  // namespace

std::vector<FitResult> solveExactForEach(internal::LeafSource& source, ThreadTeam& team,
                                         const FitOptions& options,
                                         const std::vector<double>& perUnit) {
  internal::checkPenalty(options.l2, "fit");
  const internal::LeafShape& shape = source.shape();
  const std::size_t m = shape.rows;
  const std::size_t n = shape.features;
  const std::size_t p = n + 1;
  const std::size_t q = p + shape.targets;
  internal::Tree tree(source.leaves(), q);
  internal::addEveryLeaf(source, team, tree);
  // The weights' sum is what a mean over the rows divides by: m where there are none.
  const double ridge = options.l2 > 0.0 ? std::sqrt(shape.weightSum * options.l2) : 0.0;
  const double twiceRows = shape.weighted ? 2.0 * shape.weightSum : static_cast<double>(2 * m);
  const std::vector<double> root = rootWithRidge(tree, q, n, ridge);
  std::vector<double> r(p * p);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t k = 0; k < p; ++k) r[i * p + k] = root[i * q + k];
  }
  std::vector<FitResult> results;
  for (std::size_t t = 0; t < shape.targets; ++t) {
    std::vector<double> z(p);
    for (std::size_t i = 0; i < p; ++i) z[i] = root[i * q + p + t];
    const Factors f(r.data(), z.data(), p, ridge > 0.0 ? m + n : m);
    std::vector<double> theta;
    if (options.positive) {
      // The constrained problem is the small one's: ‖Aθ − y‖² = ‖Rθ − z‖² + a constant.
      theta = internal::nonNegativeLeastSquares(r, z, p, n);
    } else {
      theta = f.solution();
      const Problem problem{source, team, tree.leafBlocks(), ridge, t};
      refine(problem, f, theta);
      if (f.rank() < p && perUnit.size() == n) leastNormInDataUnits(f, perUnit, theta);
    }

    FitResult result;
    result.weights.assign(theta.begin(), theta.begin() + static_cast<std::ptrdiff_t>(n));
    result.bias = theta[n];
    const double squares = residualSquares(source, t, team, tree.leafBlocks(), result);
    result.cost = internal::costOf(squares, twiceRows, result.weights.data(), n, options.l2);
    result.iterations = 0;
    result.learningRate = 0.0;
    result.rank = f.rank();
    result.factor.parameters = p;
    result.factor.rank = f.rank();
    result.factor.r = f.r();
    result.factor.columns = f.columns();
    result.factor.residualSquares = squares;
    results.push_back(std::move(result));
  }
  return results;
}

std::vector<FitResult> solveExactForEach(const PackedRows& P, ThreadTeam& team,
                                         const FitOptions& options,
                                         const std::vector<double>& perUnit) {
  internal::InMemoryLeaves source(P);
  return solveExactForEach(source, team, options, perUnit);
}

FitResult solveExact(const PackedRows& P, ThreadTeam& team, const FitOptions& options,
                     const std::vector<double>& perUnit) {
  return std::move(solveExactForEach(P, team, options, perUnit).front());
}

}  // namespace linreg
