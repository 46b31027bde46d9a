/*
 * Turns a caller's matrix and targets into the one packed copy that fits read. Input is checked
 * first, then the rows of weight 0 are dropped, the team of threads is sized from what is left,
 * the columns' ranges are found, and PackedRows copies the rows with those ranges. DesignBuilder
 * takes the same path in another order: it packs raw rows as they come, tracks their ranges beside
 * them, and scales the copy in finish(). Both end in a heap-held Parts, which owns the ranges, the
 * team and the copy, so moving a Design moves a pointer. Fits reach the copy and the team through
 * DesignAccess, which takes the design's mutex.
 */
#include "design/design.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "design/design_access.h"
#include "design/packed_rows.h"
#include "design/rows.h"
#include "design/sharing.h"
#include "parallel/cpus.h"
#include "parallel/kept_teams.h"
#include "parallel/thread_team.h"

namespace linreg {

namespace {

[[noreturn]] void fail(const char* caller, const std::string& what) {
  throw std::invalid_argument(std::string(caller) + ": " + what);
}

/// Where the design's weights leave rows out (a weight of 0), the rows they keep; checks each
/// weight first.
std::vector<std::size_t> keptRows(const VectorView& weights, std::size_t rows, const char* caller) {
  // The length is checked before the loop, which reads one weight for each row.
  if (weights.size() != rows) {
    fail(caller, std::to_string(weights.size()) + " weights for " + std::to_string(rows) + " rows");
  }
  std::size_t zeros = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    const double w = weights[i];
    // Written as a negated test so that NaN fails it too; `w < 0` alone would let NaN through.
    if (!(std::isfinite(w) && w >= 0)) {
      fail(caller, "the weight of row " + std::to_string(i) + " is " + std::to_string(w) +
                       "; weights must be finite and 0 or more");
    }
    zeros += w == 0.0 ? 1 : 0;
  }
  // The caller has already refused a matrix of no rows, so equal counts here do mean that all
  // weights are 0.
  if (zeros == rows) fail(caller, "every weight is 0");
  std::vector<std::size_t> kept;
  // An empty result means that all rows stay, not none; callers test kept.empty() for this.
  // Weights {2, 0, 1} give {0, 2}, while {2, 1, 1} give an empty list and spare the indirection.
  if (zeros == 0) return kept;
  kept.reserve(rows - zeros);
  for (std::size_t i = 0; i < rows; ++i) {
    if (weights[i] > 0) kept.push_back(i);
  }
  return kept;
}

/// Without an intercept, each range made an origin range.
FeatureRanges forIntercept(FeatureRanges ranges, bool intercept) {
  if (!intercept) {
    for (ColumnRange& r : ranges) r = originRange(r);
  }
  return ranges;
}

/// findRanges(X), each member of the team finding those of its share of the rows. The shares'
/// ranges are then taken in row order, each share's minimum and maximum as if they were its
/// rows: a value replaces the range's end only where it lies strictly beyond it, so the end
/// is still the earliest row's value of the largest (or smallest), as one pass finds it.
/// `finite`: whether every value is.
/// The rows go in pieces to whichever member is free; member 0 first runs `aside`, where given,
/// work of one thread that the pass, bound by memory, hides.
FeatureRanges rangesShared(const MatrixView& X, ThreadTeam& team, bool& finite,
                           const std::function<void()>& aside) {
  // `aside` is not run on this path, so a caller with a team of one must not count on it; pack()
  // sets it only for larger teams.
  if (team.size() == 1) return findRanges(X, finite);
  constexpr std::size_t kPiecesPerMember = 16;
  // Capped at the row count, so that no piece is empty and each adds true minima and maxima to the
  // merge. A team of 4 takes 64 pieces of 1000 rows, but 10 pieces of 10 rows.
  const std::size_t pieces =
      std::min(X.rows(), kPiecesPerMember * static_cast<std::size_t>(team.size()));
  std::vector<FeatureRanges> shares(pieces);
  // Chars rather than bools: std::vector<bool> packs several flags into one byte, and members
  // writing neighbouring flags at once would race.
  std::vector<char> finiteShares(shares.size(), 1);
  // Relaxed order is enough for the counter, which only has to hand each piece number out once;
  // the results go to slots of their own.
  std::atomic<std::size_t> next{0};
  team.run([&](int t) {
    // While member 0 is busy here the others go on taking pieces, so the pass does not wait for
    // it.
    if (t == 0 && aside) aside();
    for (std::size_t p = next.fetch_add(1, std::memory_order_relaxed); p < pieces;
         p = next.fetch_add(1, std::memory_order_relaxed)) {
      // One piece's end is the next one's begin by the same formula, so the pieces cover the rows
      // without gap or overlap. With 10 rows in 4 pieces the bounds are 0, 2, 5, 7 and 10.
      const std::size_t begin = X.rows() * p / pieces;
      const std::size_t end = X.rows() * (p + 1) / pieces;
      const MatrixView part(X.row(begin), end - begin, X.columns(), X.rowStride(),
                            X.columnStride());
      bool whole = true;
      shares[p] = findRanges(part, whole);
      finiteShares[p] = whole ? 1 : 0;
    }
  });
  finite = std::all_of(finiteShares.begin(), finiteShares.end(), [](char f) { return f != 0; });
  std::vector<RangeFinder> finders(X.columns());
  // Runs over the pieces by number, whichever member did them, so the result does not depend on
  // timing.
  for (const FeatureRanges& share : shares) {
    for (std::size_t k = 0; k < share.size(); ++k) {
      finders[k].add(share[k].minimum);
      finders[k].add(share[k].maximum);
    }
  }
  FeatureRanges ranges;
  for (const RangeFinder& f : finders) ranges.push_back(f.range());
  return ranges;
}

/// The ranges of X's rows (those in `kept`, where it is not empty), each column's values in
/// row order as findRanges takes them; the team shares a pass over every row. `finite`:
/// whether every value of those rows is.
FeatureRanges rangesOf(const MatrixView& X, const std::vector<std::size_t>& kept, bool intercept,
                       ThreadTeam& team, bool& finite, const std::function<void()>& aside) {
  // An empty `kept` stands for all rows, which is the case the team can share.
  if (kept.empty()) return forIntercept(rangesShared(X, team, finite, aside), intercept);
  std::vector<RangeFinder> finders(X.columns());
  // A serial pass over the kept rows, in which neither the team nor `aside` is used. `finite` is
  // only ever lowered here, so it has to come in true, as Parts starts it.
  for (const std::size_t i : kept) {
    for (std::size_t k = 0; k < X.columns(); ++k) {
      finders[k].add(X(i, k));
      finite = finite && std::isfinite(X(i, k));
    }
  }
  FeatureRanges ranges;
  for (const RangeFinder& f : finders) ranges.push_back(f.range());
  return forIntercept(std::move(ranges), intercept);
}

/// The same for a sparse matrix, each row written out dense: the ranges of the dense matrix.
FeatureRanges rangesOf(const SparseView& X, const std::vector<std::size_t>& kept, bool intercept,
                       ThreadTeam& /*team*/, bool& finite, const std::function<void()>& /*aside*/) {
  std::vector<RangeFinder> finders(X.columns());
  SparseRows rows(X);
  std::vector<double> x(X.columns());
  const std::size_t m = kept.empty() ? X.rows() : kept.size();
  for (std::size_t j = 0; j < m; ++j) {
    // Both j and kept[j] ascend, so the column cursors of a CSC matrix move only forward and are
    // never set again by bisection.
    rows.row(kept.empty() ? j : kept[j], x.data());
    for (std::size_t k = 0; k < x.size(); ++k) {
      // Zeros that are not stored count as values: a column storing just 3 and 5 among its ten
      // rows has minimum 0, not 3.
      finders[k].add(x[k]);
      finite = finite && std::isfinite(x[k]);
    }
  }
  FeatureRanges ranges;
  for (const RangeFinder& f : finders) ranges.push_back(f.range());
  return forIntercept(std::move(ranges), intercept);
}

}  // namespace

