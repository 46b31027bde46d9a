#include "model/exact_solver.h"

#include <stdexcept>

namespace linreg {

FitResult solveExact(const PackedRows& /*P*/, ThreadTeam& /*team*/, const FitOptions& /*options*/) {
  throw std::invalid_argument("fit: the exact solver is not built yet");
}

double largestCurvature(const PackedRows& /*P*/, ThreadTeam& /*team*/, double /*l2*/) {
  throw std::invalid_argument("fit: the automatic learning rate is not built yet");
}

}  // namespace linreg
