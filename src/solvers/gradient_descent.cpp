// m = samples (rows), n = features, e = residuals, dW / dB = gradient sums, T = team size,
// t = one member.
//
// One loop, `descend`, runs every descent: the update, the cost, the monitor and the stop,
// the same for every way of sharing the work. What it drives is a set of sums:
//   Registers  a handful of rows on one thread, every value in registers from one iteration
//              to the next, so nothing but the chain of dependent operations is left;
//   Packed     the packed copy, alone or shared by a team;
//   RankRun    one rank's run of the packed copy under MPI, the sums handed on rank to rank.
//
// Packed takes the rows a chunk at a time, small enough to stay in cache between its two
// phases, so the data comes from memory once per iteration: first the residuals of the
// chunk's rows, then their terms of the n + 1 running sums (the features' and the bias's).
// Only the chunk's residuals are kept, and the cost's sum of their squares runs on from
// chunk to chunk in row order.
// A team shares each chunk by rows, a segment to each member in row order. A member
// computes its segment's residuals (predictions are independent across rows), then adds
// its segment's terms to each group of a few sums, after the member before it: the groups
// are independent, so while one member adds to a group the next adds to the group before,
// and each sum still takes its rows in order. So a member reads only rows its own cache
// holds, and what travels between cores is a cache line of running sums per group and
// segment. Which member computes a value never changes how it is computed, so the result
// has the bits of the row-by-row loop for every T.
#include "solvers/gradient_descent.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/tuning.h"
#include "design/sharing.h"
#include "parallel/ranks.h"
#include "parallel/thread_team.h"
#include "solvers/cost.h"
#include "solvers/curvature.h"
#include "solvers/leaf_source.h"
#include "solvers/rank_leaves.h"

namespace linreg {

namespace {

/// What a descent takes of the copy P itself.
CopyFacts factsOf(const PackedRows& P) {
  return {P.rows(), P.features(), P.weighted(), P.hasIntercept(), P.weightSum(), P.targetScale()};
}

/// What the cost's sum of squares is divided by: 2m computed as a 32-bit integer, as
/// computeCost does (fit checked that it fits); in a weighted fit, twice the weights' sum.
double costDivisor(const CopyFacts& copy) {
  return copy.weighted ? 2.0 * copy.weightSum
                       : static_cast<double>(2 * static_cast<std::int32_t>(copy.rows));
}

double costDivisor(const PackedRows& P) { return costDivisor(factsOf(P)); }

/// One iteration's update from its complete sums, and the stops the options ask for: the
/// tolerance's criterion, and parameters that are no longer finite. With neither asked for
/// and no ridge, the step is w_k - (rate * dW_k) / m, as it always was; m is the weights' sum
/// in a weighted fit. Without an intercept the bias stays 0, and its sum counts for nothing.
class Update {
 public:
  Update(const FitOptions& options, double rate, const CopyFacts& copy)
      : rate_(rate),
        rows_(copy.weightSum),
        intercept_(copy.intercept),
        positive_(options.positive),
        l2_(options.l2),
        tolerance_(options.tolerance),
        watch_(options.stopOnDivergence),
        squareScale_(copy.targetScale * copy.targetScale) {}

  /// Steps w[0 .. n) and b by the sums dW and dB; true if training stops after this step.
  template <class W, class G>
  bool step(W& w, const G& dW, std::size_t n, double& b, double dB) {
    if (!intercept_) dB = 0.0;
    if (tolerance_ > 0) noteGradient(w, dW, n, dB);
    for (std::size_t k = 0; k < n; ++k) {
      w[k] = l2_ > 0 ? w[k] - rate_ * (dW[k] / rows_ + l2_ * w[k]) : w[k] - (rate_ * dW[k]) / rows_;
      if (positive_ && w[k] < 0.0) w[k] = 0.0;
    }
    if (intercept_) b = b - (rate_ * dB) / rows_;
    if (watch_) {
      for (std::size_t k = 0; k < n; ++k) diverged_ = diverged_ || !std::isfinite(w[k]);
      diverged_ = diverged_ || !std::isfinite(b);
    }
    return converged_ || diverged_;
  }

  /// The cost from the sum of squared residuals: half their mean, and the ridge's term.
  [[nodiscard]] double cost(double squares, double twiceRows, const double* w,
                            std::size_t n) const {
    return internal::costOf(squares, twiceRows, w, n, l2_);
  }

  /// A cost as the monitor is told it: in the targets' own units, where the descent's are
  /// those divided by the copy's target scale (1 for all but huge targets).
  [[nodiscard]] double reported(double cost) const { return cost * squareScale_; }

