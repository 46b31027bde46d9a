// Units of a power of two for sums of squares that would overflow: scaling by 2^-e is exact
// (short of the subnormals), so the scaled sum is the plain one times 2^-2e to the bit, and
// its root multiplied back by 2^e gives the plain root wherever that one is finite.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace linreg::internal {

/// Exponents above this may overflow once squared and summed; below it, squares of up to 2^24
/// terms stay finite, so no unit is needed.
inline constexpr int kSquareSafeExponent = 500;

/// e with |x| = f 2^e, 0.5 <= f < 1 (0 for zero).
[[nodiscard]] inline int exponentOf(double x) {
  int e = 0;
  static_cast<void>(std::frexp(x, &e));
  return e;
}

/// The exponent of the power of two to divide `count` values by before their squares are
/// summed: the largest magnitude's where it is above kSquareSafeExponent, else 0.
[[nodiscard]] inline int squareSafeExponent(const double* x, std::size_t count) {
  double largest = 0.0;
  for (std::size_t i = 0; i < count; ++i) largest = std::max(largest, std::abs(x[i]));
  const int e = exponentOf(largest);
  return e > kSquareSafeExponent ? e : 0;
}

}  // namespace linreg::internal