// What a Design points to. It has a fixed address on the heap, since a mutex cannot be moved and
// DesignAccess keeps a reference to it.
struct Design::Parts {
  Parts(std::size_t m, std::size_t n, int requested, FeatureRanges r)
      : ranges(std::move(r)), team(internal::usefulThreads(m, n, requested)) {}
  // The body runs before the members are destroyed, so the team is still there to release the
  // copy's pages. `packed` is null where an exception ended the making of the design before the
  // copy existed.
  ~Parts() {
    if (packed) packed->releasePages(*team);
  }
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  Parts(Parts&&) = delete;
  Parts& operator=(Parts&&) = delete;

  FeatureRanges ranges;
  // Declared before `packed`, so that it is destroyed after it.
  BorrowedTeam team;
  std::unique_ptr<PackedRows> packed;
  // Held by a DesignAccess, so that two fits of one design do not use its team at the same time.
  std::mutex fitting;
  bool finite = true;                              // every value of the rows that count
  std::optional<internal::TargetMoments> moments;  // of the one target, where found early
};

// Views y as a matrix of one column: y's stride becomes the step between rows, and the step
// between columns is 0 as there is no second one. The other options keep their defaults, an
// intercept and no weights.
Design::Design(const MatrixView& X, const VectorView& y, int threads, const char* caller)
    : Design(X, MatrixView(y.data(), y.size(), 1, y.stride(), 0), DesignOptions{threads}, caller) {}

