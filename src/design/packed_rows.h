#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/matrix_view.h"
#include "common/sparse_view.h"
#include "common/types.h"
#include "kernels/kernels.h"
#include "kernels/layout.h"
#include "preprocessing/feature_scaling.h"

namespace linreg {

class ThreadTeam;

namespace internal {

/// std::allocator, but resize(n) without a value leaves the new doubles unwritten: a column
/// the team then writes whole is written once, by the members, and not cleared first by one.
template <class T>
struct UnwrittenAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnwrittenAllocator<U>;
  };
  UnwrittenAllocator() = default;
  template <class U>
  explicit UnwrittenAllocator(const UnwrittenAllocator<U>& /*other*/) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

/// A target column of a copy.
using TargetColumn = std::vector<double, UnwrittenAllocator<double>>;

}  // namespace internal

/// Uninitialised doubles for a copy of the data, aligned to a cache line.
/// On Linux, from a few huge pages on, they are advised onto huge pages: the system then maps
/// them a huge page at a time, where mapping a large copy in small pages can take longer than
/// writing it; and the pages of the last large array freed are kept for the next one, which
/// so spends neither the mapping nor the system's clearing of fresh pages. Throws
/// std::bad_alloc if there is no memory.
class PageArray {
 public:
  explicit PageArray(std::size_t size);
  ~PageArray();
  PageArray(const PageArray&) = delete;
  PageArray& operator=(const PageArray&) = delete;

  [[nodiscard]] double* data() { return values_; }
  [[nodiscard]] const double* data() const { return values_; }
  [[nodiscard]] std::size_t size() const { return size_; }

  /// Makes room for `size` doubles, the first size() of them kept. On Linux the pages move
  /// rather than the values (mremap), so growing never holds two copies; elsewhere realloc
  /// may copy them. `hugePages`: whether a mapping made here is advised onto huge pages; one
  /// that a team is about to populate (reserveRows) is faster in small pages where the host
  /// takes back freed memory (docs/performance.md, "Reading CSV").
  void grow(std::size_t size, bool hugePages = true);

  /// Has the system map the pages of values [from, from + count) (clamped to size()) for
  /// writing, values not yet set: one call where the kernel has MADV_POPULATE_WRITE (5.14),
  /// else a zero written in each page.
  void populate(std::size_t from, std::size_t count);

  /// Gives a mapping in small pages back to the system, the team's members each unmapping
  /// their share of its pages, and leaves the array empty: the system's freeing them all on
  /// one thread, when the mapping goes, took as long as populating them on four. Arrays on
  /// huge pages (kept for the next array) and the allocator's are left as they are.
  void release(ThreadTeam& team);

  /// Gives the whole huge pages within doubles [from, to) back to the system (Linux, a large
  /// array only): their values are then lost, and the next arrays mapped take those pages
  /// rather than fresh ones, which the system clears and maps at a higher cost.
  void release(std::size_t from, std::size_t to);

 private:
  /// Makes the mapping `bytes` long, keeping what fits of its values (Linux only).
  void remap(std::size_t bytes);
  /// The array from the allocator, and its growth there (realloc, which may copy).
  void takeFromHeap(std::size_t size);
  void growInHeap(std::size_t size);

  void* base_ = nullptr;   // the mapping, or what the allocator gave
  std::size_t bytes_ = 0;  // the mapping's length
  bool mapped_ = false;    // a mapping of its own, else the allocator's
  bool huge_ = true;       // whether the mapping is advised onto huge pages as it grows
  double* values_ = nullptr;
  std::size_t size_;
};

/// How the rows of a copy enter a fit beyond their values.
struct Packing {
  /// One weight per row of the source, each finite and 0 or more; none: every row weighs 1.
  /// A row and its target are multiplied by the square root of its weight, which is also the
  /// row's entry of the intercept's column: the fit is then weighted least squares.
  VectorView weights{nullptr, 0};
  /// The source's rows to copy, in order (those of positive weight); null: every row.
  const std::vector<std::size_t>* rows = nullptr;
  /// Whether the model has an intercept; without one the bias stays 0.
  bool intercept = true;
};

