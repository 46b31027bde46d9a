// m = rows of the fit, n = features, k = targets.
#include "training/in_passes.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "design/packed_rows.h"
#include "design/rows.h"
#include "design/sharing.h"
#include "io/file_error.h"
#include "io/input_file.h"
#include "parallel/kept_teams.h"
#include "solvers/leaf_source.h"
#include "solvers/qr_tree.h"
#include "stats/training_check.h"

namespace linreg {

std::uint64_t inMemoryBytes(const MemoryBudget& budget) { return budget.bytes / 2; }

namespace {

/// One pass over the table's rows of the fit, in file order.
using Pass = std::function<void(const TrainingRowHandler& onRow)>;

/// What the copy of every row learns from all of them, found in the first pass: each sum in
/// row order, as the copy finds it.
struct FirstPass {
  std::size_t rows = 0;
  std::size_t targets = 0;
  std::vector<RangeFinder> finders;
  double largest = 0.0;  // of |sqrt(w) y|
  double weightSum = 0.0;
  double logWeightSum = 0.0;
};

/// The leaves of a fit, read from the file a batch of whole leaves at a time: each batch
/// appended and scaled as the copy of every row is, so its blocks are that copy's. A pass may
/// carry riders, each of which sees every batch of one pass after the solver has.
class LeavesInPasses final : public internal::LeafSource {
 public:
  using Rider = std::function<void(const PackedRows& batch)>;

  LeavesInPasses(Pass pass, const internal::LeafShape& shape, FeatureRanges ranges,
                 double targetScale, bool intercept, std::size_t batchLeaves,
                 std::function<void()> unchanged, ThreadTeam& team)
      : pass_(std::move(pass)),
        shape_(shape),
        ranges_(std::move(ranges)),
        targetScale_(targetScale),
        intercept_(intercept),
        batchRows_(batchLeaves * internal::leafBlocksFor(shape.features + 1 + shape.targets) *
                   kBlockRows),
        unchanged_(std::move(unchanged)),
        team_(team) {}

  [[nodiscard]] const internal::LeafShape& shape() const override { return shape_; }

  void forEachChunk(const std::function<void(const PackedRows&, std::size_t)>& visit) override {
    Rider rider;
    if (!riders_.empty()) {
      rider = std::move(riders_.front());
      riders_.pop_front();
    }
    const std::size_t leafRows =
        internal::leafBlocksFor(shape_.features + 1 + shape_.targets) * kBlockRows;
    std::size_t firstLeaf = 0;
    std::size_t rows = 0;
    // One batch's room for every batch of every pass, made once: growing it would map a
    // larger array beside it.
    if (!batch_) {
      batch_ = std::make_unique<PackedRows>(shape_.features, shape_.targets, shape_.weighted,
                                            intercept_);
      batch_->reserveRows(std::min(batchRows_, shape_.rows), team_);
    }
    unchanged_();  // before its rows too: a file cut short may not even parse
    PackedRows* const batch = batch_.get();
    batch->restartAppending();
    const auto hand = [&] {
      batch->scaleAppended(ranges_, targetScale_);
      visit(*batch, firstLeaf);
      if (rider) rider(*batch);
      firstLeaf += (batch->rows() + leafRows - 1) / leafRows;
      rows += batch->rows();
      batch->restartAppending();
    };
    pass_([&](const TrainingRow& row) {
      if (rows + batch->rows() >= shape_.rows) throw changed();
      batch->appendRow(row.x, row.y, row.weight);
      if (batch->rows() == batchRows_) hand();
    });
    if (batch->rows() > 0) hand();
    unchanged_();
    if (rows != shape_.rows) throw changed();
    ++passes_;
  }

  /// Has the next pass that has none carry `rider`.
  void ride(Rider rider) { riders_.push_back(std::move(rider)); }

  /// Makes passes for the riders still waiting.
  void finishRiders() {
    while (!riders_.empty()) forEachChunk([](const PackedRows&, std::size_t) {});
  }

  [[nodiscard]] long long passes() const { return passes_; }

 private:
  static std::invalid_argument changed() {
    return std::invalid_argument(
        "the file changed between the passes that read it: a pass read another number of rows");
  }

  Pass pass_;
  internal::LeafShape shape_;
  FeatureRanges ranges_;
  double targetScale_;
  bool intercept_;
  std::size_t batchRows_;
  std::function<void()> unchanged_;
  ThreadTeam& team_;
  std::unique_ptr<PackedRows> batch_;
  std::deque<Rider> riders_;
  long long passes_ = 0;
};

/// The sums of each target's spread, a batch at a time: the mean's sums in one pass, the
/// squares about it in a later one, each in row order as spreadOf takes them on a design.
class SpreadSums {
 public:
  SpreadSums(std::size_t targets, bool weighted, double weightSum, std::size_t rows)
      : weighted_(weighted),
        divisor_(weighted ? weightSum : static_cast<double>(rows)),
        sums_(targets, 0.0),
        spread_(targets) {}

