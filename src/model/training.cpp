// m = samples (rows), n = features, e = residuals, dW / dB = gradient sums, T = team size.
//
// An iteration takes the rows a chunk at a time, small enough to stay in cache between its
// two phases, so the data comes from memory once per iteration: first the residuals of the
// chunk's rows, then their terms of the n + 1 running sums (the features' and the bias's).
// A team shares each chunk by rows, a segment to each member in row order. A member
// computes its segment's residuals (predictions are independent across rows), then adds
// its segment's terms to each group of a few sums, after the member before it: the groups
// are independent, so while one member adds to a group the next adds to the group before,
// and each sum still takes its rows in order. So a member reads only rows its own cache
// holds, and what travels between cores is a cache line of running sums per group and
// segment. Which member computes a value never changes how it is computed, so the result
// has the bits of the row-by-row loop for every T.
#include "model/training.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>

#include "parallel/thread_team.h"

namespace linreg {

std::size_t chunkBlocks(std::size_t n, int T) {
  // About 128 KiB of data for one thread, which its core's cache holds from the first phase
  // to the second, and 384 KiB per member of a team, whose every chunk costs each group of
  // sums a trip from each member to the next: longer segments of rows make fewer trips, and
  // a member's segment still stays in its core's 512 KiB L2.
  const std::size_t bytesPerMember = (T == 1 ? std::size_t{128} : std::size_t{384}) << 10;
  const std::size_t blockBytes = (n + 1) * kBlockRows * sizeof(double);
  return std::max<std::size_t>(1, bytesPerMember / blockBytes) * static_cast<std::size_t>(T);
}

namespace {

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
  // From the measurements in docs/performance.md, with the members bound to CPUs of their
  // own. A member pays for its share of the barriers and of the sums' trips between cores
  // once it has about 25000 values to work on per iteration: with fewer, two members at
  // 10000 x 4 took as long as one thread. Each group of four sums is a chain that passes
  // every member, so below 16 features, with fewer than four groups advancing side by
  // side, eight members took longer than four. Teams stay within the eight members measured.
  constexpr std::size_t kValuesPerMember = 25000;
  const std::size_t largest = n < 16 ? 4 : 8;
  if (requested < 2) return 1;
  const std::size_t most = std::min(m * n / kValuesPerMember, largest);
  return most < 2 ? 1 : std::min(requested, static_cast<int>(most));
}

namespace {

/// Features per group of sums that a team hands on: one AVX vector's, or two SSE ones'.
/// Each group's sums are then a chain that waits on its adder's latency, and a member that
/// has handed one on is free for the next group, or for the next chunk's residuals.
constexpr std::size_t kGroupFeatures = 4;

/// One group's running sums and how many segments of rows they hold, on one cache line:
/// the member that waits for them gets the sums with the count that releases it.
struct alignas(64) GroupSums {
  std::array<double, kGroupFeatures> weights{};
  double bias = 0.0;                       // group 0's only
  std::atomic<std::uint64_t> segments{0};  // since the descent began
};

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
        chunks_((P.blocks() + chunk_ - 1) / chunk_),
        e_(P.blocks() * kBlockRows),
        dW_(P.features()),
        // A team's groups; the bias's sum rides with group 0, which exists even for n = 0.
        groups_(team.size() == 1 ? 0
                                 : std::max<std::size_t>(
                                       1, (P.features() + kGroupFeatures - 1) / kGroupFeatures)) {}