  [[nodiscard]] bool converged() const { return converged_; }
  [[nodiscard]] bool diverged() const { return diverged_; }
  [[nodiscard]] double rate() const { return rate_; }

 private:
  /// The criterion: the gradient's norm, in index order, at most tolerance times the first's.
  template <class W, class G>
  void noteGradient(const W& w, const G& dW, std::size_t n, double dB) {
    double squares = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double g = l2_ > 0 ? dW[k] / rows_ + l2_ * w[k] : dW[k] / rows_;
      squares = squares + g * g;
    }
    const double g = dB / rows_;
    const double norm = std::sqrt(squares + g * g);
    if (firstNorm_ < 0) firstNorm_ = norm;
    converged_ = norm <= tolerance_ * firstNorm_;
  }

  double rate_;
  double rows_;
  bool intercept_;
  bool positive_;
  double l2_;
  double tolerance_;
  bool watch_;
  double squareScale_;
  double firstNorm_ = -1.0;
  bool converged_ = false;
  bool diverged_ = false;
};

/// Waits for the team's other members, if there is a team.
void meetAt(ThreadTeam* team) {
  if (team != nullptr) team->barrier();
}

/// Member 0's end of an iteration: the cost, if one is given, and the monitor's calls. True if
/// they stop training.
inline bool report(int iter, const double* cost, const TrainingMonitor& monitor,
                   const Update& update) {
  // Divergence is judged by the parameters alone, which every iteration has: a cost is
  // measured only on some, so judging by it would name another iteration with a history.
  if (cost != nullptr) monitor.onCost(iter, update.reported(*cost));
  if (monitor.onIteration) monitor.onIteration(iter);
  return monitor.stopAfter && monitor.stopAfter(iter);
}

/// report with the cost that `sums` holds now, if one is due.
template <class Sums>
bool report(const Sums& sums, int iter, bool costDue, const TrainingMonitor& monitor,
            const Update& update) {
  const double cost = costDue ? sums.cost(update) : 0.0;
  return report(iter, costDue ? &cost : nullptr, monitor, update);
}

/// Member t's part of iteration iter's sums and step, and the report of iteration `held` (-1:
/// none), whose cost these sums give with the squared residuals. Alone the report comes
/// before the step; a team's last member has the sum before its step and takes the cost then
/// (the ridge's term reads the weights), and member 0 reports it once the team has met. True
/// if the report stops training (alone: a team defers no report of a monitor that may stop it).
template <class Sums>
bool sumAndStep(Sums& sums, ThreadTeam* team, int t, int iter, int held,
                const TrainingMonitor& monitor, Update& update, std::atomic<bool>& stopped) {
  const int T = team == nullptr ? 1 : team->size();
  sums.gradient(t, iter, held >= 0);
  if (held >= 0 && team == nullptr && report(sums, held, true, monitor, update)) return true;
  if (held >= 0 && team != nullptr && t == T - 1) sums.holdCost(update);
  if (t == T - 1 && sums.step(update)) stopped.store(true, std::memory_order_relaxed);
  meetAt(team);
  if (held >= 0 && team != nullptr && t == 0) {
    const double cost = sums.heldCost();
    (void)report(held, &cost, monitor, update);
  }
  return false;
}

/// The one iteration loop, member t's part of it; `team` is null when one thread runs alone.
/// Sums provides gradient(t, iter, withSquares) (member t's part of the sums, and with
/// withSquares the squared residuals of the last step's parameters), step(update) (run by the
/// last member once the sums are complete; true if training stops after it), holdCost and
/// heldCost (sumAndStep's), costResiduals(t) and cost() (member 0's, once every member's
/// residuals are in). Returns the iterations run.
template <class Sums>
int descend(Sums& sums, ThreadTeam* team, int t, int iterations, const TrainingMonitor& monitor,
            Update& update, std::atomic<bool>& stopped) {
  const bool measuring = monitor.costEvery > 0 && static_cast<bool>(monitor.onCost);
  // The residuals the next iteration starts from are those of this step's parameters: a cost
  // due now is summed from them, beside the next iteration's sums, and its report waits for
  // them. A team whose monitor may stop it reports before the next iteration, so that no
  // member starts one.
  const bool deferring = sums.residualsOutliveTheStep() && (team == nullptr || !monitor.stopAfter);
  int pending = -1;  // the iteration whose report waits
  for (int iter = 0; iter < iterations; ++iter) {
    if (sumAndStep(sums, team, t, iter, std::exchange(pending, -1), monitor, update, stopped)) {
      return iter;
    }
    const bool costDue = measuring && iter % monitor.costEvery == 0;
    const bool more = iter + 1 < iterations && !stopped.load(std::memory_order_relaxed);
    if (costDue && deferring && more) {
      pending = iter;
      continue;
    }
    if (costDue) {
      sums.costResiduals(t);
      meetAt(team);
    }
    if (t == 0 && report(sums, iter, costDue, monitor, update)) {
      stopped.store(true, std::memory_order_relaxed);
    }
    // The others may not overwrite the residuals before the cost has been summed, nor go on
    // past a stop.
    if (costDue || monitor.stopAfter) meetAt(team);
    if (stopped.load(std::memory_order_relaxed)) return iter + 1;
  }
  return iterations;
}

/// The most rows the register-resident sums take.
constexpr std::size_t kSmallRows = tuning::kRegisterBlocks * kBlockRows;

/// The sums for a handful of rows and N features on one thread, the data, weights and sums
/// in registers throughout. Same order as ever.
template <std::size_t N>
class Registers {
 public:
  Registers(const PackedRows& P, std::size_t target, const Start& start)
      : m_(P.rows()), twiceRows_(costDivisor(P)), b_(start.bias) {
    // Only the first m rows are written and read: no need to clear the rest first.
    for (std::size_t j = 0; j < m_; ++j) {
      for (std::size_t k = 0; k < N; ++k) {
        x_[j][k] = P.block(j / kBlockRows)[k * kBlockRows + j % kBlockRows];
      }
      y_[j] = P.targets(j / kBlockRows, target)[j % kBlockRows];
    }
    for (std::size_t k = 0; k < N; ++k) w_[k] = start.weights.empty() ? 0.0 : start.weights[k];
  }

