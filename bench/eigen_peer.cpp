// m = samples (rows), n = features, e = residuals.
#include "eigen_peer.h"

PeerFit fitWithEigen(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y, double learningRate,
                     int iterations) {
  const auto rows = static_cast<double>(X.rows());
  PeerFit fit{Eigen::VectorXd::Zero(X.cols()), 0.0, 0.0};
  Eigen::VectorXd e(X.rows());
  for (int iter = 0; iter < iterations; ++iter) {
    // The residuals use the weights and bias from before this iteration's step, so both updates
    // below start from the same point.
    e.noalias() = X * fit.weights;
    e.array() += fit.bias - Y.array();
    fit.weights.noalias() -= (learningRate / rows) * (X.transpose() * e);
    fit.bias -= learningRate * e.sum() / rows;
    if (iter % 100 == 0) {
      // Measures the cost after the step; overwriting e is harmless, as the next iteration
      // recomputes it. With 100 iterations only iteration 0 gets here.
      e.noalias() = X * fit.weights;
      fit.cost = ((e.array() + fit.bias) - Y.array()).square().sum() / (2.0 * rows);
    }
  }
  return fit;
}