  void addMeans(const PackedRows& batch) {
    const VectorView c = batch.intercepts();
    for (std::size_t t = 0; t < sums_.size(); ++t) {
      const VectorView y = batch.allTargets(t);
      if (!weighted_) {
        for (std::size_t i = 0; i < y.size(); ++i) sums_[t] = sums_[t] + y[i];
      } else if (c.size() == y.size()) {
        for (std::size_t i = 0; i < y.size(); ++i) sums_[t] = sums_[t] + c[i] * y[i];
      }
    }
  }

  void addSquares(const PackedRows& batch) {
    const VectorView c = batch.intercepts();
    for (std::size_t t = 0; t < sums_.size(); ++t) {
      internal::TargetSpread& s = spread_[t];
      s.mean = sums_[t] / divisor_;
      const VectorView y = batch.allTargets(t);
      for (std::size_t i = 0; i < y.size(); ++i) {
        if (!weighted_ || c.size() == y.size()) {
          const double d = weighted_ ? y[i] - c[i] * s.mean : y[i] - s.mean;
          s.squares = s.squares + d * d;
        }
        s.uncentered = s.uncentered + y[i] * y[i];
      }
    }
  }

  /// Target t's spread; a weighted design without an intercept has no mean, as in spreadOf.
  [[nodiscard]] internal::TargetSpread of(std::size_t t, bool hasMean) const {
    internal::TargetSpread s = spread_[t];
    if (!hasMean) s.mean = 0.0;
    return s;
  }

 private:
  bool weighted_;
  double divisor_;
  std::vector<double> sums_;
  std::vector<internal::TargetSpread> spread_;
};

bool readsAtOffsets(const std::string& data) { return openAtOffsets(data) != nullptr; }

}  // namespace

struct TableInPasses::Parts {
  FitOptions options;
  bool intercept = true;
  TrainingData names;
  std::unique_ptr<LeavesInPasses> leaves;
  std::unique_ptr<BorrowedTeam> team;
  FeatureRanges ranges;
  double targetScale = 1.0;
  double logWeightSum = 0.0;
  bool allFinite = true;
  std::unique_ptr<SpreadSums> spread;
  std::map<double, std::vector<LinearRegression>> exactFits;  // by ridge, for the check

  /// The exact fit of every target with `o`, a pass over the file for each of its own.
  std::vector<LinearRegression> fitEachTarget(const FitOptions& o);
  /// What the check asks of the rows, its sums from the riders' passes.
  internal::CheckedRows checkedRows();
};

namespace {

/// Why the table cannot be read in passes, or empty.
std::string whyNotInPasses(const std::string& data, const ColumnChoice& choice,
                           const FitOptions& options) {
  if (!readsAtOffsets(data)) {
    return data == "-" ? "standard input cannot be read twice"
                       : "it is not a regular file, which cannot be read twice";
  }
  if (options.solver != Solver::Exact) {
    return "gradient descent needs the data in memory (train by least squares, --solver exact, "
           "which reads the file in passes)";
  }
  if (!choice.categorical.empty()) return "categorical columns need the data in memory";
  return "";
}

/// The table's names and counts, and what the first pass finds into `first`.
TrainingData readFirstPass(const std::string& data, const ColumnChoice& choice,
                           const CsvFormat& format, bool intercept, int threads, FirstPass& first) {
  const bool weighted = !choice.weights.empty();
  return readTrainingRows(data, choice, format, intercept, threads, [&](const TrainingRow& row) {
    if (first.rows++ == 0) {
      first.finders.resize(row.features);
      first.targets = row.targets;
    }
    for (std::size_t k = 0; k < row.features; ++k) first.finders[k].add(row.x[k]);
    const double c = weighted ? std::sqrt(row.weight) : 1.0;
    for (std::size_t t = 0; t < row.targets; ++t) {
      first.largest = std::max(first.largest, std::fabs(c * row.y[t]));
    }
    if (weighted) {
      first.weightSum = first.weightSum + row.weight;
      first.logWeightSum = first.logWeightSum + std::log(row.weight);
    }
  });
}

/// The leaves of a batch: as many as a quarter of the budget holds, one at least.
std::size_t batchLeavesFor(const MemoryBudget& budget, const internal::LeafShape& shape) {
  const std::size_t q = shape.features + 1 + shape.targets;
  const std::uint64_t leafBytes = internal::appendedBytes(
      internal::leafBlocksFor(q) * kBlockRows, shape.features, shape.targets, shape.weighted);
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, budget.bytes / 4 / leafBytes));
}

}  // namespace