  void gradient(int /*t*/, int /*iter*/, bool /*withSquares*/) {
    dW_ = {};
    dB_ = 0.0;
    for (std::size_t j = 0; j < m_; ++j) {
      const double e = residual(j);
      for (std::size_t k = 0; k < N; ++k) dW_[k] = dW_[k] + e * x_[j][k];
      dB_ = dB_ + e;
    }
  }

  bool step(Update& update) { return update.step(w_, dW_, N, b_, dB_); }

  void costResiduals(int /*t*/) {}
  [[nodiscard]] static bool residualsOutliveTheStep() { return false; }
  void holdCost(const Update& /*update*/) {}
  [[nodiscard]] static double heldCost() { return 0.0; }

  [[nodiscard]] double cost(const Update& update) const {
    double sum = 0.0;
    for (std::size_t j = 0; j < m_; ++j) {
      const double r = residual(j);
      sum = sum + r * r;
    }
    return update.cost(sum, twiceRows_, w_.data(), N);
  }

  void finish(const Update& update, FitResult& result) const {
    result.weights.assign(w_.begin(), w_.end());
    result.bias = b_;
    result.cost = cost(update);
  }

 private:
  [[nodiscard]] double residual(std::size_t j) const {
    double s = b_;
    for (std::size_t k = 0; k < N; ++k) s = s + w_[k] * x_[j][k];
    return s - y_[j];
  }