Design::Design(const MatrixView& X, const MatrixView& Y, const DesignOptions& options,
               const char* caller)
    : parts_(pack(X, Y, options, caller)) {}

Design::Design(const SparseView& X, const MatrixView& Y, const DesignOptions& options,
               const char* caller)
    : parts_(pack(X, Y, options, caller)) {}

// The order matters: the row check comes before anything reads row 0, a sparse view is checked
// before its indices are followed, and the weights are read before the team is made, because the
// rows they leave decide its size.
template <class Matrix>
std::unique_ptr<Design::Parts> Design::pack(const Matrix& X, const MatrixView& Y,
                                            const DesignOptions& options, const char* caller) {
  (void)internal::checkTrainingRows(X.rows(), Y.rows(), true, caller);
  if (Y.columns() == 0) fail(caller, "no targets");
  if constexpr (std::is_same_v<Matrix, SparseView>) X.check(caller);
  // A view of length 0 with a non-null pointer still counts as weights, so it fails the length
  // check in keptRows instead of passing for an unweighted design.
  const bool weighted = options.weights.size() > 0 || options.weights.data() != nullptr;
  const std::vector<std::size_t> kept =
      weighted ? keptRows(options.weights, X.rows(), caller) : std::vector<std::size_t>{};
  const std::size_t m = kept.empty() ? X.rows() : kept.size();
  // The ranges start empty because finding them needs the team, which Parts makes.
  auto parts = std::make_unique<Parts>(m, X.columns(), options.threads, FeatureRanges{});
  ThreadTeam& team = *parts->team;
  // One target's moments, chains of additions in row order, ride in the ranges' pass: the
  // copy holds the raw targets themselves where its target scale is 1, and unweighted.
  std::optional<internal::TargetMoments> moments;
  std::function<void()> aside;
  // Weighted targets are stored multiplied by the roots of their weights, so moments of the raw
  // ones would not match them. A team of one has no other member to hide the work behind.
  if (std::is_same_v<Matrix, MatrixView> && !weighted && Y.columns() == 1 && team.size() > 1) {
    aside = [&] {
      moments = internal::momentsInRowOrder(m, [&](std::size_t i) { return Y(i, 0); });
    };
  }
  // Must come before the packing, which takes the ranges by pointer. It also runs `aside`, where
  // set, and so fills `moments`.
  parts->ranges = rangesOf(X, kept, options.intercept, team, parts->finite, aside);
  Packing packing;
  packing.weights = options.weights;
  packing.rows = kept.empty() ? nullptr : &kept;
  packing.intercept = options.intercept;
  parts->packed = std::make_unique<PackedRows>(X, Y, &parts->ranges, packing, team,
                                               internal::chunkBlocks(m, X.columns(), team.size()));
  // The scale is known only once the copy is made. With any other scale the moments found are
  // those of undivided targets, and are dropped.
  if (parts->packed->targetScale() == 1.0) parts->moments = moments;
  return parts;
}

