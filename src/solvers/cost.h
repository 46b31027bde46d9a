#pragma once

#include <cstddef>

namespace linreg::internal {

/// Throws std::invalid_argument, naming `caller`, unless l2 is a finite number, 0 or more.
void checkPenalty(double l2, const char* caller);

/// The cost a fit reports, from the sum of the squared residuals: squares / twiceRows (2m),
/// plus, where l2 > 0, (l2 / 2) times the sum of the n weights' squares in index order.
[[nodiscard]] double costOf(double squares, double twiceRows, const double* weights, std::size_t n,
                            double l2);

}  // namespace linreg::internal