  /// Member t's part of `iterations` iterations.
  void run(int t, int iterations) {
    for (int iter = 0; iter < iterations; ++iter) {
      sumGradient(t, static_cast<std::uint64_t>(iter));
      if (t == team_.size() - 1) step();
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
  /// Member t's part of one iteration's sums, into dW_ and dB_.
  void sumGradient(int t, std::uint64_t iter) {
    if (team_.size() == 1) return sumAlone();
    relaySums(t, iter);
    if (t == team_.size() - 1) {
      // The last member added the last terms of every group.
      for (std::size_t k = 0; k < dW_.size(); ++k) {
        dW_[k] = groups_[k / kGroupFeatures].weights[k % kGroupFeatures];
      }
      dB_ = groups_[0].bias;
    }
  }

  /// One thread's sums: each chunk's residuals, then all of the chunk's terms.
  void sumAlone() {
    std::fill(dW_.begin(), dW_.end(), 0.0);
    dB_ = 0.0;
    for (std::size_t c0 = 0; c0 < P_.blocks(); c0 += chunk_) {
      const std::size_t c1 = std::min(P_.blocks(), c0 + chunk_);
      computeResiduals(P_, w_, bias_, c0, c1, e_.data());
      addFeatureTerms(P_, e_.data(), 0, P_.features(), c0, c1, dW_.data(), &dB_);
    }
  }

  /// A team's sums, as the top of this file tells: member t's segment of each chunk, its
  /// residuals, then its terms of each group once the member before it (the last member,
  /// for the chunk before) has added its own.
  void relaySums(int t, std::uint64_t iter) {
    const auto T = static_cast<std::uint64_t>(team_.size());
    const std::size_t n = P_.features();
    for (std::size_t c = 0; c < chunks_; ++c) {
      const std::size_t c0 = c * chunk_;
      const Share blocks = team_.shareOf(std::min(P_.blocks(), c0 + chunk_) - c0, t);
      computeResiduals(P_, w_, bias_, c0 + blocks.begin, c0 + blocks.end, e_.data());
      const std::uint64_t segment = (iter * chunks_ + c) * T + static_cast<std::uint64_t>(t);
      for (std::size_t g = 0; g < groups_.size(); ++g) {
        GroupSums& sums = groups_[g];
        team_.awaitAtLeast(sums.segments, segment);
        if (c == 0 && t == 0) {  // each iteration's sums start from +0
          sums.weights = {};
          sums.bias = 0.0;
        }
        const std::size_t k0 = std::min(n, g * kGroupFeatures);
        addFeatureTerms(P_, e_.data(), k0, std::min(n, k0 + kGroupFeatures), c0 + blocks.begin,
                        c0 + blocks.end, sums.weights.data(), g == 0 ? &sums.bias : nullptr);
        sums.segments.store(segment + 1, std::memory_order_release);
      }
    }
  }

  /// The step, once every sum is complete.
  void step() {
    for (std::size_t k = 0; k < dW_.size(); ++k) {
      w_[k] = w_[k] - (learningRate_ * dW_[k]) / rows_;
    }
    bias_ = bias_ - (learningRate_ * dB_) / rows_;
  }

  /// The residuals with the parameters just updated, for the cost.
  void residualsOfAll(int t) {
    const Share blocks = team_.shareOf(P_.blocks(), t);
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
  std::size_t chunks_;
  std::vector<double> e_;
  std::vector<double> dW_;
  double dB_ = 0.0;
  std::vector<GroupSums> groups_;
  std::atomic<bool> stop_{false};
  std::exception_ptr error_;
};

}  // namespace

void runGradientDescent(const PackedRows& P, double learningRate, int iterations, ThreadTeam& team,
                        const TrainingMonitor& monitor, std::vector<double>& weights,
                        double& bias) {
  if (descendIfSmall(P, learningRate, iterations, team.size(), monitor, weights, bias)) return;
  Descent descent(P, learningRate, monitor, weights, bias, team);
  team.run([&](int t) { descent.run(t, iterations); });
  descent.rethrow();
}

void runGradientDescent(const PackedRows& P, double learningRate, int iterations, int threads,
                        const TrainingMonitor& monitor, std::vector<double>& weights,
                        double& bias) {
  ThreadTeam team(threads);
  runGradientDescent(P, learningRate, iterations, team, monitor, weights, bias);
}

}  // namespace linreg
