// The least-squares solver: the scaled design A = [X c] (the features, then the intercept's
// column: ones, the weights' square roots, or zeros without an intercept) and the targets,
// reduced by Householder QR over a fixed tree of blocks of rows (qr_tree.h).
#pragma once

#include <cstddef>
#include <vector>

#include "design/packed_rows.h"
#include "parallel/thread_team.h"
#include "solvers/fit_options.h"

namespace linreg {

namespace internal {
class LeafSource;
}

/// The minimiser of half the mean squared error on P plus (options.l2 / 2) * sum of w_k^2
/// (the bias not penalised); where A is rank-deficient, the minimiser of least norm: of the
/// least norm of the coefficients in the data's units, w_k * perUnit[k] (the bias free), where
/// perUnit has one entry per weight, as scikit-learn's; else of the least norm of all the
/// parameters. The same bits for every team. The result holds the factorisation, and the rank.
/// Throws std::invalid_argument for l2 < 0.
[[nodiscard]] FitResult solveExact(const PackedRows& P, ThreadTeam& team, const FitOptions& options,
                                   const std::vector<double>& perUnit = {});

/// solveExact for each of P's targets, one factorisation of the design serving them all: each
/// result has the bits of a copy that holds that target alone (for designs of fewer than 500
/// features, whose leaves' size the targets do not change).
[[nodiscard]] std::vector<FitResult> solveExactForEach(const PackedRows& P, ThreadTeam& team,
                                                       const FitOptions& options,
                                                       const std::vector<double>& perUnit = {});

/// solveExactForEach on rows held in chunks of whole leaves, wherever they are: the bits of
/// the same rows in one packed copy.
[[nodiscard]] std::vector<FitResult> solveExactForEach(internal::LeafSource& source,
                                                       ThreadTeam& team, const FitOptions& options,
                                                       const std::vector<double>& perUnit = {});

}  // namespace linreg