  std::size_t m_;
  double twiceRows_;
  std::array<std::array<double, N>, kSmallRows> x_;
  std::array<double, kSmallRows> y_;
  std::array<double, N> w_{};
  double b_;
  std::array<double, N> dW_{};
  double dB_ = 0.0;
};

template <std::size_t N>
int descendInRegisters(const PackedRows& P, std::size_t target, const FitOptions& options,
                       const TrainingMonitor& monitor, const Start& start, Update& update,
                       FitResult& result) {
  Registers<N> sums(P, target, start);
  std::atomic<bool> stopped{false};
  const int ran = descend(sums, nullptr, 0, options.iterations, monitor, update, stopped);
  sums.finish(update, result);
  return ran;
}

/// Runs the register-resident descent when the data is that small, one thread is wanted and
/// the rows have no intercept entries of their own (their intercept is 1).
bool descendIfSmall(const PackedRows& P, std::size_t target, int threads, const FitOptions& options,
                    const TrainingMonitor& monitor, const Start& start, Update& update,
                    FitResult& result) {
  if (threads > 1 || P.rows() > kSmallRows || P.intercepts().size() > 0) return false;
  using Small = int (*)(const PackedRows&, std::size_t, const FitOptions&, const TrainingMonitor&,
                        const Start&, Update&, FitResult&);
  static constexpr std::array<Small, 5> kSmall = {descendInRegisters<0>, descendInRegisters<1>,
                                                  descendInRegisters<2>, descendInRegisters<3>,
                                                  descendInRegisters<4>};
  if (P.features() >= kSmall.size()) return false;
  result.iterations = kSmall[P.features()](P, target, options, monitor, start, update, result);
  return true;
}

/// The most features in a group of sums that a team hands on.
constexpr std::size_t kWidestGroup = 8;

/// Features per group for a team of T. Each group's sums are a chain that waits on its
/// adder's latency, and a chunk takes at least T segments' worth of one chain, or each
/// member's own passes (its residuals and one pass per group), whichever is longer. With
/// more than four members the chain is the longer: groups of four (one AVX vector, or two
/// SSE ones) keep each pass at the adder's latency. With four or fewer, a member's passes
/// are: groups of eight halve them.
constexpr std::size_t groupFeatures(int T) { return T > 4 ? 4 : kWidestGroup; }

/// One group's running sums and how many segments of rows they hold, on cache lines no other
/// group shares: the member that waits for them gets the sums with the count that releases it.
struct alignas(64) GroupSums {
  std::array<double, kWidestGroup> weights{};
  double bias = 0.0;                       // group 0's only
  std::atomic<std::uint64_t> segments{0};  // since the descent began
};

/// The same for the sum of squared residuals that a team's cost hands on.
struct alignas(64) SquaresSum {
  double value = 0.0;
  std::atomic<std::uint64_t> segments{0};  // since the descent began
};

/// The sums over the packed copy, alone or shared by a team, as the top of this file tells.
/// The residuals are kept a chunk at a time: each member's of its segment of the chunk, in a
/// part of the buffer that only it uses. So a descent adds no array as long as the data.
class Packed {
 public:
  Packed(const PackedRows& P, std::size_t target, ThreadTeam& team, FitResult& result)
      : P_(P),
        target_(target),
        fused_(P.features() >= 1 && P.features() <= kFusedFeatures && P.intercepts().size() == 0),
        w_(result.weights.data()),
        bias_(result.bias),
        team_(team),
        twiceRows_(costDivisor(P)),
        chunk_(internal::chunkBlocks(P.rows(), P.features(), team.size())),
        chunks_((P.blocks() + chunk_ - 1) / chunk_),
        // No member's share of a chunk has more blocks than this.
        segmentBlocks_((std::min(chunk_, P.blocks()) + static_cast<std::size_t>(team.size()) - 1) /
                       static_cast<std::size_t>(team.size())),
        e_(static_cast<std::size_t>(team.size()) * segmentBlocks_ * kBlockRows),
        dW_(P.features()),
        // A team's groups; the bias's sum rides with group 0, which exists even for n = 0.
        groupFeatures_(groupFeatures(team.size())),
        groups_(team.size() == 1 ? 0
                                 : std::max<std::size_t>(
                                       1, (P.features() + groupFeatures_ - 1) / groupFeatures_)),
        costPasses_(static_cast<std::size_t>(team.size()), 0) {}

  /// Member t's part of one iteration's sums, into dW_ and dB_; if withSquares, also the sum
  /// of the squared residuals, which are those of the last step's parameters.
  void gradient(int t, int iter, bool withSquares) {
    if (team_.size() == 1) return sumAlone(withSquares);
    relaySums(t, static_cast<std::uint64_t>(iter), withSquares);
    if (t == team_.size() - 1) {
      // The last member added the last terms of every group.
      for (std::size_t k = 0; k < dW_.size(); ++k) {
        dW_[k] = groups_[k / groupFeatures_].weights[k % groupFeatures_];
      }
      dB_ = groups_[0].bias;
    }
  }

  /// The step, once every sum is complete.
  bool step(Update& update) { return update.step(w_, dW_, dW_.size(), bias_, dB_); }

  /// True: the next iteration's sums can give the squared residuals of the step's parameters.
  [[nodiscard]] static bool residualsOutliveTheStep() { return true; }

  /// The last member's, with the sums complete and before its step: the cost from the squared
  /// residuals that gradient took, kept for member 0 to report.
  void holdCost(const Update& update) { held_ = cost(update); }
  [[nodiscard]] double heldCost() const { return held_; }

  /// Member t's part of the sum of squared residuals with the parameters just updated.
  void costResiduals(int t) {
    if (team_.size() == 1) {
      squares_.value = squaresAlone();
    } else {
      relaySquares(t);
    }
  }

  /// The cost from the sum of squared residuals that costResiduals or gradient took.
  [[nodiscard]] double cost(const Update& update) const {
    return update.cost(squares_.value, twiceRows_, w_, dW_.size());
  }

  /// The cost of the parameters as they are, on the caller's thread alone.
  [[nodiscard]] double finalCost(const Update& update) {
    squares_.value = squaresAlone();
    return cost(update);
  }

