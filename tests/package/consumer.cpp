// Trains on the demonstration's samples through the library, installed (tests/package) or
// built from source beside it (tests/subproject), and prints the demonstration's prediction
// line. The includes are in the style that works both ways.
#include <iostream>
#include <sstream>

#include "model/linear_regression.h"
#include "preprocessing/feature_scaling.h"

int main() {
  using namespace linreg;
  FeatureMatrix X = {{1.0, 2.0}, {2.0, 3.0}, {3.0, 4.0}, {4.0, 5.0}, {5.0, 6.0}};
  const TargetVector Y = {5.0, 7.0, 9.0, 11.0, 13.0};
  const FeatureRanges ranges = normalizeFeatures(X);
  LinearRegression model(0.01, 1000);
  std::ostringstream progress;
  model.fit(X, Y, progress);
  FeatureRow query = {6.0, 7.0};
  scaleRow(query, ranges);
  std::cout << "Predicted value for x = [6, 7] is y = " << model.predict(query) << std::endl;
  return 0;
}
