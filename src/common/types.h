#pragma once

#include <vector>

namespace linreg {

/// One sample's feature values, in column order.
using FeatureRow = std::vector<double>;

/// One row per sample; the feature count is the length of row 0.
using FeatureMatrix = std::vector<FeatureRow>;

/// One target per sample, in the order of the matrix rows.
using TargetVector = std::vector<double>;

}  // namespace linreg
