#pragma once

#include <pybind11/pybind11.h>

namespace linreg::python {

/// Adds what bench/python_bench.py times beside the estimator: `_fit_seconds`, the seconds of
/// the library's own fit on the same arrays, and `_solve_seconds`, of its least-squares solve
/// alone, timed in C++.
void addBenchmarkHooks(pybind11::module_& module);

}  // namespace linreg::python
