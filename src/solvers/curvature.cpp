// n = features, p = n + 1 parameters, q = p + k columns of [A Y] (k targets), A = [X c] the
// scaled design, R its triangular factor (the tree's root), H = RᵀR / m (+ l2 on the weights'
// diagonal), m the weights' sum in a weighted fit.
#include "solvers/curvature.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "solvers/cost.h"
#include "solvers/leaf_source.h"
#include "solvers/qr_tree.h"

namespace linreg::internal {

namespace {

/// Rotates rows and columns a and b of the symmetric H (p x p) so that H_ab becomes 0, unless
/// it is negligible beside both diagonal entries; returns whether it rotated.
bool jacobiRotate(std::vector<double>& H, std::size_t p, std::size_t a, std::size_t b) {
  const double apb = H[a * p + b];
  const double g = 100.0 * std::abs(apb);
  const double daa = std::abs(H[a * p + a]);
  const double dbb = std::abs(H[b * p + b]);
  if (daa + g == daa && dbb + g == dbb) {
    H[a * p + b] = 0.0;
    H[b * p + a] = 0.0;
    return false;
  }
  const double theta = (H[b * p + b] - H[a * p + a]) / (2.0 * apb);
  const double big = std::abs(theta);
  double t = big > 1e150 ? 1.0 / (2.0 * big) : 1.0 / (big + std::sqrt(big * big + 1.0));
  if (theta < 0.0) t = -t;
  const double c = 1.0 / std::sqrt(t * t + 1.0);
  const double s = t * c;
  for (std::size_t k = 0; k < p; ++k) {
    const double x = H[k * p + a];
    const double y = H[k * p + b];
    H[k * p + a] = c * x - s * y;
    H[k * p + b] = s * x + c * y;
  }
  for (std::size_t k = 0; k < p; ++k) {
    const double x = H[a * p + k];
    const double y = H[b * p + k];
    H[a * p + k] = c * x - s * y;
    H[b * p + k] = s * x + c * y;
  }
  H[a * p + b] = 0.0;
  H[b * p + a] = 0.0;
  return true;
}

/// The largest eigenvalue of the symmetric H by cyclic Jacobi: sweeps of rotations in a fixed
/// order until one finds nothing left to rotate (at most 50).
double largestEigenvalue(std::vector<double>& H, std::size_t p) {
  constexpr int kMostSweeps = 50;
  for (int sweep = 0; sweep < kMostSweeps; ++sweep) {
    bool rotated = false;
    for (std::size_t a = 0; a + 1 < p; ++a) {
      for (std::size_t b = a + 1; b < p; ++b) rotated = jacobiRotate(H, p, a, b) || rotated;
    }
    if (!rotated) break;
  }
  double largest = H[0];
  for (std::size_t i = 1; i < p; ++i) largest = std::max(largest, H[i * p + i]);
  return largest;
}

}  // namespace

double largestCurvature(const PackedRows& P, ThreadTeam& team, double l2) {
  InMemoryLeaves source(P);
  return largestCurvature(source, team, l2);
}

double largestCurvature(LeafSource& source, ThreadTeam& team, double l2) {
  checkPenalty(l2, "largestCurvature");
  const LeafShape& shape = source.shape();
  const std::size_t n = shape.features;
  const std::size_t p = n + 1;
  const std::size_t q = p + shape.targets;
  Tree tree(source.leaves(), q);
  addEveryLeaf(source, team, tree);
  const double* const R = tree.root();
  // H = (R^T R) / m + l2 on the weights' diagonal, each entry's sum in row order.
  const double m = shape.weightSum;
  std::vector<double> H(p * p);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t k = 0; k < p; ++k) {
      double s = 0.0;
      for (std::size_t l = 0; l <= std::min(i, k); ++l) s = s + R[l * q + i] * R[l * q + k];
      H[i * p + k] = s / m;
    }
    if (i < n) H[i * p + i] = H[i * p + i] + l2;
  }
  return largestEigenvalue(H, p);
}

}  // namespace linreg::internal
