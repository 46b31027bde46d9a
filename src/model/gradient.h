#pragma once

#include <vector>

#include "common/types.h"

/// bias + weights[0] * x[0] + weights[1] * x[1] + ..., summed in index order over the
/// length of `x`, which must not exceed that of `weights`.
[[nodiscard]] double predictRow(const FeatureRow& x, const std::vector<double>& weights,
                                double bias);

/// Sets dW and dB to the gradient sums of one training iteration: dW[k] = sum over rows j
/// of e_j * X[j][k] and dB = sum of e_j, with e_j = predictRow(X[j]) - Y[j], each sum
/// starting from 0 and running over j in ascending order. `dW` holds one value per weight;
/// the caller has checked that every row has one value per weight and that Y has a target
/// per row.
void computeGradient(const FeatureMatrix& X, const TargetVector& Y,
                     const std::vector<double>& weights, double bias, std::vector<double>& dW,
                     double& dB);

/// The same sums taken one row at a time, exactly as written above: the readable reference
/// that computeGradient must match bit for bit.
void computeGradientByRow(const FeatureMatrix& X, const TargetVector& Y,
                          const std::vector<double>& weights, double bias, std::vector<double>& dW,
                          double& dB);