 private:
  /// Where member t keeps the residuals of its segment of a chunk.
  [[nodiscard]] double* residualsOf(int t) {
    return e_.data() + static_cast<std::size_t>(t) * segmentBlocks_ * kBlockRows;
  }

  /// One thread's sums: each chunk's residuals, then all of the chunk's terms; for a few
  /// features, each block's residuals and terms together, the data streamed once.
  void sumAlone(bool withSquares) {
    std::fill(dW_.begin(), dW_.end(), 0.0);
    dB_ = 0.0;
    double squares = 0.0;
    const std::size_t n = P_.features();
    double* const e = e_.data();
    for (std::size_t c0 = 0; c0 < P_.blocks(); c0 += chunk_) {
      const std::size_t c1 = std::min(P_.blocks(), c0 + chunk_);
      if (fused_) {
        computeResidualsAndTerms(P_, w_, bias_, c0, c1, e, dW_.data(), &dB_, target_);
        if (withSquares) squares = addSquaresInOrder(e, P_.rowsIn(c0, c1), squares);
      } else {
        // The squares ride beside the bias's sum.
        computeResiduals(P_, w_, bias_, c0, c1, e, target_);
        addFeatureTerms(P_, e, 0, n, c0, c1, dW_.data(), &dB_, withSquares ? &squares : nullptr);
      }
    }
    if (withSquares) squares_.value = squares;
  }

  /// The sum of squared residuals on one thread, as many blocks at a time as the buffer holds.
  [[nodiscard]] double squaresAlone() {
    const std::size_t step = e_.size() / kBlockRows;
    double sum = 0.0;
    for (std::size_t c0 = 0; c0 < P_.blocks(); c0 += step) {
      const std::size_t c1 = std::min(P_.blocks(), c0 + step);
      computeResiduals(P_, w_, bias_, c0, c1, e_.data(), target_);
      sum = addSquaresInOrder(e_.data(), P_.rowsIn(c0, c1), sum);
    }
    return sum;
  }

  /// For each chunk c, member t's segment [b0, b1) of it: its residuals into the member's
  /// part of the buffer, then work(c, b0, b1, segment), where `segment` counts the segments
  /// of every member before this one since the descent began, `pass` being how many passes
  /// of this kind came before.
  template <class Work>
  void forEachSegment(int t, std::uint64_t pass, const Work& work) {
    const auto T = static_cast<std::uint64_t>(team_.size());
    double* const e = residualsOf(t);
    for (std::size_t c = 0; c < chunks_; ++c) {
      const std::size_t c0 = c * chunk_;
      const Share blocks = team_.shareOf(std::min(P_.blocks(), c0 + chunk_) - c0, t);
      const std::size_t b0 = c0 + blocks.begin;
      const std::size_t b1 = c0 + blocks.end;
      computeResiduals(P_, w_, bias_, b0, b1, e, target_);
      work(c, e, b0, b1, (pass * chunks_ + c) * T + static_cast<std::uint64_t>(t));
    }
  }

  /// A team's sums: member t's segment of each chunk, its residuals, then its terms of each
  /// group once the member before it (the last member, for the chunk before) has added its own;
  /// withSquares, the squares of its residuals ride with group 0's turn, in row order.
  void relaySums(int t, std::uint64_t iter, bool withSquares) {
    const std::size_t n = P_.features();
    forEachSegment(
        t, iter,
        [&](std::size_t c, const double* e, std::size_t b0, std::size_t b1, std::uint64_t segment) {
          for (std::size_t g = 0; g < groups_.size(); ++g) {
            GroupSums& sums = groups_[g];
            team_.inTurn(sums.segments, segment, [&] {
              if (c == 0 && t == 0) {  // each iteration's sums start from +0
                sums.weights = {};
                sums.bias = 0.0;
                if (g == 0 && withSquares) squares_.value = 0.0;
              }
              // The squares ride beside the bias's sum, in group 0's turn.
              const std::size_t k0 = std::min(n, g * groupFeatures_);
              addFeatureTerms(P_, e, k0, std::min(n, k0 + groupFeatures_), b0, b1,
                              sums.weights.data(), g == 0 ? &sums.bias : nullptr,
                              g == 0 && withSquares ? &squares_.value : nullptr);
            });
          }
        });
  }

  /// A team's sum of squared residuals, in row order: member t's segment of each chunk, once
  /// the member before it has added its own, as relaySums hands on a group.
  void relaySquares(int t) {
    const std::uint64_t pass = costPasses_[static_cast<std::size_t>(t)]++;
    forEachSegment(
        t, pass,
        [&](std::size_t c, const double* e, std::size_t b0, std::size_t b1, std::uint64_t segment) {
          team_.inTurn(squares_.segments, segment, [&] {
            squares_.value =
                addSquaresInOrder(e, P_.rowsIn(b0, b1), c == 0 && t == 0 ? 0.0 : squares_.value);
          });
        });
  }

