#pragma once

#include <cstddef>
#include <vector>

#include "design/packed_rows.h"
#include "parallel/ranks.h"
#include "parallel/thread_team.h"
#include "solvers/fit_options.h"

namespace linreg {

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

}  // namespace linreg
