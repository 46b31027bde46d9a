#pragma once

#include <vector>

#include "model/linear_regression.h"
#include "model/packed_rows.h"

/// Runs `iterations` steps of batch gradient descent on P from `weights` and `bias`, with a
/// team of `threads`, reporting through `monitor` on the calling thread. Every member adds
/// its terms in the order the row-by-row form does, so the bits are the same for any team.
void runGradientDescent(const PackedRows& P, double learningRate, int iterations, int threads,
                        const TrainingMonitor& monitor, std::vector<double>& weights, double& bias);

/// How many of `requested` threads are worth starting for m rows of n features: each must
/// have enough work per iteration to outweigh the barriers and the data's trips between
/// cores that a team costs.
[[nodiscard]] int usefulThreads(std::size_t m, std::size_t n, int requested);