  SquaresSum squares_;  // first: on a cache line of its own, with no padding before it
  const PackedRows& P_;
  std::size_t target_;
  bool fused_;  // one pass per block for a few features
  double* w_;
  double& bias_;
  ThreadTeam& team_;
  double twiceRows_;
  std::size_t chunk_;
  std::size_t chunks_;
  std::size_t segmentBlocks_;
  std::vector<double> e_;
  std::vector<double> dW_;
  double dB_ = 0.0;
  std::size_t groupFeatures_;
  std::vector<GroupSums> groups_;
  std::vector<std::uint64_t> costPasses_;  // each member's own count of cost passes
  double held_ = 0.0;                      // holdCost's
};

/// The features of a group of sums that the ranks hand on. A rank's pass over its rows for
/// one group is a chain of additions per vector of sums, which one vector (a group of four)
/// keeps busy: wider groups would take as long per pass and leave fewer passes to overlap the
/// ranks' turns.
constexpr std::size_t kRankGroupFeatures = 4;

/// The sums over this rank's run of whole leaves of the whole copy, as the top of this file
/// tells, the ranks taking the place of a team's members: rank r computes its run's residuals
/// (its team sharing them), then adds its terms of each group of sums once the rank before it
/// has, and hands the group on while it adds to the next. Group 0 carries the bias's sum and,
/// with it, the squared residuals. The last rank's sums reach every rank, which steps alike.
/// The run is blocks [b0, b1) of `P` (null where the rank holds none), a copy `copy` describes.
class RankRun {
 public:
  RankRun(const PackedRows* P, std::size_t b0, std::size_t b1, const CopyFacts& copy,
          std::size_t target, ThreadTeam& team, Ranks& ranks, FitResult& result)
      : P_(P),
        target_(target),
        w_(result.weights.data()),
        bias_(result.bias),
        team_(team),
        ranks_(ranks),
        twiceRows_(costDivisor(copy)),
        n_(copy.features),
        b0_(P == nullptr ? 0 : b0),
        b1_(P == nullptr ? 0 : b1),
        dW_(copy.features),
        groups_(std::max<std::size_t>(
            1, (copy.features + kRankGroupFeatures - 1) / kRankGroupFeatures)) {
    e_.resize((b1_ - b0_) * kBlockRows);
    copyGroupColumns();
  }

  /// This rank's part of one iteration's sums, then every rank's; if withSquares, also the sum
  /// of the squared residuals, which are those of the last step's parameters.
  void gradient(int /*t*/, int /*iter*/, bool withSquares) {
    computeRunResiduals();
    std::vector<std::vector<double>> carried(groups_);
    for (std::size_t g = 0; g < groups_; ++g) carried[g].assign(width(g) + (g == 0 ? 2 : 0), 0.0);
    const auto sums = inRankOrderByGroups(
        ranks_, std::move(carried),
        [&](std::size_t g, std::vector<double>& state) { addGroupTerms(g, state, withSquares); });
    for (std::size_t k = 0; k < n_; ++k) {
      dW_[k] = sums[k / kRankGroupFeatures][k % kRankGroupFeatures];
    }
    dB_ = sums[0][width(0)];
    if (withSquares) squares_ = sums[0][width(0) + 1];
  }

  bool step(Update& update) { return update.step(w_, dW_, dW_.size(), bias_, dB_); }

  [[nodiscard]] static bool residualsOutliveTheStep() { return true; }
  void holdCost(const Update& /*update*/) {}
  [[nodiscard]] static double heldCost() { return 0.0; }

  /// The sum of squared residuals with the parameters just updated, in row order over the ranks.
  void costResiduals(int /*t*/) {
    computeRunResiduals();
    squares_ = inRankOrder(ranks_, {0.0}, [&](std::vector<double>& s) {
      s[0] = addSquaresInOrder(e_.data(), runRows(), s[0]);
    })[0];
  }

  [[nodiscard]] double cost(const Update& update) const {
    return update.cost(squares_, twiceRows_, w_, dW_.size());
  }

  [[nodiscard]] double finalCost(const Update& update) {
    costResiduals(0);
    return cost(update);
  }

 private:
  /// The features in group g.
  [[nodiscard]] std::size_t width(std::size_t g) const {
    const std::size_t k0 = std::min(n_, g * kRankGroupFeatures);
    return std::min(n_, k0 + kRankGroupFeatures) - k0;
  }

