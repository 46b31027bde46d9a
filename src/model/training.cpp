// m = samples (rows), n = features, e = residuals, dW / dB = gradient sums, T = team size.
//
// One thread makes one pass over the data per iteration (computeGradient). A team makes
// two phases with a barrier after each. First every member computes the
// residuals of its share of the rows: predictions are independent across rows. Then every
// member takes a share of the n + 1 gradient sums (the n features' and the bias's), each of
// which runs over all the rows in order, and steps the parameters it summed: the sums are
// independent across features. Which member computes a value never changes how it is
// computed, so the result has the bits of the row-by-row loop for every T.
#include "model/training.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>

#include "model/thread_team.h"

namespace {

/// [begin, end) of `count` things for member t of T: contiguous, in order, near-equal.
struct Share {
  std::size_t begin;
  std::size_t end;
};

Share shareOf(std::size_t count, int t, int T) {
  const auto part = [&](int i) {
    return count * static_cast<std::size_t>(i) / static_cast<std::size_t>(T);
  };
  return {part(t), part(t + 1)};
}

}  // namespace

int usefulThreads(std::size_t m, std::size_t n, int requested) {
  // About 50 µs of work on one core per member and iteration: far above what a pair of
  // barriers costs (a few µs when a member has to sleep), measured in docs/performance.md.
  constexpr std::size_t kElementsPerMember = 1 << 17;
  const std::size_t work = m * (n + 1);
  const auto worthIt = static_cast<int>(std::min<std::size_t>(work / kElementsPerMember, 1024));
  return std::max(1, std::min(requested, worthIt));
}

void runGradientDescent(const PackedRows& P, double learningRate, int iterations, int threads,
                        const TrainingMonitor& monitor, std::vector<double>& weights,
                        double& bias) {
  const std::size_t m = P.rows();
  const std::size_t n = P.features();
  const auto rows = static_cast<double>(m);
  // The cost divides by 2m as a 32-bit integer, as computeCost does; fit checked the range.
  const double twiceRows = static_cast<double>(2 * static_cast<std::int32_t>(m));

  std::vector<double> e(P.blocks() * kBlockRows);
  std::vector<double> dW(n);
  double dB = 0.0;
  double* w = weights.data();

  if (threads <= 1) {
    // One thread takes each block's residuals and gradient terms in one pass over the data.
    for (int iter = 0; iter < iterations; ++iter) {
      computeGradient(P, w, bias, e.data(), dW.data(), dB);
      for (std::size_t k = 0; k < n; ++k) w[k] = w[k] - (learningRate * dW[k]) / rows;
      bias = bias - (learningRate * dB) / rows;
      if (monitor.costEvery > 0 && iter % monitor.costEvery == 0) {
        computeResiduals(P, w, bias, 0, P.blocks(), e.data());
        const double cost = sumOfSquaresInOrder(e.data(), m) / twiceRows;
        if (monitor.onCost) monitor.onCost(iter, cost);
      }
      if (monitor.onIteration) monitor.onIteration(iter);
    }
    return;
  }

  std::atomic<bool> stop{false};
  std::exception_ptr error;
  ThreadTeam team(threads);
  const int T = team.size();
  team.run([&](int t) {
    const Share blocks = shareOf(P.blocks(), t, T);
    const Share sums = shareOf(n + 1, t, T);  // sum n is the bias's
    const std::size_t k1 = std::min(sums.end, n);
    const bool ownsBias = sums.end == n + 1;

    computeResiduals(P, w, bias, blocks.begin, blocks.end, e.data());
    team.barrier();
    for (int iter = 0; iter < iterations; ++iter) {
      // Gradient sums over all rows, and the step for the parameters they belong to.
      sumFeatureTerms(P, e.data(), sums.begin, k1, dW.data() + sums.begin,
                      ownsBias ? &dB : nullptr);
      for (std::size_t k = sums.begin; k < k1; ++k) w[k] = w[k] - (learningRate * dW[k]) / rows;
      if (ownsBias) bias = bias - (learningRate * dB) / rows;
      team.barrier();
      if (stop.load(std::memory_order_relaxed)) return;

      // Residuals with the parameters just updated: the next iteration's, and the cost's.
      const bool costDue = monitor.costEvery > 0 && iter % monitor.costEvery == 0;
      if (iter + 1 == iterations && !costDue) break;
      computeResiduals(P, w, bias, blocks.begin, blocks.end, e.data());
      team.barrier();

      // Reports on the caller's thread, while the others go on with the next sums.
      if (t != 0) continue;
      try {
        if (costDue) {
          const double cost = sumOfSquaresInOrder(e.data(), m) / twiceRows;
          if (monitor.onCost) monitor.onCost(iter, cost);
        }
        if (monitor.onIteration) monitor.onIteration(iter);
      } catch (...) {
        error = std::current_exception();
        stop.store(true, std::memory_order_relaxed);
      }
    }
    if (t == 0 && iterations > 0 && monitor.onIteration && !error) {
      // The last iteration reports here when it needed no residuals.
      const int last = iterations - 1;
      const bool costDue = monitor.costEvery > 0 && last % monitor.costEvery == 0;
      if (!costDue) monitor.onIteration(last);
    }
  });
  if (error) std::rethrow_exception(error);
}
