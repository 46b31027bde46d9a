#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "common/matrix_view.h"
#include "common/types.h"

namespace linreg {

/// The smallest and largest value of one feature column, as scaling found them.
struct ColumnRange {
  double minimum;
  double maximum;
};

/// One range per feature column, in column order.
using FeatureRanges = std::vector<ColumnRange>;

/// The range of one column so far, fed its values in row order. A tie keeps the earliest
/// row's value (+0 before a later -0, say), and a NaN never counts.
class RangeFinder {
 public:
  void add(double v) {
    if (std::isnan(range_.minimum)) {  // until the column's first number
      if (!std::isnan(v)) range_ = {v, v};
      return;
    }
    if (range_.minimum > v) range_.minimum = v;
    if (v > range_.maximum) range_.maximum = v;
  }

  /// NaN ends for a column with no number.
  [[nodiscard]] const ColumnRange& range() const { return range_; }

 private:
  ColumnRange range_{std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::quiet_NaN()};
};

/// The range of each column of `X`, found in row order: NaN values never count, a tie keeps
/// the earliest row's value (+0 before a later -0), and a column with no other value gets a
/// NaN range. Reads only; throws std::invalid_argument when `X` has no rows.
[[nodiscard]] FeatureRanges findRanges(const MatrixView& X);
/// The same, and in `finite` whether every value of X is finite (no NaN, no infinity): one
/// pass for both.
[[nodiscard]] FeatureRanges findRanges(const MatrixView& X, bool& finite);

/// The scaling of one column with its cases decided once, for loops over many values: the
/// one formula every scaled value comes from, whichever path scales it.
class ColumnScale {
 public:
  explicit ColumnScale(const ColumnRange& r);

  /// v mapped onto the training data's [0, 1].
  [[nodiscard]] double operator()(double v) const {
    switch (kind_) {
      case Kind::identity:
        return v;
      case Kind::halves:
        return (v / 2 - shift_) / span_;
      case Kind::shift:
        break;
    }
    return (v - shift_) / span_;
  }

  /// out[i] = (*this)(v[i * stride]) for i in [0, count): the case decided once for all.
  void operator()(const double* v, std::ptrdiff_t stride, std::size_t count, double* out) const {
    const auto at = [&](std::size_t i) { return v[static_cast<std::ptrdiff_t>(i) * stride]; };
    switch (kind_) {
      case Kind::identity:
        for (std::size_t i = 0; i < count; ++i) out[i] = at(i);
        return;
      case Kind::halves:
        for (std::size_t i = 0; i < count; ++i) out[i] = (at(i) / 2 - shift_) / span_;
        return;
      case Kind::shift:
        break;
    }
    for (std::size_t i = 0; i < count; ++i) out[i] = (at(i) - shift_) / span_;
  }

  /// v per unit of the column's own values: v divided by the range as the scaling divides by
  /// it (halved and halved again where the range overflows; as it is for a column with no
  /// number). A scaled feature's weight, so divided, is its coefficient in the data's units.
  [[nodiscard]] double perUnit(double v) const {
    switch (kind_) {
      case Kind::identity:
        return v;
      case Kind::halves:
        return v / span_ / 2;
      case Kind::shift:
        break;
    }
    return v / span_;
  }

  /// Every case as one formula, (v * factor() - shift()) / span(), for vector loops: v * 1/2 is
  /// v / 2, and a column taken as it is gives (v * 1 - 0) / 1, v itself, so the same bits.
  [[nodiscard]] double factor() const { return kind_ == Kind::halves ? 0.5 : 1.0; }
  [[nodiscard]] double shift() const { return shift_; }
  [[nodiscard]] double span() const { return span_; }

  /// The value that maps to 0: the column's minimum (0 for a column with no number).
  [[nodiscard]] double offset() const { return offset_; }

 private:
  enum class Kind { identity, shift, halves };
  Kind kind_ = Kind::shift;
  double shift_ = 0.0;
  double span_ = 1.0;
  double offset_ = 0.0;
};

/// A model on scaled features in the data's own units: x scaled = (x − offset) / span, so
/// bias + Σ w_k x_k scaled = intercept + Σ coefficient_k x_k.
struct DataUnits {
  std::vector<double> coefficients;  ///< perUnit(w_k), one per feature
  double intercept = 0.0;            ///< bias − Σ coefficient_k offset_k, in feature order
};

/// Weights `w` and bias `b` on features scaled by `ranges` (one per weight; none: the
/// features are taken as they are), in the data's units. Throws std::invalid_argument when
/// the lengths disagree.
[[nodiscard]] DataUnits inDataUnits(const std::vector<double>& w, double b,
                                    const FeatureRanges& ranges);

/// The range that scales a column found to span `r` by a power of two alone, keeping zero at
/// zero, for a model without an intercept: [0, 2^e], 2^e the smallest power of two at or above
/// the column's largest magnitude (at most 2^1023; 1 for a column of zeros, with no number,
/// or with an infinity). Dividing by a power of two is exact, so a weight on such a feature
/// becomes its coefficient in the data's units without rounding.
[[nodiscard]] ColumnRange originRange(const ColumnRange& r);

/// Maps one value of a column with range `r` onto the training data's [0, 1].
[[nodiscard]] inline double scaleValue(double v, const ColumnRange& r) { return ColumnScale(r)(v); }

/// Rescales each column of `X` in place so that its minimum becomes 0 and its
/// maximum 1, and returns the range it used for each column.
///
/// The columns are those of row 0; values beyond that length are left alone.
/// NaN values stay NaN and never count as a minimum or maximum; a column with
/// no other value is left as it is. A constant column becomes 0; a column whose
/// range overflows is scaled through halves, so its ends still map to 0 and 1. Throws
/// std::invalid_argument, with `X` unchanged, when `X` has no rows or a row
/// is shorter than row 0.
FeatureRanges normalizeFeatures(FeatureMatrix& X);

/// Applies the scaling that `ranges` describes to one row in place, so that a
/// query lands in the space the model was trained in. Throws
/// std::invalid_argument, with `row` unchanged, unless `row` has exactly one
/// value per range.
void scaleRow(FeatureRow& row, const FeatureRanges& ranges);

}  // namespace linreg
