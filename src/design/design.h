#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "common/matrix_view.h"
#include "common/sparse_view.h"
#include "common/types.h"
#include "preprocessing/feature_scaling.h"

namespace linreg {

class PackedRows;
class ThreadTeam;
namespace internal {
class DesignAccess;

/// A target's mean, its squares about it and about 0, each sum in row order.
struct TargetMoments {
  double mean = 0.0;
  double squares = 0.0;
  double uncentered = 0.0;
};

/// The moments of y(0), ..., y(m - 1): Σ y / m, then Σ (y - mean)² beside Σ y².
template <class Values>
[[nodiscard]] TargetMoments momentsInRowOrder(std::size_t m, const Values& y) {
  TargetMoments s;
  double sum = 0.0;
  for (std::size_t i = 0; i < m; ++i) sum = sum + y(i);
  s.mean = sum / static_cast<double>(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double d = y(i) - s.mean;
    s.squares = s.squares + d * d;
    s.uncentered = s.uncentered + y(i) * y(i);
  }
  return s;
}

}  // namespace internal

/// How the rows of a design enter its fits beyond their values.
struct DesignOptions {
  /// The most threads that pack and fit it (0: as many as there are CPUs free).
  int threads = 1;
  /// Whether its models have an intercept. Without one they pass through the origin, and each
  /// feature is scaled by a power of two alone (originRange), which keeps zero at zero.
  bool intercept = true;
  /// One weight per row, each finite and 0 or more, not all 0 (none: every row weighs 1):
  /// weighted least squares, a row of weight k counting as k copies of it. A row of weight 0
  /// is left out, of the scaling's ranges too.
  VectorView weights{nullptr, 0};
};

/// The training data as every solver reads it: the features scaled and packed once, with
/// the targets and the threads that work on them, ready for any number of fits. The
/// caller's data is only read, and may change or go once the design is made.
class Design {
 public:
  /// Scales each column of X by its range in X (findRanges) and packs it with y. Throws
  /// std::invalid_argument, naming `caller`, when X has no rows, too many to count, or y
  /// has another length.
  Design(const MatrixView& X, const VectorView& y, int threads = 1, const char* caller = "Design");

  /// The same with a column of targets per column of Y (at least one), the rows weighted and
  /// the intercept as `options` says. Throws std::invalid_argument also for a weight that is
  /// negative or not finite, weights of another length than X's rows, or weights all 0.
  Design(const MatrixView& X, const MatrixView& Y, const DesignOptions& options,
         const char* caller = "Design");

  /// The same of a sparse matrix, read where it lies, each row written out dense as it goes
  /// into the packed copy: the bits of the design of the same matrix dense. Throws
  /// std::invalid_argument also for a view that SparseView::check refuses.
  Design(const SparseView& X, const MatrixView& Y, const DesignOptions& options,
         const char* caller = "Design");

  /// Packs rows that are already scaled, as they are, with the first X.size() targets of Y.
  /// Throws std::invalid_argument, naming `caller`, when X has no rows, a row differs in
  /// length from row 0, or Y has fewer targets than X has rows.
  Design(const FeatureMatrix& X, const TargetVector& Y, int threads = 1,
         const char* caller = "Design");

  ~Design();
  Design(Design&& other) noexcept;
  Design& operator=(Design&& other) noexcept;
  Design(const Design&) = delete;
  Design& operator=(const Design&) = delete;

