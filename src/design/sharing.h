// m = samples (rows), n = features, T = team size.
#pragma once

#include <cstddef>

namespace linreg::internal {

/// How many of `requested` threads (0: the CPUs that are free) are worth starting for m rows
/// of n features: each must have enough work per iteration to outweigh the barriers and the
/// data's trips between cores that a team costs.
[[nodiscard]] int usefulThreads(std::size_t m, std::size_t n, int requested);

/// Blocks of rows per chunk of an iteration for m rows of n features and a team of T: each
/// member copies, and then descends on, its share of every chunk, in member order.
[[nodiscard]] std::size_t chunkBlocks(std::size_t m, std::size_t n, int T);

}  // namespace linreg::internal
