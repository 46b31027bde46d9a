/*
 * Turns numpy arrays, and the tuple of a sparse matrix's parts, into views that point straight
 * into numpy's buffers, and turns result vectors into numpy arrays. Element type, dimensions and
 * strides are checked before a view is returned, because the views carry bare pointers with sizes
 * and strides. They hold no reference to the Python object, so the caller must keep it alive while
 * a view is in use.
 */
#include "arrays.h"

#include <cstdint>
#include <string>
#include <utility>

namespace linreg::python {

namespace {

/// The stride of dimension `d` of `a` in doubles.
std::ptrdiff_t strideOf(const py::array& a, py::ssize_t d) {
  // numpy counts strides in bytes: a row-major 5 by 3 array has 24 and 8, which become 3 and 1
  // here.
  const py::ssize_t bytes = a.strides(d);
  // The casts keep the arithmetic signed, so a reversed array's stride of -8 passes and becomes
  // -1.
  if (bytes % static_cast<py::ssize_t>(sizeof(double)) != 0) {
    throw py::type_error("an array whose strides are not whole doubles");
  }
  return static_cast<std::ptrdiff_t>(bytes / static_cast<py::ssize_t>(sizeof(double)));
}

void requireDoubles(const py::array& a, py::ssize_t ndim, const char* what) {
  // This compares dtype objects by identity, so a float64 of foreign byte order is refused too.
  if (!a.dtype().is(py::dtype::of<double>()) || a.ndim() != ndim) {
    throw py::type_error(std::string(what) + " must be a " + std::to_string(ndim) +
                         "-D float64 array");
  }
}

bool isContiguousVector(const py::array& a) {
  // With fewer than two elements no step is ever taken, so the stride does not matter.
  return a.ndim() == 1 && (a.shape(0) < 2 || a.strides(0) == a.itemsize());
}

}  // namespace

MatrixView matrixOf(const py::array& X) {
  requireDoubles(X, 2, "X");
  return {static_cast<const double*>(X.data()), static_cast<std::size_t>(X.shape(0)),
          static_cast<std::size_t>(X.shape(1)), strideOf(X, 0), strideOf(X, 1)};
}

VectorView vectorOf(const py::array& y, const char* what) {
  requireDoubles(y, 1, what);
  return {static_cast<const double*>(y.data()), static_cast<std::size_t>(y.shape(0)),
          strideOf(y, 0)};
}

SparseView sparseOf(const py::tuple& parts) {
  if (parts.size() != 5)
    throw py::type_error("a sparse matrix is (layout, shape, data, indices, indptr)");
  const auto layout = parts[0].cast<std::string>();
  const auto shape = parts[1].cast<std::pair<std::size_t, std::size_t>>();
  // These handles end with the function; the caller's tuple keeps the buffers alive.
  const auto data = parts[2].cast<py::array>();
  const auto indices = parts[3].cast<py::array>();
  const auto pointers = parts[4].cast<py::array>();
  if (layout != "csr" && layout != "csc") throw py::type_error("a sparse matrix is CSR or CSC");
  const auto compressed =
      layout == "csr" ? SparseView::Compressed::rows : SparseView::Compressed::columns;
  // A 3 by 5 matrix has 3 lines as CSR and 5 as CSC, so it needs 4 or 6 pointers.
  const std::size_t lines = layout == "csr" ? shape.first : shape.second;
  // The sparse view gets no strides, so gaps between elements would be misread. Requiring one
  // index type lets a single test below settle both casts.
  if (!data.dtype().is(py::dtype::of<double>()) || !isContiguousVector(data) ||
      !isContiguousVector(indices) || !isContiguousVector(pointers) ||
      !indices.dtype().is(pointers.dtype())) {
    throw py::type_error(
        "a sparse matrix's parts must be contiguous: float64 data, and "
        "indices and pointers of one integer type");
  }
  if (static_cast<std::size_t>(pointers.shape(0)) != lines + 1 ||
      indices.shape(0) != data.shape(0)) {
    throw py::value_error("a sparse matrix whose parts' lengths disagree with its shape");
  }
  const auto stored = static_cast<std::size_t>(data.shape(0));
  const auto* values = static_cast<const double*>(data.data());
  if (indices.dtype().is(py::dtype::of<std::int32_t>())) {
    return {compressed,
            shape.first,
            shape.second,
            values,
            static_cast<const std::int32_t*>(indices.data()),
            static_cast<const std::int32_t*>(pointers.data()),
            stored};
  }
  if (indices.dtype().is(py::dtype::of<std::int64_t>())) {
    return {compressed,
            shape.first,
            shape.second,
            values,
            static_cast<const std::int64_t*>(indices.data()),
            static_cast<const std::int64_t*>(pointers.data()),
            stored};
  }
  throw py::type_error("a sparse matrix's indices must be 32- or 64-bit integers");
}

MatrixView targetsOf(const py::array& y) {
  if (y.ndim() == 1) {
    const VectorView v = vectorOf(y);
    // A single column is never stepped across, so its column stride can be 0.
    return {static_cast<const double*>(y.data()), v.size(), 1, v.stride(), 0};
  }
  requireDoubles(y, 2, "y");
  return {static_cast<const double*>(y.data()), static_cast<std::size_t>(y.shape(0)),
          static_cast<std::size_t>(y.shape(1)), strideOf(y, 0), strideOf(y, 1)};
}

py::array_t<double> arrayOf(std::vector<double>&& values) {
  auto* owned = new std::vector<double>(std::move(values));
  // The capsule becomes the array's base: numpy then uses the vector's buffer without copying it,
  // and the vector is deleted when the last reference goes. This creates Python objects, so the
  // GIL must be held.
  const py::capsule release(owned, [](void* p) { delete static_cast<std::vector<double>*>(p); });
  return py::array_t<double>(static_cast<py::ssize_t>(owned->size()), owned->data(), release);
}

Rows rowsOf(const py::object& X) {
  Rows rows;
  // Exactly one of the two views is set, which Rows::count relies on.
  if (py::isinstance<py::tuple>(X)) {
    rows.sparse = sparseOf(X.cast<py::tuple>());
  } else {
    rows.dense = matrixOf(X.cast<py::array>());
  }
  return rows;
}

}  // namespace linreg::python