  /// The rows of the run.
  [[nodiscard]] std::size_t runRows() const { return b0_ == b1_ ? 0 : P_->rowsIn(b0_, b1_); }

  /// The residuals of the run's rows, each member of the team a share of its blocks.
  void computeRunResiduals() {
    const std::size_t blocks = b1_ - b0_;
    if (blocks == 0) return;
    if (team_.size() == 1) return computeResiduals(*P_, w_, bias_, b0_, b1_, e_.data(), target_);
    team_.run([&](int t) {
      const Share share = team_.shareOf(blocks, t);
      computeResiduals(*P_, w_, bias_, b0_ + share.begin, b0_ + share.end,
                       e_.data() + share.begin * kBlockRows, target_);
    });
  }

  /// Each group's features of the run's blocks, block by block, as a copy of their own: a
  /// pass over a group then streams its columns alone, where the copy's blocks interleave
  /// every feature and a pass over a few of them would bring in the others' bytes as well.
  void copyGroupColumns() {
    const std::size_t blocks = b1_ - b0_;
    if (blocks == 0) return;
    const PackedView whole = P_->view(target_);
    for (std::size_t g = 0; g < groups_; ++g) {
      const std::size_t k0 = std::min(n_, g * kRankGroupFeatures);
      const std::size_t each = width(g) * kBlockRows;
      auto& copy = columns_.emplace_back(
          std::make_unique<PageArray>(std::max<std::size_t>(1, blocks * each)));
      for (std::size_t b = 0; b < blocks; ++b) {
        std::copy_n(P_->block(b0_ + b) + k0 * kBlockRows, each, copy->data() + b * each);
      }
      PackedView view = whole;
      view.values = copy->data();
      view.targets = whole.targets + b0_ * kBlockRows;
      view.m = runRows();
      view.n = width(g);
      view.stride = each;
      if (whole.intercepts != nullptr) view.intercepts = whole.intercepts + b0_ * kBlockRows;
      views_.push_back(view);
    }
  }

  /// The run's terms of group g added to `state`: its features' sums, then for group 0 the
  /// bias's and, withSquares, the squares'.
  void addGroupTerms(std::size_t g, std::vector<double>& state, bool withSquares) {
    if (b0_ == b1_) return;
    const std::size_t w = width(g);
    P_->kernels().featureTerms(views_[g], e_.data(), 0, w, 0, b1_ - b0_, state.data(),
                               g == 0 ? &state[w] : nullptr,
                               g == 0 && withSquares ? &state[w + 1] : nullptr);
  }

  const PackedRows* P_;
  std::size_t target_;
  double* w_;
  double& bias_;
  ThreadTeam& team_;
  Ranks& ranks_;
  double twiceRows_;
  std::size_t n_;
  std::size_t b0_;
  std::size_t b1_;
  std::vector<double> e_;                            // the run's residuals
  std::vector<std::unique_ptr<PageArray>> columns_;  // each group's, as copyGroupColumns makes them
  std::vector<PackedView> views_;                    // and as the kernels read them
  std::vector<double> dW_;
  double dB_ = 0.0;
  double squares_ = 0.0;
  std::size_t groups_;
};

/// `monitor` with rank 0's stopAfter the only one asked, its answer (or its failure) given to
/// every rank, so that all stop after the same iteration.
TrainingMonitor agreedOn(Ranks& ranks, const TrainingMonitor& monitor) {
  TrainingMonitor agreed = monitor;
  if (!monitor.stopAfter) return agreed;
  agreed.stopAfter = [&ranks, &monitor](int iteration) {
    std::exception_ptr failure;
    std::string answer = "0";
    if (ranks.rank() == 0) {
      try {
        answer = monitor.stopAfter(iteration) ? "1" : "0";
      } catch (const std::exception& e) {
        failure = std::current_exception();
        answer = std::string("f") + e.what();
      }
    }
    ranks.broadcast(0, answer);
    if (failure) std::rethrow_exception(failure);
    if (answer.front() == 'f') throw RankFailure(answer.substr(1));
    return answer == "1";
  };
  return agreed;
}

/// The rate the options ask for: given, or from the curvature of every rank's leaves.
double rateFor(const PackedRows& P, ThreadTeam& team, const FitOptions& options, Ranks& ranks) {
  if (!options.autoLearningRate) return options.learningRate;
  if (ranks.size() == 1) return 1.0 / internal::largestCurvature(P, team, options.l2);
  internal::RankLeaves leaves(P, ranks);
  return 1.0 / internal::largestCurvature(leaves, team, options.l2);
}

/// Blocks [first, last) of `rows` (null for none): a rank's run of the whole copy.
struct HeldRun {
  const PackedRows* rows;
  std::size_t first;
  std::size_t last;
};

/// This rank's run of the whole copy P, which every rank holds.
HeldRun runOf(const PackedRows& P, const Ranks& ranks) {
  const std::size_t q = P.features() + 1 + P.targetCount();
  const internal::LeafRun run =
      internal::leafRunOf(internal::leavesFor(P.rows(), q), ranks.rank(), ranks.size());
  const std::size_t perLeaf = internal::leafBlocksFor(q);
  return {&P, std::min(P.blocks(), run.first * perLeaf), std::min(P.blocks(), run.last * perLeaf)};
}

/// The descent from zero over every rank's run, `copy` describing the whole copy.
void descendOnRanks(const HeldRun& run, const CopyFacts& copy, ThreadTeam& team,
                    const FitOptions& options, const TrainingMonitor& agreed, Ranks& ranks,
                    std::size_t target, Update& update, FitResult& result) {
  result.weights.assign(copy.features, 0.0);
  // A rank that cannot make its copies fails every rank, rather than leave them waiting.
  std::optional<RankRun> made;
  onEveryRank(ranks, [&] {
    made.emplace(run.rows, run.first, run.last, copy, target, team, ranks, result);
  });
  RankRun& sums = *made;
  std::atomic<bool> stopped{false};
  result.iterations = descend(sums, nullptr, 0, options.iterations, agreed, update, stopped);
  result.cost = sums.finalCost(update);
}

}  // namespace