/// A copy of the training data made once per fit, in blocks of kBlockRows rows, each block
/// stored feature by feature: feature k of the block's rows lies at block(b) + k * kBlockRows.
/// The last block is padded with zeros, which no sum ever reads, and so is the gap between
/// blocks. Beside the values lie each target column's values and, in a weighted fit, each
/// row's entry of the intercept's column, block by block.
class PackedRows {
 public:
  /// Copies X (m rows of n values) and the first m targets of Y.
  PackedRows(const FeatureMatrix& X, const TargetVector& Y,
             kernels::Choice kernels = kernels::Choice::fastest);
  /// The same copy, written by the team's members: each copies its share of every chunk of
  /// `chunkBlocks` blocks (at least one), the rows it takes in a descent. So a large copy's pages
  /// are mapped and written by all members at once, and each member's rows start in its cache.
  PackedRows(const FeatureMatrix& X, const TargetVector& Y, ThreadTeam& team,
             std::size_t chunkBlocks);
  /// A copy of X's rows with each value scaled by its column's range in `ranges` (or as they
  /// are, if `ranges` is null), and the rows' values of each column of Y (at least one), as
  /// `packing` says, written by the team as above. The caller's data is only read.
  PackedRows(const MatrixView& X, const MatrixView& Y, const FeatureRanges* ranges,
             const Packing& packing, ThreadTeam& team, std::size_t chunkBlocks,
             kernels::Choice kernels = kernels::Choice::fastest);
  /// The same copy of a checked sparse matrix's rows, each written out dense as it is copied:
  /// byte for byte the copy of the same matrix dense.
  PackedRows(const SparseView& X, const MatrixView& Y, const FeatureRanges* ranges,
             const Packing& packing, ThreadTeam& team, std::size_t chunkBlocks,
             kernels::Choice kernels = kernels::Choice::fastest);

  /// A copy of blocks [b0, b1) of `whole` (b0 < b1 <= whole.blocks()): its block 0 is whole's
  /// block b0, with whole's kernels, target scale and weights' sums (the whole
  /// data's, which a mean over it divides by).
  PackedRows(const PackedRows& whole, std::size_t b0, std::size_t b1);

  /// An empty copy of n features and `targets` targets, for rows that come one at a time
  /// (appendRow) from a reader that keeps none of them: the copy is then the only one.
  /// `weighted`: each row comes with a weight; `intercept` as in Packing.
  explicit PackedRows(std::size_t n, std::size_t targets = 1, bool weighted = false,
                      bool intercept = true);
  /// Appends one row of n raw values, its targets and its weight (ignored unless weighted;
  /// a row of weight 0 is not appended).
  void appendRow(const double* x, const double* y, double weight = 1.0);
  /// Empties a copy of appended rows for another batch of them, keeping its room: a batch
  /// appended then is byte for byte what a new copy would hold.
  void restartAppending();
  /// Makes room for `rows` rows in all, so that appending up to that many moves nothing, and
  /// has the team touch that room's pages first: fresh pages cost the most where they are
  /// first written, which one appending thread would otherwise pay for alone.
  void reserveRows(std::size_t rows, ThreadTeam& team);
  /// Before the copy goes: gives back its pages in small pages (PageArray::release), which
  /// leaves it no rows.
  void releasePages(ThreadTeam& team);
  /// Scales every appended value by its column's range in place, and weights the rows: the
  /// copy is then, byte for byte, the one made from the scaled rows. `team`, where given,
  /// shares the blocks: each value is scaled alone, so the bytes are the same.
  void scaleAppended(const FeatureRanges& ranges, ThreadTeam* team = nullptr);
  /// The same with the targets divided by `targetScale` (a power of two, internal::
  /// targetScaleFor of the whole data's rows) rather than by their own: a batch of the data's
  /// rows, appended alone, is then byte for byte that batch's blocks of the whole copy.
  void scaleAppended(const FeatureRanges& ranges, double targetScale, ThreadTeam* team = nullptr);

