// m = rows, n = columns.
//
// numpy arrays and scipy.sparse's parts as the library's views, read where they lie, and the
// library's results as numpy arrays: the extension's one place that knows both.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "common/matrix_view.h"
#include "common/sparse_view.h"

namespace linreg::python {

namespace py = pybind11;

/// A float64 array of two dimensions as the library's view, with its own strides: no copy.
[[nodiscard]] MatrixView matrixOf(const py::array& X);

/// A float64 array of one dimension as a view, named `what` in its errors.
[[nodiscard]] VectorView vectorOf(const py::array& v, const char* what = "y");

/// y (m,) or Y (m, k) as a view of k target columns.
[[nodiscard]] MatrixView targetsOf(const py::array& y);

/// scipy.sparse's CSR or CSC parts as the estimator hands them over, (layout, (m, n), data,
/// indices, indptr), as the library's view of them: no copy. Its structure the library checks.
[[nodiscard]] SparseView sparseOf(const py::tuple& parts);

/// X as the estimator hands it over: a dense float64 array, or a sparse matrix's parts.
struct Rows {
  std::optional<MatrixView> dense;
  std::optional<SparseView> sparse;
  [[nodiscard]] std::size_t count() const { return sparse ? sparse->rows() : dense->rows(); }
};
[[nodiscard]] Rows rowsOf(const py::object& X);

/// A numpy array that takes over `values`, so the library's result is not copied again.
[[nodiscard]] py::array_t<double> arrayOf(std::vector<double>&& values);

}  // namespace linreg::python