  /// The rows that enter the fits: every row of positive weight.
  [[nodiscard]] std::size_t rows() const;
  [[nodiscard]] std::size_t features() const;
  [[nodiscard]] std::size_t targetCount() const;
  /// Whether the rows are weighted, and whether the models have an intercept.
  [[nodiscard]] bool weighted() const;
  [[nodiscard]] bool hasIntercept() const;
  /// The weights' sum and the sum of their logarithms, in row order (m and 0 unweighted).
  [[nodiscard]] double weightSum() const;
  [[nodiscard]] double logWeightSum() const;
  /// The square root of each row's weight, in row order, where the rows are weighted and the
  /// models have an intercept; empty otherwise.
  [[nodiscard]] VectorView intercepts() const;
  /// The threads that pack and fit it: as many of those asked for as the data gains from.
  [[nodiscard]] int threads() const;
  /// The range each feature was scaled by; empty when the rows came scaled.
  [[nodiscard]] const FeatureRanges& ranges() const;
  /// Whether every value of X's rows that enter the fits, and every target of theirs, was
  /// finite, as the ranges' pass and the copy's found them; for rows that came scaled or one at
  /// a time, only the targets are checked.
  [[nodiscard]] bool valuesFinite() const;
  /// Target t's values, in row order, divided by targetScale(), and in a weighted design
  /// multiplied by the square roots of the weights.
  [[nodiscard]] VectorView targets(std::size_t t = 0) const;
  /// 1, or for targets so large that their squares could overflow, the power of two the copy
  /// divides them by (PackedRows::targetScale).
  [[nodiscard]] double targetScale() const;
  /// momentsInRowOrder of targets(t), where the design found them while it was made (one
  /// target, unweighted, a team, and a target scale of 1); else none.
  [[nodiscard]] std::optional<internal::TargetMoments> targetMoments(std::size_t t = 0) const;

 private:
  friend class DesignBuilder;
  friend class internal::DesignAccess;
  struct Parts;
  explicit Design(std::unique_ptr<Parts> parts);
  /// The parts of a design of X (a view or a sparse view), as the constructors describe.
  template <class Matrix>
  static std::unique_ptr<Parts> pack(const Matrix& X, const MatrixView& Y,
                                     const DesignOptions& options, const char* caller);
  std::unique_ptr<Parts> parts_;
};

/// Training data that arrives a row at a time, from a reader that keeps none of it: each row
/// goes straight into the packed copy, each column's range grows as the rows come, and
/// finish() scales the copy in place. So the data is held once, where a matrix read first
/// and then packed is held twice. The design is the bits of Design(view of the rows, y).
class DesignBuilder {
 public:
  /// No rows yet, of `features` values each, with `targets` targets; `weighted`: each row
  /// comes with its weight; `intercept` as in DesignOptions.
  explicit DesignBuilder(std::size_t features, std::size_t targets = 1, bool weighted = false,
                         bool intercept = true);
  ~DesignBuilder();
  DesignBuilder(DesignBuilder&& other) noexcept;
  DesignBuilder& operator=(DesignBuilder&& other) noexcept;
  DesignBuilder(const DesignBuilder&) = delete;
  DesignBuilder& operator=(const DesignBuilder&) = delete;

  /// Appends one row of features() raw values, read from x, and its target y.
  void addRow(const double* x, double y);
  /// Appends one row of raw values, its targets (one per target) and its weight (finite, 0
  /// or more; a row of weight 0 is left out). Throws std::invalid_argument, naming `caller`
  /// and the weight, for any other weight.
  void addRow(const double* x, const double* y, double weight, const char* caller);

  /// Makes room for `rows` rows in all, as a reader that can tell about how many are coming
  /// asks, with up to `threads` threads (0: as many as there are CPUs free): appending up to
  /// that many then moves nothing, and more still grow the copy as usual.
  void reserve(std::size_t rows, int threads = 1);

  [[nodiscard]] std::size_t rows() const;
  [[nodiscard]] std::size_t features() const;

  /// The design of the rows added, for up to `threads` threads; the builder is then empty.
  /// Throws std::invalid_argument, naming `caller`, when there are no rows (or none of
  /// positive weight), or too many.
  [[nodiscard]] Design finish(int threads = 1, const char* caller = "DesignBuilder");

 private:
  std::unique_ptr<PackedRows> packed_;
  std::vector<RangeFinder> finders_;
  std::size_t targets_;
  bool weighted_;
  bool intercept_;
  std::size_t rowsSeen_ = 0;
};

}  // namespace linreg
