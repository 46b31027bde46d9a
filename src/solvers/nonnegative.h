// p = parameters (the weights, then the bias), R = the p x p upper triangular factor of the
// scaled design (the tree's root, unpivoted), z = the first p entries of Qᵀy, so that
// ‖Aθ − y‖² = ‖Rθ − z‖² + a constant.
#pragma once

#include <cstddef>
#include <vector>

namespace linreg::internal {

/// The minimiser of ‖Rθ − z‖² with θ_k ≥ 0 for each k < `constrained` (the weights) and the
/// rest free (the bias): Lawson and Hanson's active-set method on the small problem, every
/// choice and every sum in a fixed order, so that the same R and z give the same bits. R is
/// row-major; a column that adds nothing to those chosen before it keeps a zero parameter.
[[nodiscard]] std::vector<double> nonNegativeLeastSquares(const std::vector<double>& R,
                                                          const std::vector<double>& z,
                                                          std::size_t p, std::size_t constrained);

}  // namespace linreg::internal
