// m = samples (rows), n = features, e = residual of one sample, dW / dB = gradient sums.
#include "solvers/gradient.h"

#include <algorithm>
#include <cstddef>

namespace linreg {

void computeGradientByRow(const FeatureMatrix& X, const TargetVector& Y,
                          const std::vector<double>& weights, double bias, std::vector<double>& dW,
                          double& dB) {
  const std::size_t n = weights.size();
  std::fill(dW.begin(), dW.end(), 0.0);
  dB = 0.0;
  for (std::size_t j = 0; j < X.size(); ++j) {
    const FeatureRow& x = X[j];
    const double e = predictRow(x, weights, bias) - Y[j];
    for (std::size_t k = 0; k < n; ++k) dW[k] = dW[k] + e * x[k];
    dB = dB + e;
  }
}

}  // namespace linreg
