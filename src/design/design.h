#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/matrix_view.h"
#include "common/types.h"
#include "preprocessing/feature_scaling.h"

namespace linreg {

class PackedRows;
class ThreadTeam;
namespace internal {
class DesignAccess;
}

/// The training data as every solver reads it: the features scaled and packed once, with
/// the targets and the threads that work on them, ready for any number of fits. The
/// caller's data is only read, and may change or go once the design is made.
class Design {
 public:
  /// Scales each column of X by its range in X (findRanges) and packs it with y. Throws
  /// std::invalid_argument, naming `caller`, when X has no rows, too many to count, or y
  /// has another length.
  Design(const MatrixView& X, const VectorView& y, int threads = 1, const char* caller = "Design");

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

  [[nodiscard]] std::size_t rows() const;
  [[nodiscard]] std::size_t features() const;
  /// The threads that pack and fit it: as many of those asked for as the data gains from.
  [[nodiscard]] int threads() const;
  /// The range each feature was scaled by; empty when the rows came scaled.
  [[nodiscard]] const FeatureRanges& ranges() const;
  /// The targets, in row order, divided by targetScale().
  [[nodiscard]] VectorView targets() const;
  /// 1, or for targets so large that their squares could overflow, the power of two the copy
  /// divides them by (PackedRows::targetScale).
  [[nodiscard]] double targetScale() const;

 private:
  friend class DesignBuilder;
  friend class internal::DesignAccess;
  struct Parts;
  explicit Design(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

/// Training data that arrives a row at a time, from a reader that keeps none of it: each row
/// goes straight into the packed copy, each column's range grows as the rows come, and
/// finish() scales the copy in place. So the data is held once, where a matrix read first
/// and then packed is held twice. The design is the bits of Design(view of the rows, y).
class DesignBuilder {
 public:
  /// No rows yet, of `features` values each.
  explicit DesignBuilder(std::size_t features);
  ~DesignBuilder();
  DesignBuilder(DesignBuilder&& other) noexcept;
  DesignBuilder& operator=(DesignBuilder&& other) noexcept;
  DesignBuilder(const DesignBuilder&) = delete;
  DesignBuilder& operator=(const DesignBuilder&) = delete;

  /// Appends one row of features() raw values, read from x, and its target y.
  void addRow(const double* x, double y);

  [[nodiscard]] std::size_t rows() const;
  [[nodiscard]] std::size_t features() const;

  /// The design of the rows added, for up to `threads` threads; the builder is then empty.
  /// Throws std::invalid_argument, naming `caller`, when there are no rows, or too many.
  [[nodiscard]] Design finish(int threads = 1, const char* caller = "DesignBuilder");

 private:
  std::unique_ptr<PackedRows> packed_;
  std::vector<RangeFinder> finders_;
};

}  // namespace linreg