  [[nodiscard]] std::size_t rows() const { return m_; }
  [[nodiscard]] std::size_t features() const { return n_; }
  [[nodiscard]] std::size_t targetCount() const { return targets_.size(); }
  [[nodiscard]] std::size_t blocks() const { return (m_ + kBlockRows - 1) / kBlockRows; }
  /// The rows of blocks [b0, b1), which the last block may not fill; none where b0 >= b1.
  [[nodiscard]] std::size_t rowsIn(std::size_t b0, std::size_t b1) const {
    return b0 >= b1 ? 0 : (b1 * kBlockRows < m_ ? b1 * kBlockRows : m_) - b0 * kBlockRows;
  }
  [[nodiscard]] const double* block(std::size_t b) const { return values_.data() + b * stride_; }
  /// The block's values of target t, kBlockRows of them.
  [[nodiscard]] const double* targets(std::size_t b, std::size_t t = 0) const {
    return targets_[t].data() + b * kBlockRows;
  }
  /// Every value of target t, in row order, divided by targetScale() (and weighted).
  [[nodiscard]] VectorView allTargets(std::size_t t = 0) const { return {targets_[t].data(), m_}; }
  /// Each row's entry of the intercept's column, in row order: the square roots of the
  /// weights; empty where every row's is 1 (no weights) or 0 (no intercept).
  [[nodiscard]] VectorView intercepts() const {
    return {intercepts_.empty() ? nullptr : intercepts_.data(), intercepts_.empty() ? 0 : m_};
  }
  [[nodiscard]] bool weighted() const { return weighted_; }
  [[nodiscard]] bool hasIntercept() const { return intercept_; }
  /// The sum of the weights, in row order: what a mean over the rows divides by (m unweighted).
  [[nodiscard]] double weightSum() const { return weightSum_; }
  /// The sum of the weights' logarithms, in row order (0 unweighted).
  [[nodiscard]] double logWeightSum() const { return logWeightSum_; }
  /// The power of two the copy's targets are divided by: 1 unless they are so large that their
  /// squares, summed, could overflow. Fits on the copy are in units of target / targetScale().
  [[nodiscard]] double targetScale() const { return targetScale_; }
  /// Whether every target the copy was made from is finite, as the pass for the target scale
  /// found them.
  [[nodiscard]] bool targetsFinite() const { return targetsFinite_; }
  /// Whether every value and target is finite: a pass over the copy, for explaining a fit
  /// whose result is not.
  [[nodiscard]] bool allFinite() const;
  /// The copy as the kernels read it, fitting target t.
  [[nodiscard]] PackedView view(std::size_t t = 0) const {
    return {values_.data(),
            targets_[t].data(),
            m_,
            n_,
            stride_,
            intercepts_.empty() ? nullptr : intercepts_.data(),
            intercept_ ? 1.0 : 0.0,
            targetColumns_.data(),
            targetColumns_.size()};
  }
  /// The kernels bound to the copy when it was made.
  [[nodiscard]] const kernels::Table& kernels() const { return *kernels_; }
  [[nodiscard]] kernels::InstructionSet instructionSet() const { return kernels_->set; }

 private:
  /// Room for m rows of n values and k targets, nothing copied yet.
  PackedRows(std::size_t m, std::size_t n, std::size_t k, bool weighted, bool intercept,
             kernels::Choice kernels);
  struct Source;
  /// Copies the rows of blocks [b0, b1) and clears what they leave unwritten in them.
  void copyBlocks(const Source& source, std::size_t b0, std::size_t b1);
  /// The source's rows [j0, j0 + rows) (at most a block's) into `block`, column by column.
  void copyColumns(const Source& source, std::size_t j0, std::size_t rows, double* block);
  /// Their targets and intercept entries, c the rows' roots of their weights (null unweighted).
  void copyTargets(const Source& source, std::size_t j0, std::size_t rows, const double* c);
  /// Row j of the source, x (step doubles between its values), into its place `at` in a block.
  void copyRow(const Source& source, const double* x, std::ptrdiff_t step, std::size_t j,
               double* at);
  /// copyBlocks for every block, each member of `team` its share of every chunk.
  void copyShared(const Source& source, ThreadTeam& team, std::size_t chunkBlocks);
  /// The weights' sums, and the target scale, once every row is in, the largest target
  /// found by `team`'s members where there is one.
  void finishRows(const Source* source, ThreadTeam* team);
  /// The largest |sqrt(w) y| of rows [j0, j1), every target's, and whether every y is finite.
  [[nodiscard]] std::pair<double, bool> largestTarget(const Source* source, std::size_t j0,
                                                      std::size_t j1) const;
  /// scaleAppended once the sums and the target scale are set.
  void scaleRows(const FeatureRanges& ranges, ThreadTeam* team);
  /// The values of blocks [b0, b1) scaled in place, each row's multiplied by its root where
  /// weighted.
  void scaleBlocks(const std::vector<ColumnScale>& scales, const std::vector<double>& roots,
                   std::size_t b0, std::size_t b1);
  /// Makes the copy from `source`: the sums, then the blocks, by `team`'s members where there
  /// is one.
  void fill(Source& source, ThreadTeam* team, std::size_t chunkBlocks);
  void pointAtTargets();

