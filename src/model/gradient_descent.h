#pragma once

#include <cstddef>
#include <vector>

#include "model/fit_options.h"
#include "model/packed_rows.h"
#include "parallel/thread_team.h"

namespace linreg {

/// Where a descent starts: zero weights and a zero bias unless given.
struct Start {
  std::vector<double> weights;  ///< empty: zeros
  double bias = 0.0;
};

/// Runs options.iterations steps of batch gradient descent on P from `start`, with `team`,
/// reporting through `monitor` on the calling thread, and returns where it ended. Every member
/// adds its terms in the order the row-by-row form does, so the bits are the same for any team.
/// What the monitor throws reaches the caller, within the iteration it was thrown in.
[[nodiscard]] FitResult runGradientDescent(const PackedRows& P, ThreadTeam& team,
                                           const FitOptions& options,
                                           const TrainingMonitor& monitor, Start start = {});

/// Blocks of rows per chunk of an iteration for m rows of n features and a team of T: the
/// descent's members each take their share of every chunk, in member order.
[[nodiscard]] std::size_t chunkBlocks(std::size_t m, std::size_t n, int T);

/// How many of `requested` threads are worth starting for m rows of n features: each must
/// have enough work per iteration to outweigh the barriers and the data's trips between
/// cores that a team costs.
[[nodiscard]] int usefulThreads(std::size_t m, std::size_t n, int requested);

}  // namespace linreg