// Here the ranges stay empty and the finite flag stays true, since no pass looks at the features.
// Targets may outnumber rows: 10 targets for 8 rows pass the check, 7 do not.
Design::Design(const FeatureMatrix& X, const TargetVector& Y, int threads, const char* caller) {
  (void)internal::checkTrainingRows(X.size(), Y.size(), false, caller);
  // Row 0 exists, as the check above refuses an empty matrix.
  const std::size_t n = X[0].size();
  for (std::size_t j = 1; j < X.size(); ++j) {
    if (X[j].size() != n) {
      fail(caller, "row " + std::to_string(j) + " has " + std::to_string(X[j].size()) +
                       " values, but row 0 has " + std::to_string(n));
    }
  }
  auto parts = std::make_unique<Parts>(X.size(), n, threads, FeatureRanges{});
  ThreadTeam& team = *parts->team;
  parts->packed =
      std::make_unique<PackedRows>(X, Y, team, internal::chunkBlocks(X.size(), n, team.size()));
  parts_ = std::move(parts);
}

Design::Design(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

// Defined here, where Parts is complete, because the unique_ptr's deleter needs that. A moved-from
// design has no parts, so the accessors below must not be called on it.
Design::~Design() = default;
Design::Design(Design&&) noexcept = default;
Design& Design::operator=(Design&&) noexcept = default;

std::size_t Design::rows() const { return parts_->packed->rows(); }
std::size_t Design::features() const { return parts_->packed->features(); }
std::size_t Design::targetCount() const { return parts_->packed->targetCount(); }
bool Design::weighted() const { return parts_->packed->weighted(); }
bool Design::hasIntercept() const { return parts_->packed->hasIntercept(); }
double Design::weightSum() const { return parts_->packed->weightSum(); }
double Design::logWeightSum() const { return parts_->packed->logWeightSum(); }
VectorView Design::intercepts() const { return parts_->packed->intercepts(); }
int Design::threads() const { return parts_->team->size(); }
const FeatureRanges& Design::ranges() const { return parts_->ranges; }
bool Design::valuesFinite() const { return parts_->finite && parts_->packed->targetsFinite(); }
VectorView Design::targets(std::size_t t) const { return parts_->packed->allTargets(t); }
std::optional<internal::TargetMoments> Design::targetMoments(std::size_t t) const {
  return t == 0 ? parts_->moments : std::nullopt;
}
double Design::targetScale() const { return parts_->packed->targetScale(); }

DesignBuilder::DesignBuilder(std::size_t features, std::size_t targets, bool weighted,
                             bool intercept)
    : packed_(std::make_unique<PackedRows>(features, targets, weighted, intercept)),
      finders_(features),
      targets_(targets),
      weighted_(weighted),
      intercept_(intercept) {}

DesignBuilder::~DesignBuilder() = default;
DesignBuilder::DesignBuilder(DesignBuilder&&) noexcept = default;
DesignBuilder& DesignBuilder::operator=(DesignBuilder&&) noexcept = default;

// Passes the address of a single value, so it suits a builder of one target. In a weighted builder
// the row weighs 1.
void DesignBuilder::addRow(const double* x, double y) { addRow(x, &y, 1.0, "DesignBuilder"); }

void DesignBuilder::addRow(const double* x, const double* y, double weight, const char* caller) {
  // Checked before anything changes, so a refused row leaves the builder as it was.
  if (weighted_ && !(std::isfinite(weight) && weight >= 0)) {
    fail(caller, "the weight of row " + std::to_string(rowsSeen_) + " is " +
                     std::to_string(weight) + "; weights must be finite and 0 or more");
  }
  // Counts rows of weight 0 too, so that messages number rows as the caller does: after weights 1
  // and 0, a weight of -1 is reported for row 2, though only one row is packed.
  ++rowsSeen_;
  if (weighted_ && weight == 0.0) return;
  packed_->appendRow(x, y, weight);
  for (std::size_t k = 0; k < finders_.size(); ++k) finders_[k].add(x[k]);
}

void DesignBuilder::reserve(std::size_t rows, int threads) {
  // Borrowed for this call alone; finish() has its own team, sized by the rows that came.
  const BorrowedTeam team(threadsFor(threads));
  packed_->reserveRows(rows, *team);
}

std::size_t DesignBuilder::rows() const { return packed_->rows(); }
std::size_t DesignBuilder::features() const { return finders_.size(); }

Design DesignBuilder::finish(int threads, const char* caller) {
  // Tested first, since the check below would report a matrix without rows, though rows did come
  // and were all left out.
  if (rows() == 0 && rowsSeen_ > 0) fail(caller, "every weight is 0");
  (void)internal::checkTrainingRows(rows(), rows(), true, caller);
  FeatureRanges ranges(finders_.size());
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    ranges[k] = intercept_ ? finders_[k].range() : originRange(finders_[k].range());
  }
  auto parts = std::make_unique<Design::Parts>(rows(), features(), threads, std::move(ranges));
  // For another set of rows.
  auto empty = std::make_unique<PackedRows>(features(), targets_, weighted_, intercept_);
  // Uses the ranges from their final place in `parts`. The replacement copy is already allocated,
  // so running out of memory for it would leave the added rows unscaled and still in the builder.
  packed_->scaleAppended(parts->ranges, &*parts->team);
  parts->packed = std::exchange(packed_, std::move(empty));
  // Without fresh finders and a count of 0, the next set of rows would inherit this one's ranges
  // and row numbers.
  finders_.assign(finders_.size(), RangeFinder{});
  rowsSeen_ = 0;
  return Design(std::move(parts));
}

