#pragma once

#include <cstddef>
#include <vector>

#include "model/linear_regression.h"
#include "model/packed_rows.h"
#include "parallel/thread_team.h"

namespace linreg {

/// Runs `iterations` steps of batch gradient descent on P from `weights` and `bias`, with
/// `team`, reporting through `monitor` on the calling thread. Every member adds its terms in
/// the order the row-by-row form does, so the bits are the same for any team.
void runGradientDescent(const PackedRows& P, double learningRate, int iterations, ThreadTeam& team,
                        const TrainingMonitor& monitor, std::vector<double>& weights, double& bias);

/// The same with a team of `threads` of its own.
void runGradientDescent(const PackedRows& P, double learningRate, int iterations, int threads,
                        const TrainingMonitor& monitor, std::vector<double>& weights, double& bias);

/// Blocks of rows per chunk of an iteration for n features and a team of T: the descent's
/// members each take their share of every chunk, in member order.
[[nodiscard]] std::size_t chunkBlocks(std::size_t n, int T);

/// How many of `requested` threads are worth starting for m rows of n features: each must
/// have enough work per iteration to outweigh the barriers and the data's trips between
/// cores that a team costs.
[[nodiscard]] int usefulThreads(std::size_t m, std::size_t n, int requested);

}  // namespace linreg
