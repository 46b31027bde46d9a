// m = rows, n = columns, a line = a compressed row (CSR) or column (CSC).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace linreg {

/// A read-only window on a sparse matrix that someone else owns, compressed by rows (CSR) or
/// by columns (CSC), as scipy.sparse keeps one: the entries of line l are values[pointers[l]
/// .. pointers[l + 1]), at the other coordinate indices[...] (each line's ascending), indices
/// and pointers of 32 or 64 bits, `stored` entries in all. Every entry not stored is +0.
/// Nothing that takes a view ever writes through it.
class SparseView {
 public:
  enum class Compressed { rows, columns };

  template <class Index>
  SparseView(Compressed compressed, std::size_t rows, std::size_t columns, const double* values,
             const Index* indices, const Index* pointers, std::size_t stored)
      : compressed_(compressed),
        rows_(rows),
        columns_(columns),
        stored_(stored),
        values_(values),
        wide_(sizeof(Index) == 8),
        indices_(indices),
        pointers_(pointers) {
    static_assert(sizeof(Index) == 4 || sizeof(Index) == 8, "32- or 64-bit indices");
  }

  [[nodiscard]] Compressed compressed() const { return compressed_; }
  [[nodiscard]] std::size_t rows() const { return rows_; }
  [[nodiscard]] std::size_t columns() const { return columns_; }
  /// The lines: rows for CSR, columns for CSC.
  [[nodiscard]] std::size_t lines() const {
    return compressed_ == Compressed::rows ? rows_ : columns_;
  }
  /// The entries stored.
  [[nodiscard]] std::size_t entries() const { return pointer(lines()); }
  [[nodiscard]] double value(std::size_t p) const { return values_[p]; }
  /// Where line l's entries start; line l ends where line l + 1 starts.
  [[nodiscard]] std::size_t pointer(std::size_t l) const { return at(pointers_, l); }
  /// The other coordinate of entry p.
  [[nodiscard]] std::size_t index(std::size_t p) const { return at(indices_, p); }

  /// Throws std::invalid_argument, naming `caller`, unless the pointers start at 0, never fall
  /// and end at the entries stored, and each line's indices lie within the matrix and ascend
  /// strictly (the form that scipy calls canonical): what a view must be to be read without
  /// going out of bounds.
  void check(const char* caller) const {
    const auto fail = [&](const std::string& what) {
      throw std::invalid_argument(std::string(caller) + ": the sparse matrix " + what);
    };
    if (rawPointer(0) != 0) fail("has pointers that do not start at 0");
    if (rawPointer(lines()) != static_cast<std::int64_t>(stored_)) {
      fail("has pointers that end at " + std::to_string(rawPointer(lines())) + ", not at its " +
           std::to_string(stored_) + " entries");
    }
    const std::size_t other = compressed_ == Compressed::rows ? columns_ : rows_;
    for (std::size_t l = 0; l < lines(); ++l) {
      const std::int64_t begin = rawPointer(l);
      const std::int64_t end = rawPointer(l + 1);
      if (end < begin || end > static_cast<std::int64_t>(stored_)) {
        fail("has pointers that fall or overrun at line " + std::to_string(l));
      }
      for (std::int64_t p = begin; p < end; ++p) {
        const std::int64_t i = rawIndex(static_cast<std::size_t>(p));
        if (i < 0 || static_cast<std::size_t>(i) >= other) {
          fail("has an index out of range at line " + std::to_string(l));
        }
        if (p > begin && i <= rawIndex(static_cast<std::size_t>(p - 1))) {
          fail("has indices that do not ascend at line " + std::to_string(l) +
               " (sum its duplicates and sort its indices first)");
        }
      }
    }
  }

 private:
  [[nodiscard]] std::int64_t rawPointer(std::size_t l) const { return raw(pointers_, l); }
  [[nodiscard]] std::int64_t rawIndex(std::size_t p) const { return raw(indices_, p); }
  [[nodiscard]] std::int64_t raw(const void* array, std::size_t i) const {
    return wide_ ? static_cast<const std::int64_t*>(array)[i]
                 : static_cast<const std::int32_t*>(array)[i];
  }
  [[nodiscard]] std::size_t at(const void* array, std::size_t i) const {
    return static_cast<std::size_t>(raw(array, i));
  }

  Compressed compressed_;
  std::size_t rows_;
  std::size_t columns_;
  std::size_t stored_;
  const double* values_;
  bool wide_;
  const void* indices_;
  const void* pointers_;
};

/// Rows of a checked SparseView written out dense, one at a time: for CSR the row's entries,
/// for CSC each column's next entry, a cursor per column moving forward as the rows ascend
/// (a row before the last asked for sets them again). So reading every row in order costs
/// the entries once, plus n per row.
class SparseRows {
 public:
  explicit SparseRows(const SparseView& X)
      : X_(X), cursors_(X.compressed() == SparseView::Compressed::columns ? X.columns() : 0) {
    for (std::size_t k = 0; k < cursors_.size(); ++k) cursors_[k] = X_.pointer(k);
  }

  /// Row i's n values into out.
  void row(std::size_t i, double* out) {
    const std::size_t n = X_.columns();
    std::fill(out, out + n, 0.0);
    if (X_.compressed() == SparseView::Compressed::rows) {
      for (std::size_t p = X_.pointer(i); p < X_.pointer(i + 1); ++p)
        out[X_.index(p)] = X_.value(p);
      return;
    }
    if (i < next_) restart(i);
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t& p = cursors_[k];
      const std::size_t end = X_.pointer(k + 1);
      while (p < end && X_.index(p) < i) ++p;
      if (p < end && X_.index(p) == i) out[k] = X_.value(p);
    }
    next_ = i + 1;
  }

 private:
  /// Each column's first entry at row i or after, by bisection.
  void restart(std::size_t i) {
    for (std::size_t k = 0; k < cursors_.size(); ++k) {
      std::size_t lo = X_.pointer(k);
      std::size_t hi = X_.pointer(k + 1);
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (X_.index(mid) < i) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      cursors_[k] = lo;
    }
  }

  const SparseView& X_;
  std::vector<std::size_t> cursors_;  // CSC: each column's next entry
  std::size_t next_ = 0;              // the row after the last one read
};

}  // namespace linreg
