#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace linreg {

/// A read-only window on rows × columns doubles that someone else owns: element (i, j)
/// lies at data + i * rowStride + j * columnStride, the strides counted in doubles. A
/// C-ordered array, a Fortran-ordered one, a slice of either and a CSV reader's buffer all
/// fit without a copy. Nothing that takes a view ever writes through it.
class MatrixView {
 public:
  MatrixView(const double* data, std::size_t rows, std::size_t columns, std::ptrdiff_t rowStride,
             std::ptrdiff_t columnStride)
      : data_(data),
        rows_(rows),
        columns_(columns),
        rowStride_(rowStride),
        columnStride_(columnStride) {
    if (data == nullptr && rows > 0 && columns > 0) {
      throw std::invalid_argument("MatrixView: no data for " + std::to_string(rows) + " x " +
                                  std::to_string(columns) + " values");
    }
  }

  /// Rows one after another, each row's values side by side (C order).
  static MatrixView rowMajor(const double* data, std::size_t rows, std::size_t columns) {
    return {data, rows, columns, static_cast<std::ptrdiff_t>(columns), 1};
  }

  /// Columns one after another, each column's values side by side (Fortran order).
  static MatrixView columnMajor(const double* data, std::size_t rows, std::size_t columns) {
    return {data, rows, columns, 1, static_cast<std::ptrdiff_t>(rows)};
  }

  [[nodiscard]] std::size_t rows() const { return rows_; }
  [[nodiscard]] std::size_t columns() const { return columns_; }
  [[nodiscard]] std::ptrdiff_t rowStride() const { return rowStride_; }
  [[nodiscard]] std::ptrdiff_t columnStride() const { return columnStride_; }

  /// Where row i starts; its value j is columnStride() * j further on.
  [[nodiscard]] const double* row(std::size_t i) const {
    return data_ + static_cast<std::ptrdiff_t>(i) * rowStride_;
  }

  /// Where element (i, j) lies.
  [[nodiscard]] const double* at(std::size_t i, std::size_t j) const {
    return row(i) + static_cast<std::ptrdiff_t>(j) * columnStride_;
  }

  [[nodiscard]] double operator()(std::size_t i, std::size_t j) const { return *at(i, j); }

 private:
  const double* data_ = nullptr;
  std::size_t rows_ = 0;
  std::size_t columns_ = 0;
  std::ptrdiff_t rowStride_ = 0;
  std::ptrdiff_t columnStride_ = 0;
};

/// A read-only window on size doubles, element i at data + i * stride.
class VectorView {
 public:
  VectorView(const double* data, std::size_t size, std::ptrdiff_t stride = 1)
      : data_(data), size_(size), stride_(stride) {
    if (data == nullptr && size > 0) {
      throw std::invalid_argument("VectorView: no data for " + std::to_string(size) + " values");
    }
  }

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] const double* data() const { return data_; }
  [[nodiscard]] std::ptrdiff_t stride() const { return stride_; }
  [[nodiscard]] double operator[](std::size_t i) const {
    return data_[static_cast<std::ptrdiff_t>(i) * stride_];
  }

 private:
  const double* data_ = nullptr;
  std::size_t size_ = 0;
  std::ptrdiff_t stride_ = 1;
};

}  // namespace linreg
