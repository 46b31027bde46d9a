#pragma once

#include <vector>

#include "common/types.h"

namespace linreg {

/// bias + weights[0] * x[0] + weights[1] * x[1] + ..., summed in index order over the
/// length of `x`, which must not exceed that of `weights`. Inline: a single row's prediction
/// is a few operations, which a call would double.
[[nodiscard]] inline double predictRow(const FeatureRow& x, const std::vector<double>& weights,
                                       double bias) {
  double s = bias;
  for (std::size_t i = 0; i < x.size(); ++i) s = s + weights[i] * x[i];
  return s;
}

/// Sets dW and dB to the gradient sums of one training iteration, one row at a time: dW[k] =
/// sum over rows j of e_j * X[j][k] and dB = sum of e_j, with e_j = predictRow(X[j]) - Y[j],
/// each sum starting from 0 and running over j in ascending order. `dW` holds one value per
/// weight. This is the readable reference that the fast kernels must match bit for bit.
void computeGradientByRow(const FeatureMatrix& X, const TargetVector& Y,
                          const std::vector<double>& weights, double bias, std::vector<double>& dW,
                          double& dB);

}  // namespace linreg
