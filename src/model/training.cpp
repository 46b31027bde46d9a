// m = samples (rows), n = features, e = residuals, dW / dB = gradient sums, T = team size.
//
// An iteration takes the rows a chunk at a time, in two phases. First the members compute
// the residuals of the chunk's rows, a share of the blocks each: predictions are
// independent across rows. After a barrier, each member adds the chunk's terms to its share
// of the n + 1 running sums (the features' and the bias's), which stay with it for the
// whole iteration: the sums are independent across features, and each still takes its rows
// in order. A chunk is small enough to stay in cache between its two phases, so the data
// comes from memory once per iteration. Which member computes a value never changes how it
// is computed, so the result has the bits of the row-by-row loop for every T; a team of one
// is the same loop with no barriers.
#include "model/training.h"

#include <algorithm>
#include <array>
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

/// Blocks per chunk: about 128 KiB of data per member, which its core's cache holds from the
/// first phase to the second.
std::size_t chunkBlocks(std::size_t n, int T) {
  constexpr std::size_t kBytesPerMember = std::size_t{128} << 10;
  const std::size_t blockBytes = (n + 1) * kBlockRows * sizeof(double);
  return std::max<std::size_t>(1, kBytesPerMember / blockBytes) * static_cast<std::size_t>(T);
}

/// The most rows the register-resident descent takes.
constexpr std::size_t kSmallRows = 4 * kBlockRows;

/// What the cost's sum of squares is divided by: 2m computed as a 32-bit integer, as
/// computeCost does (fit checked that it fits).
double costDivisor(std::size_t m) { return static_cast<double>(2 * static_cast<std::int32_t>(m)); }

/// The whole descent for a handful of rows and N features on one thread. Such an iteration
/// is one chain of dependent operations (prediction, residual, the sums over the rows, the
/// step) too short to share; here the weights, the sums and the data stay in registers
/// from one iteration to the next, so nothing but that chain is left. Same order as ever.
template <std::size_t N>
void descendSmall(const PackedRows& P, double learningRate, int iterations,
                  const TrainingMonitor& monitor, std::vector<double>& weights, double& bias) {
  const std::size_t m = P.rows();
  // Only the first m rows are written and read: no need to clear the rest first.
  std::array<std::array<double, N>, kSmallRows> x;
  std::array<double, kSmallRows> y;
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t k = 0; k < N; ++k) {
      x[j][k] = P.block(j / kBlockRows)[k * kBlockRows + j % kBlockRows];
    }
    y[j] = P.targets(j / kBlockRows)[j % kBlockRows];
  }
  const auto rows = static_cast<double>(m);
  const double twiceRows = costDivisor(m);
  std::array<double, N> w{};
  for (std::size_t k = 0; k < N; ++k) w[k] = weights[k];
  double b = bias;
  const auto residual = [&](std::size_t j) {
    double s = b;
    for (std::size_t k = 0; k < N; ++k) s = s + w[k] * x[j][k];
    return s - y[j];
  };
  const auto sumOfSquares = [&] {
    double sum = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      const double r = residual(j);
      sum = sum + r * r;
    }
    return sum;
  };
  for (int iter = 0; iter < iterations; ++iter) {
    std::array<double, N> dW{};
    double dB = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      const double e = residual(j);
      for (std::size_t k = 0; k < N; ++k) dW[k] = dW[k] + e * x[j][k];
      dB = dB + e;
    }
    for (std::size_t k = 0; k < N; ++k) w[k] = w[k] - (learningRate * dW[k]) / rows;
    b = b - (learningRate * dB) / rows;
    if (monitor.costEvery > 0 && iter % monitor.costEvery == 0 && monitor.onCost) {
      monitor.onCost(iter, sumOfSquares() / twiceRows);
    }
    if (monitor.onIteration) monitor.onIteration(iter);
  }
  for (std::size_t k = 0; k < N; ++k) weights[k] = w[k];
  bias = b;
}

/// Runs descendSmall when the data is that small and one thread is wanted; false if not.
bool descendIfSmall(const PackedRows& P, double learningRate, int iterations, int threads,
                    const TrainingMonitor& monitor, std::vector<double>& weights, double& bias) {
  if (threads > 1 || P.rows() > kSmallRows) return false;
  using Small = void (*)(const PackedRows&, double, int, const TrainingMonitor&,
                         std::vector<double>&, double&);
  static constexpr std::array<Small, 5> kSmall = {descendSmall<0>, descendSmall<1>, descendSmall<2>,
                                                  descendSmall<3>, descendSmall<4>};
  if (P.features() >= kSmall.size()) return false;
  kSmall[P.features()](P, learningRate, iterations, monitor, weights, bias);
  return true;
}

}  // namespace

