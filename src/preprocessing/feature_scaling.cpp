// m = samples (rows), n = features (columns); each column maps [minimum, maximum] onto [0, 1].
#include "preprocessing/feature_scaling.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace linreg {

namespace {

/// Bounds of each column so far, and z[j], the sum of its values times 0: a zero while every
/// value is finite, NaN from the first that is not.
struct Bounds {
  explicit Bounds(std::size_t n)
      : lo(n, std::numeric_limits<double>::infinity()),
        hi(n, -std::numeric_limits<double>::infinity()),
        z(n, 0.0) {}
  std::vector<double> lo;
  std::vector<double> hi;
  std::vector<double> z;
};

/// The bounds taking x[j * step] for j in [0, n): RangeFinder's rule without its first
/// value's branch, bounds that start at +inf and -inf. A NaN compares false and a tie keeps
/// the bound, so each stays what RangeFinder finds; and the loop has no branch to keep the
/// compiler from vectorising it.
template <std::ptrdiff_t kStep>
void takeRow(const double* x, std::ptrdiff_t step, std::size_t n, Bounds& b) {
  const std::ptrdiff_t s = kStep > 0 ? kStep : step;
  double* const lo = b.lo.data();
  double* const hi = b.hi.data();
  double* const z = b.z.data();
  for (std::size_t j = 0; j < n; ++j) {
    const double v = x[static_cast<std::ptrdiff_t>(j) * s];
    lo[j] = v < lo[j] ? v : lo[j];
    hi[j] = v > hi[j] ? v : hi[j];
    z[j] = z[j] + v * 0.0;
  }
}

/// The ranges of the first n columns of rows [0, m), row(i) giving row i's first value and
/// step the distance between a row's values.
template <class Row>
FeatureRanges rangesOf(std::size_t m, std::size_t n, std::ptrdiff_t step, const Row& row,
                       bool& finite) {
  // Row by row rather than column by column: each column still sees its values in row
  // order, and the data is read once instead of once per column.
  Bounds b(n);
  for (std::size_t i = 0; i < m; ++i) {
    if (step == 1) {
      takeRow<1>(row(i), 1, n, b);
    } else {
      takeRow<0>(row(i), step, n, b);
    }
  }
  finite = std::all_of(b.z.begin(), b.z.end(), [](double z) { return z == 0.0; });
  // Any number leaves lo <= hi; bounds still at +inf and -inf mean the column had none.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  FeatureRanges ranges(n);
  for (std::size_t j = 0; j < n; ++j) {
    ranges[j] = b.lo[j] > b.hi[j] ? ColumnRange{kNaN, kNaN} : ColumnRange{b.lo[j], b.hi[j]};
  }
  return ranges;
}

}  // namespace

ColumnScale::ColumnScale(const ColumnRange& r) {
  // All-NaN column: the identity, so it is left as it is.
  if (std::isnan(r.minimum)) {
    kind_ = Kind::identity;
    return;
  }
  shift_ = r.minimum;
  offset_ = r.minimum;
  // A constant column maps to 0 instead of 0 / 0.
  if (r.maximum == r.minimum) return;
  span_ = r.maximum - r.minimum;
  // A range wider than the largest double would send the maximum to inf / inf; at half the
  // size every term is finite, and the ends still map to exactly 0 and 1.
  if (std::isinf(span_) && std::isfinite(r.minimum) && std::isfinite(r.maximum)) {
    kind_ = Kind::halves;
    shift_ = r.minimum / 2;
    span_ = r.maximum / 2 - r.minimum / 2;
  }
}

ColumnRange originRange(const ColumnRange& r) {
  const double largest = std::max(std::fabs(r.minimum), std::fabs(r.maximum));
  if (!std::isfinite(largest) || largest == 0.0) return {0.0, 1.0};
  int e = std::ilogb(largest);
  if (std::ldexp(1.0, e) < largest) ++e;
  return {0.0, std::ldexp(1.0, std::min(e, 1023))};
}

DataUnits inDataUnits(const std::vector<double>& w, double b, const FeatureRanges& ranges) {
  if (!ranges.empty() && ranges.size() != w.size()) {
    throw std::invalid_argument("inDataUnits: " + std::to_string(ranges.size()) + " ranges for " +
                                std::to_string(w.size()) + " weights");
  }
  DataUnits out;
  out.coefficients = w;
  out.intercept = b;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const ColumnScale scale(ranges[k]);
    out.coefficients[k] = scale.perUnit(w[k]);
    out.intercept = out.intercept - out.coefficients[k] * scale.offset();
  }
  return out;
}

FeatureRanges findRanges(const MatrixView& X) {
  bool finite = true;
  return findRanges(X, finite);
}

FeatureRanges findRanges(const MatrixView& X, bool& finite) {
  if (X.rows() == 0) throw std::invalid_argument("findRanges: the matrix has no rows");
  return rangesOf(
      X.rows(), X.columns(), X.columnStride(), [&](std::size_t i) { return X.row(i); }, finite);
}

FeatureRanges normalizeFeatures(FeatureMatrix& X) {
  if (X.empty()) {
    throw std::invalid_argument("normalizeFeatures: the matrix has no rows");
  }
  const std::size_t m = X.size();
  const std::size_t n = X[0].size();
  // Checked before anything is written, so a bad matrix comes back as it was.
  for (std::size_t i = 1; i < m; ++i) {
    if (X[i].size() < n) {
      throw std::invalid_argument("normalizeFeatures: row " + std::to_string(i) + " has " +
                                  std::to_string(X[i].size()) + " values, fewer than the " +
                                  std::to_string(n) + " of row 0");
    }
  }

  bool finite = true;
  FeatureRanges ranges = rangesOf(
      X.size(), n, 1, [&](std::size_t i) { return X[i].data(); }, finite);
  // Each column's case decided once, not once per value: the same formula, so the same bits.
  const std::vector<ColumnScale> scales(ranges.begin(), ranges.end());
  for (FeatureRow& row : X) {
    for (std::size_t j = 0; j < n; ++j) row[j] = scales[j](row[j]);
  }
  return ranges;
}

void scaleRow(FeatureRow& row, const FeatureRanges& ranges) {
  if (row.size() != ranges.size()) {
    throw std::invalid_argument("scaleRow: the row has " + std::to_string(row.size()) +
                                " values, but the scaling has " + std::to_string(ranges.size()) +
                                " columns");
  }
  for (std::size_t j = 0; j < row.size(); ++j) row[j] = scaleValue(row[j], ranges[j]);
}

}  // namespace linreg
