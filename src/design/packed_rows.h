#pragma once

#include <cstddef>
#include <vector>

#include "common/matrix_view.h"
#include "common/types.h"
#include "kernels/kernels.h"
#include "kernels/layout.h"
#include "preprocessing/feature_scaling.h"

namespace linreg {

class ThreadTeam;

/// Uninitialised doubles for a copy of the data, aligned to a cache line. On Linux, beyond
/// a few huge pages, they are advised onto huge pages: the system then maps them a huge page at
/// a time, where mapping a large copy in small pages can take longer than writing it. Throws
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

  /// Makes room for `size` doubles, the first size() of them kept. A large array's pages
  /// move rather than its values (glibc remaps them), so growing costs no second copy.
  void grow(std::size_t size);

 private:
  /// Advises the huge pages that lie wholly within the array.
  void adviseHugePages();

  void* raw_ = nullptr;  // what the allocator gave; values_ is its first cache line boundary
  double* values_ = nullptr;
  std::size_t size_;
};

/// A copy of the training data made once per fit, in blocks of kBlockRows rows, each block
/// stored feature by feature: feature k of the block's rows lies at block(b) + k * kBlockRows.
/// The last block is padded with zeros, which no sum ever reads, and so is the gap between
/// blocks.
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
  /// are, if `ranges` is null), and the first X.rows() values of y, written by the team as
  /// above. The caller's data is only read.
  PackedRows(const MatrixView& X, const VectorView& y, const FeatureRanges* ranges,
             ThreadTeam& team, std::size_t chunkBlocks,
             kernels::Choice kernels = kernels::Choice::fastest);

  /// An empty copy of n features, for rows that come one at a time (appendRow) from a reader
  /// that keeps none of them: the copy is then the only one.
  explicit PackedRows(std::size_t n);
  /// Appends one row of n raw values and its target.
  void appendRow(const double* x, double y);
  /// Scales every appended value by its column's range in place: the copy is then, byte for
  /// byte, the one made from the scaled rows.
  void scaleAppended(const FeatureRanges& ranges);

  [[nodiscard]] std::size_t rows() const { return m_; }
  [[nodiscard]] std::size_t features() const { return n_; }
  [[nodiscard]] std::size_t blocks() const { return (m_ + kBlockRows - 1) / kBlockRows; }
  /// The rows of blocks [b0, b1), which the last block may not fill; none where b0 >= b1.
  [[nodiscard]] std::size_t rowsIn(std::size_t b0, std::size_t b1) const {
    return b0 >= b1 ? 0 : (b1 * kBlockRows < m_ ? b1 * kBlockRows : m_) - b0 * kBlockRows;
  }
  [[nodiscard]] const double* block(std::size_t b) const { return values_.data() + b * stride_; }
  /// The block's targets, kBlockRows of them.
  [[nodiscard]] const double* targets(std::size_t b) const {
    return targets_.data() + b * kBlockRows;
  }
  /// Every target, in row order, divided by targetScale().
  [[nodiscard]] VectorView allTargets() const { return {targets_.data(), m_}; }
  /// The power of two the copy's targets are divided by: 1 unless they are so large that their
  /// squares, summed, could overflow. Fits on the copy are in units of target / targetScale().
  [[nodiscard]] double targetScale() const { return targetScale_; }
  /// Whether every value and target is finite: a pass over the copy, for explaining a fit
  /// whose result is not.
  [[nodiscard]] bool allFinite() const;
  [[nodiscard]] PackedView view() const {
    return {values_.data(), targets_.data(), m_, n_, stride_};
  }
  /// The kernels bound to the copy when it was made.
  [[nodiscard]] const kernels::Table& kernels() const { return *kernels_; }
  [[nodiscard]] kernels::InstructionSet instructionSet() const { return kernels_->set; }

 private:
  /// Room for m rows of n values, nothing copied yet.
  PackedRows(std::size_t m, std::size_t n, kernels::Choice kernels);
  struct Source;
  /// Copies the rows of blocks [b0, b1) and clears what they leave unwritten in them.
  void copyBlocks(const Source& source, std::size_t b0, std::size_t b1);
  /// copyBlocks for every block, each member of `team` its share of every chunk.
  void copyShared(const Source& source, ThreadTeam& team, std::size_t chunkBlocks);

  std::size_t m_;
  std::size_t n_;
  std::size_t stride_;  // doubles from one block to the next
  PageArray values_;
  std::vector<double> targets_;
  const kernels::Table* kernels_;
  double targetScale_ = 1.0;
};

/// e[j - b0 * kBlockRows] = predictRow(row j) - Y[j] for the rows j of blocks [b0, b1): e
/// holds the residuals of those blocks alone, so a chunk's fit in a buffer of its size. The
/// padding rows of the last block get values no one reads. Each prediction starts from
/// the bias and adds its weighted features in index order.
void computeResiduals(const PackedRows& P, const double* weights, double bias, std::size_t b0,
                      std::size_t b1, double* e);

/// computeResiduals and then addFeatureTerms for every feature and the bias, for the rows of
/// blocks [b0, b1) (e as there), in one pass, each block's residuals just before its terms, which
/// lets the residuals run beside the sums' chains. The same bits. For 1 <= n <= kFusedFeatures.
void computeResidualsAndTerms(const PackedRows& P, const double* weights, double bias,
                              std::size_t b0, std::size_t b1, double* e, double* dW, double* dB);

/// Adds the terms of the rows of blocks [b0, b1) to the running sums of features [k0, k1),
/// held in dW[0 .. k1 - k0): dW[k - k0] += e[j - b0 * kBlockRows] * X[j][k] for the rows j in
/// ascending order; and, unless dB is null, *dB += e[j - b0 * kBlockRows] in the same order. Sums
/// that start from 0 and take every block thus become those of the row-by-row loop.
void addFeatureTerms(const PackedRows& P, const double* e, std::size_t k0, std::size_t k1,
                     std::size_t b0, std::size_t b1, double* dW, double* dB);

/// sum + e[0] * e[0] + e[1] * e[1] + ... + e[count - 1] * e[count - 1], in index order, each
/// square rounded first: a sum from 0 taken a chunk at a time has the bits of one pass.
[[nodiscard]] double addSquaresInOrder(const double* e, std::size_t count, double sum);

}  // namespace linreg
