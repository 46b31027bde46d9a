#pragma once

#include <Eigen/Dense>

/// What the peer's training ends with.
struct PeerFit {
  Eigen::VectorXd weights;
  double bias;
  double cost;  // at the last iteration that is a multiple of 100
};

/// Batch gradient descent on half the mean squared error, as the library's fit does
/// (zero start, the same step, the cost every 100 iterations), written the way an
/// Eigen user would: whole-matrix products, whatever order Eigen sums in.
PeerFit fitWithEigen(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y, double learningRate,
                     int iterations);