  std::size_t m_;
  std::size_t n_;
  std::size_t stride_;  // doubles from one block to the next
  PageArray values_;
  std::vector<internal::TargetColumn> targets_;  // one per target column
  std::vector<const double*> targetColumns_;     // their data, for the view
  std::vector<double> intercepts_;  // weighted with an intercept: sqrt(w); while appending: w
  bool weighted_;
  bool intercept_;
  double weightSum_ = 0.0;
  double logWeightSum_ = 0.0;
  const kernels::Table* kernels_;
  double targetScale_ = 1.0;
  bool targetsFinite_ = true;
};

namespace internal {

/// The power of two a copy divides its targets by, given the largest |sqrt(w) y| of its rows
/// (y alone unweighted): 1 unless their squares, summed, could overflow.
[[nodiscard]] double targetScaleFor(double largest);

/// About the bytes of a copy of `rows` rows being appended (PackedRows(n, ...)): its values,
/// targets and weights.
[[nodiscard]] std::uint64_t appendedBytes(std::uint64_t rows, std::size_t features,
                                          std::size_t targets, bool weighted);

}  // namespace internal

/// e[j - b0 * kBlockRows] = predictRow(row j) - Y[j] for the rows j of blocks [b0, b1): e
/// holds the residuals of those blocks alone, so a chunk's fit in a buffer of its size. The
/// padding rows of the last block get values no one reads. Each prediction starts from
/// the bias (times the row's intercept entry, where the copy has them) and adds its weighted
/// features in index order. Of target t.
void computeResiduals(const PackedRows& P, const double* weights, double bias, std::size_t b0,
                      std::size_t b1, double* e, std::size_t t = 0);

/// computeResiduals and then addFeatureTerms for every feature and the bias, for the rows of
/// blocks [b0, b1) (e as there), in one pass, each block's residuals just before its terms, which
/// lets the residuals run beside the sums' chains. The same bits. For 1 <= n <= kFusedFeatures
/// and a copy without intercept entries.
void computeResidualsAndTerms(const PackedRows& P, const double* weights, double bias,
                              std::size_t b0, std::size_t b1, double* e, double* dW, double* dB,
                              std::size_t t = 0);

/// Adds the terms of the rows of blocks [b0, b1) to the running sums of features [k0, k1),
/// held in dW[0 .. k1 - k0): dW[k - k0] += e[j - b0 * kBlockRows] * X[j][k] for the rows j in
/// ascending order; and, unless dB is null, *dB += e[j - b0 * kBlockRows] (times the row's
/// intercept entry, where the copy has them) in the same order, and with dB, unless squares
/// is null, *squares += e[j - b0 * kBlockRows]^2 (addSquaresInOrder's sum) beside it. Sums
/// that start from 0 and take every block thus become those of the row-by-row loop.
void addFeatureTerms(const PackedRows& P, const double* e, std::size_t k0, std::size_t k1,
                     std::size_t b0, std::size_t b1, double* dW, double* dB,
                     double* squares = nullptr);

/// sum + e[0] * e[0] + e[1] * e[1] + ... + e[count - 1] * e[count - 1], in index order, each
/// square rounded first: a sum from 0 taken a chunk at a time has the bits of one pass.
[[nodiscard]] double addSquaresInOrder(const double* e, std::size_t count, double sum);

}  // namespace linreg