namespace internal {

// Waits until any other access to the same design ends, so one thread must not hold two at once.
// It refers to the parts without owning them, so they have to outlive it.
DesignAccess::DesignAccess(const Design& design)
    : parts_(*design.parts_), lock_(design.parts_->fitting) {}

const PackedRows& DesignAccess::packed() const { return *parts_.packed; }
ThreadTeam& DesignAccess::team() const { return *parts_.team; }

}  // namespace internal

namespace internal {

std::int32_t trainingRowCount(std::size_t rows, const char* caller) {
  // Half the largest 32-bit signed value, 1073741823, so the cast below cannot overflow and twice
  // the count still fits.
  constexpr auto kMaxRows = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2);
  if (rows > kMaxRows) {
    fail(caller, std::to_string(rows) + " rows, more than the " + std::to_string(kMaxRows) +
                     " that can be counted");
  }
  return static_cast<std::int32_t>(rows);
}

// `exact` decides whether surplus targets are an error; too few always are. The row count comes
// back as 32 bits for callers that need it, while those in this file discard it and use the check
// alone.
std::int32_t checkTrainingRows(std::size_t rows, std::size_t targets, bool exact,
                               const char* caller) {
  if (rows == 0) fail(caller, "the matrix has no rows");
  if (targets < rows || (exact && targets != rows)) {
    fail(caller, std::to_string(targets) + " targets for " + std::to_string(rows) + " rows");
  }
  return trainingRowCount(rows, caller);
}

}  // namespace internal

}  // namespace linreg