TableInPasses::TableInPasses(const std::string& data, const ColumnChoice& choice,
                             const CsvFormat& format, bool intercept, const FitOptions& options,
                             const MemoryBudget& budget, std::uint64_t copyBytes)
    : parts_(std::make_unique<Parts>()) {
  if (const std::string why = whyNotInPasses(data, choice, options); !why.empty()) {
    throw FileError(data, 0,
                    why + ", and the rows' packed copy (" + internal::formatBytes(copyBytes) +
                        " or more) would not fit in the memory this process may use (" +
                        internal::formatBytes(budget.bytes) + ", by " + budget.limit +
                        ", of which the copy may take half)");
  }
  Parts& p = *parts_;
  p.options = options;
  p.intercept = intercept;
  const auto snapshot = std::make_shared<InputSnapshot>(data);
  const int threads = options.threads;
  const Pass pass = [=](const TrainingRowHandler& onRow) {
    (void)readTrainingRows(data, choice, format, intercept, threads, onRow);
  };
  FirstPass first;
  p.names = readFirstPass(data, choice, format, intercept, threads, first);
  snapshot->requireUnchanged();
  // As DesignBuilder::finish refuses the same rows held in memory.
  const std::size_t m = first.rows;
  (void)internal::checkTrainingRows(m, m, true, "DesignBuilder");
  const std::size_t n = first.finders.size();
  for (const RangeFinder& f : first.finders) {
    p.ranges.push_back(intercept ? f.range() : originRange(f.range()));
  }
  p.targetScale = internal::targetScaleFor(first.largest);
  p.logWeightSum = first.logWeightSum;
  const bool weighted = !choice.weights.empty();
  const internal::LeafShape shape{m, n, first.targets, weighted,
                                  weighted ? first.weightSum : static_cast<double>(m)};
  p.team = std::make_unique<BorrowedTeam>(internal::usefulThreads(m, n, threads));
  p.leaves = std::make_unique<LeavesInPasses>(
      pass, shape, p.ranges, p.targetScale, intercept, batchLeavesFor(budget, shape),
      [snapshot] { snapshot->requireUnchanged(); }, **p.team);
  // The spread's sums and the copy's check ride on the fit's first two passes.
  p.spread = std::make_unique<SpreadSums>(shape.targets, weighted, shape.weightSum, m);
  p.leaves->ride([&p](const PackedRows& batch) {
    p.spread->addMeans(batch);
    p.allFinite = p.allFinite && batch.allFinite();
  });
  p.leaves->ride([&p](const PackedRows& batch) { p.spread->addSquares(batch); });
}

Training TableInPasses::train(const TrainingNames& names, const OptionNames& optionNames) {
  Parts& p = *parts_;
  const std::vector<LinearRegression> fits = p.fitEachTarget(p.options);
  const internal::CheckedRows rows = p.checkedRows();
  const internal::FittedRows fitted{rows.rows, rows.weighted, rows.intercept,
                                    [&](const LinearRegression& fit, std::size_t t) {
                                      return internal::checkTraining(rows, fit, t);
                                    }};
  Training out = internal::recordFits(fits, fitted, p.options, names, optionNames);
  for (TrainedModel& model : out.models) model.training.passes = p.leaves->passes() + 1;
  return out;
}

std::vector<LinearRegression> TableInPasses::Parts::fitEachTarget(const FitOptions& o) {
  LinearRegression lr(o.learningRate, o.iterations);
  lr.setOptions(o);
  return lr.fitEachTarget(*leaves, **team, ranges, targetScale, [this] {
    leaves->finishRiders();
    return allFinite;
  });
}

internal::CheckedRows TableInPasses::Parts::checkedRows() {
  const internal::LeafShape& shape = leaves->shape();
  internal::CheckedRows rows;
  rows.rows = shape.rows;
  rows.features = shape.features;
  rows.weighted = shape.weighted;
  rows.intercept = intercept;
  rows.weightSum = shape.weightSum;
  rows.logWeightSum = logWeightSum;
  const bool hasMean = !shape.weighted || intercept;
  rows.spread = [this, hasMean](std::size_t t) {
    leaves->finishRiders();
    return spread->of(t, hasMean);
  };
  // One fit serves every target, as a design's does: each is that target's bits.
  rows.fitExactly = [this](std::size_t t, const FitOptions& asked, double l2) {
    auto found = exactFits.find(l2);
    if (found == exactFits.end()) {
      FitOptions exact = asked;
      exact.solver = Solver::Exact;
      exact.l2 = l2;
      found = exactFits.emplace(l2, fitEachTarget(exact)).first;
    }
    return found->second[t];
  };
  return rows;
}

TableInPasses::~TableInPasses() = default;

TrainingData& TableInPasses::data() { return parts_->names; }

}  // namespace linreg