int usefulThreads(std::size_t m, std::size_t n, int requested) {
  // From the measurements in docs/performance.md. Each gradient sum is a chain of m
  // additions that no team shortens, so a team gains only where the residuals and the sums'
  // throughput outweigh that chain, the barriers and the data's trips between cores: from
  // 16 features on, and with at least four members, since two or three split the sums too
  // coarsely to pay for themselves. Each member keeps at least two sums and 6250 rows, so
  // a team starts from 25000 rows: with the four-lane kernels one thread got fast enough
  // that at 10000 and 20000 rows four and eight members took between 0.6 and 2.9 times its
  // time, run to run. Teams stay within the eight members measured.
  constexpr std::size_t kLeastTeam = 4;
  constexpr std::size_t kLargestTeam = 8;
  constexpr std::size_t kRowsPerMember = 6250;
  if (requested < static_cast<int>(kLeastTeam) || n < 16) return 1;
  const std::size_t most = std::min({(n + 1) / 2, m / kRowsPerMember, kLargestTeam});
  if (most < kLeastTeam) return 1;
  return std::min(requested, static_cast<int>(most));
}

namespace {

/// The team's shared state for one descent, and what each member does in it.
class Descent {
 public:
  Descent(const PackedRows& P, double learningRate, const TrainingMonitor& monitor,
          std::vector<double>& weights, double& bias, ThreadTeam& team)
      : P_(P),
        learningRate_(learningRate),
        monitor_(monitor),
        w_(weights.data()),
        bias_(bias),
        team_(team),
        rows_(static_cast<double>(P.rows())),
        twiceRows_(costDivisor(P.rows())),
        chunk_(chunkBlocks(P.features(), team.size())),
        e_(P.blocks() * kBlockRows),
        dW_(P.features()) {}

  /// Member t's part of `iterations` iterations.
  void run(int t, int iterations) {
    const std::size_t n = P_.features();
    const Share sums = shareOf(n + 1, t, team_.size());  // sum n is the bias's
    const Share features{sums.begin, std::min(sums.end, n)};
    double* const dB = sums.end == n + 1 ? &dB_ : nullptr;
    for (int iter = 0; iter < iterations; ++iter) {
      sumGradient(t, features, dB);
      step(features, dB);
      team_.barrier();
      if (stop_.load(std::memory_order_relaxed)) return;
      const bool costDue = monitor_.costEvery > 0 && iter % monitor_.costEvery == 0;
      if (costDue) residualsOfAll(t);
      if (t == 0) report(iter, costDue);
      // The others may not overwrite the residuals before the cost has been summed.
      if (costDue) team_.barrier();
    }
  }

  /// Rethrows what a report threw, once the team has finished.
  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  /// The member's share of the sums, over every chunk of rows: the chunk's residuals by
  /// rows, then, once all are there, the chunk's terms of the member's own sums.
  void sumGradient(int t, Share features, double* dB) {
    std::fill(dW_.begin() + static_cast<std::ptrdiff_t>(features.begin),
              dW_.begin() + static_cast<std::ptrdiff_t>(features.end), 0.0);
    if (dB != nullptr) *dB = 0.0;
    for (std::size_t c0 = 0; c0 < P_.blocks(); c0 += chunk_) {
      const std::size_t c1 = std::min(P_.blocks(), c0 + chunk_);
      const Share blocks = shareOf(c1 - c0, t, team_.size());
      computeResiduals(P_, w_, bias_, c0 + blocks.begin, c0 + blocks.end, e_.data());
      team_.barrier();
      addFeatureTerms(P_, e_.data(), features.begin, features.end, c0, c1,
                      dW_.data() + features.begin, dB);
    }
  }

  /// The step for the parameters this member summed.
  void step(Share features, const double* dB) {
    for (std::size_t k = features.begin; k < features.end; ++k) {
      w_[k] = w_[k] - (learningRate_ * dW_[k]) / rows_;
    }
    if (dB != nullptr) bias_ = bias_ - (learningRate_ * *dB) / rows_;
  }

  /// The residuals with the parameters just updated, for the cost.
  void residualsOfAll(int t) {
    const Share blocks = shareOf(P_.blocks(), t, team_.size());
    computeResiduals(P_, w_, bias_, blocks.begin, blocks.end, e_.data());
    team_.barrier();
  }

  /// The reports, on the caller's thread; what they throw stops the team.
  void report(int iter, bool costDue) {
    try {
      if (costDue && monitor_.onCost) {
        monitor_.onCost(iter, sumOfSquaresInOrder(e_.data(), P_.rows()) / twiceRows_);
      }
      if (monitor_.onIteration) monitor_.onIteration(iter);
    } catch (...) {
      error_ = std::current_exception();
      stop_.store(true, std::memory_order_relaxed);
    }
  }

  const PackedRows& P_;
  double learningRate_;
  const TrainingMonitor& monitor_;
  double* w_;
  double& bias_;
  ThreadTeam& team_;
  double rows_;
  double twiceRows_;
  std::size_t chunk_;
  std::vector<double> e_;
  std::vector<double> dW_;
  double dB_ = 0.0;
  std::atomic<bool> stop_{false};
  std::exception_ptr error_;
};

}  // namespace

void runGradientDescent(const PackedRows& P, double learningRate, int iterations, int threads,
                        const TrainingMonitor& monitor, std::vector<double>& weights,
                        double& bias) {
  if (descendIfSmall(P, learningRate, iterations, threads, monitor, weights, bias)) return;
  ThreadTeam team(threads);
  Descent descent(P, learningRate, monitor, weights, bias, team);
  team.run([&](int t) { descent.run(t, iterations); });
  descent.rethrow();
}
