// n = features, p = n + 1 parameters, q = p + 1 columns of [A y], A = [X 1] the scaled design,
// R its triangular factor, H the Hessian of half the mean squared error.
#pragma once

#include "design/packed_rows.h"
#include "parallel/thread_team.h"

namespace linreg::internal {

/// L, the largest eigenvalue of the Hessian of the scaled problem, (1/m) AᵀA plus l2 on the
/// weights' diagonal, in a fixed order: gradient descent at rate 1 / L never raises the cost.
[[nodiscard]] double largestCurvature(const PackedRows& P, ThreadTeam& team, double l2);

class LeafSource;
/// The same of rows held in chunks of whole leaves, wherever they are.
[[nodiscard]] double largestCurvature(LeafSource& source, ThreadTeam& team, double l2);

}  // namespace linreg::internal
