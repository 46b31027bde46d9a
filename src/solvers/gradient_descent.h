#pragma once

#include <cstddef>
#include <vector>

#include "design/packed_rows.h"
#include "parallel/ranks.h"
#include "parallel/thread_team.h"
#include "solvers/fit_options.h"

namespace linreg {

namespace internal {
class RankLeaves;  // solvers/rank_leaves.h
}  // namespace internal

/// What a descent takes of the whole packed copy beyond the rows it sums: its rows, features,
/// whether it is weighted and has an intercept, its weights' sum (the rows' count unweighted)
/// and its target scale.
struct CopyFacts {
  std::size_t rows = 0;
  std::size_t features = 0;
  bool weighted = false;
  bool intercept = true;
  double weightSum = 0.0;
  double targetScale = 1.0;
};

/// Where a descent starts: zero weights and a zero bias unless given.
struct Start {
  std::vector<double> weights;  ///< empty: zeros
  double bias = 0.0;
};

/// Runs options.iterations steps of batch gradient descent on P's target `target` from
/// `start`, with `team`, reporting through `monitor` on the calling thread, and returns where
/// it ended. Every member adds its terms in the order the row-by-row form does, so the bits
/// are the same for any team. What the monitor throws reaches the caller, within the
/// iteration it was thrown in.
[[nodiscard]] FitResult runGradientDescent(const PackedRows& P, ThreadTeam& team,
                                           const FitOptions& options,
                                           const TrainingMonitor& monitor, Start start = {},
                                           std::size_t target = 0);

/// The same on every rank of `ranks`, each holding the whole packed copy P: rank r sums only
/// its run of whole leaves (RankLeaves' runs), with `team`, and each of an iteration's sums goes
/// on from rank to rank in row order, by groups of features (inRankOrderByGroups). Every rank
/// takes the same steps and stops, the monitor called on each, and returns the one process's
/// result to the bit.
[[nodiscard]] FitResult runGradientDescent(const PackedRows& P, ThreadTeam& team,
                                           const FitOptions& options,
                                           const TrainingMonitor& monitor, Ranks& ranks,
                                           std::size_t target = 0);

/// Whether a copy of `rows` rows may be small enough for the register-resident descent, which
/// every rank runs on the whole copy.
[[nodiscard]] bool fewEnoughForRegisters(std::size_t rows);

/// The same where each rank holds its run of `leaves` alone (RankLeaves::run, null for none),
/// `copy` describing the whole copy, the rate "auto" from every rank's curvature. Every rank
/// returns the result of one process holding the whole copy, to the bit, except where that copy
/// is small enough for the register-resident descent (the caller's to keep to one process's).
[[nodiscard]] FitResult runGradientDescent(internal::RankLeaves& leaves, ThreadTeam& team,
                                           const FitOptions& options,
                                           const TrainingMonitor& monitor, Ranks& ranks,
                                           const CopyFacts& copy, std::size_t target);

}  // namespace linreg