FitResult runGradientDescent(const PackedRows& P, ThreadTeam& team, const FitOptions& options,
                             const TrainingMonitor& monitor, Start start, std::size_t target) {
  const double rate = rateFor(P, team, options, oneProcess());
  Update update(options, rate, factsOf(P));
  FitResult result;
  result.learningRate = rate;
  if (!descendIfSmall(P, target, team.size(), options, monitor, start, update, result)) {
    result.weights =
        start.weights.empty() ? std::vector<double>(P.features(), 0.0) : std::move(start.weights);
    result.bias = start.bias;
    Packed sums(P, target, team, result);
    std::atomic<bool> stopped{false};
    if (team.size() == 1) {
      result.iterations = descend(sums, nullptr, 0, options.iterations, monitor, update, stopped);
    } else {
      std::atomic<int> ran{0};
      team.run([&](int t) {
        const int done = descend(sums, &team, t, options.iterations, monitor, update, stopped);
        if (t == 0) ran.store(done);
      });
      result.iterations = ran.load();
    }
    result.cost = sums.finalCost(update);
  }
  result.converged = update.converged();
  result.diverged = update.diverged();
  return result;
}

FitResult runGradientDescent(const PackedRows& P, ThreadTeam& team, const FitOptions& options,
                             const TrainingMonitor& monitor, Ranks& ranks, std::size_t target) {
  if (ranks.size() == 1) return runGradientDescent(P, team, options, monitor, {}, target);
  const double rate = rateFor(P, team, options, ranks);
  Update update(options, rate, factsOf(P));
  FitResult result;
  result.learningRate = rate;
  const TrainingMonitor agreed = agreedOn(ranks, monitor);
  // Rows so few that a register-resident descent takes them: every rank runs it whole, on one
  // thread whatever its team (the ranks' teams may differ, their choice may not).
  if (!descendIfSmall(P, target, 1, options, agreed, {}, update, result)) {
    descendOnRanks(runOf(P, ranks), factsOf(P), team, options, agreed, ranks, target, update,
                   result);
  }
  result.converged = update.converged();
  result.diverged = update.diverged();
  return result;
}

bool fewEnoughForRegisters(std::size_t rows) { return rows <= kSmallRows; }

FitResult runGradientDescent(internal::RankLeaves& leaves, ThreadTeam& team,
                             const FitOptions& options, const TrainingMonitor& monitor,
                             Ranks& ranks, const CopyFacts& copy, std::size_t target) {
  const double rate = options.autoLearningRate
                          ? 1.0 / internal::largestCurvature(leaves, team, options.l2)
                          : options.learningRate;
  Update update(options, rate, copy);
  FitResult result;
  result.learningRate = rate;
  const PackedRows* run = leaves.run();
  descendOnRanks({run, 0, run == nullptr ? 0 : run->blocks()}, copy, team, options,
                 agreedOn(ranks, monitor), ranks, target, update, result);
  result.converged = update.converged();
  result.diverged = update.diverged();
  return result;
}

}  // namespace linreg
