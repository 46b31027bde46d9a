/*
 * Checks the penalty and turns summed squared residuals into the reported cost; costOf does not
 * validate l2, so checkPenalty has to run first.
 */
#include "solvers/cost.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace linreg::internal {

void checkPenalty(double l2, const char* caller) {
  if (!std::isfinite(l2) || l2 < 0) {
    throw std::invalid_argument(std::string(caller) +
                                ": the penalty must be a finite number, 0 or more, not " +
                                std::to_string(l2));
  }
}

double costOf(double squares, double twiceRows, const double* weights, std::size_t n, double l2) {
  const double mean = squares / twiceRows;
  // Without this return, l2 = 0 and a weight of 1e200, whose square overflows, would add 0 * inf
  // and make the cost NaN.
  if (!(l2 > 0)) return mean;
  double penalty = 0.0;
  for (std::size_t k = 0; k < n; ++k) penalty = penalty + weights[k] * weights[k];
  return mean + (l2 / 2) * penalty;
}

}  // namespace linreg::internal
