// The demonstration run: scale the built-in samples, train, report, predict one point.
#include <iostream>

#include "common/types.h"
#include "model/linear_regression.h"
#include "preprocessing/feature_scaling.h"

using linreg::FeatureMatrix;
using linreg::FeatureRanges;
using linreg::FeatureRow;
using linreg::LinearRegression;
using linreg::normalizeFeatures;
using linreg::scaleRow;
using linreg::TargetVector;

int main() {
  FeatureMatrix X = {{1.0, 2.0}, {2.0, 3.0}, {3.0, 4.0}, {4.0, 5.0}, {5.0, 6.0}};
  const TargetVector Y = {5.0, 7.0, 9.0, 11.0, 13.0};
  const FeatureRanges ranges = normalizeFeatures(X);

  const double learningRate = 0.01;
  const int iterations = 1000;
  LinearRegression lr(learningRate, iterations);
  lr.fit(X, Y);
  lr.printParameters();

  // The model was trained on scaled features, so the query is scaled the same way.
  FeatureRow x_new = {6.0, 7.0};
  scaleRow(x_new, ranges);
  const double prediction = lr.predict(x_new);
  std::cout << "Predicted value for x = [6, 7] is y = " << prediction << std::endl;
  return 0;
}
