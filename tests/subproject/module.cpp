// A loadable module, as a Python extension would be, with the static libraries linked in:
// it links only if their code is position-independent.
#include <sstream>

#include "model/linear_regression.h"
#include "preprocessing/feature_scaling.h"

extern "C" double linreg_embedder_predict(double x0, double x1);

extern "C" double linreg_embedder_predict(double x0, double x1) {
  linreg::FeatureMatrix X = {{1.0, 2.0}, {2.0, 3.0}, {3.0, 4.0}};
  const linreg::TargetVector Y = {5.0, 7.0, 9.0};
  const linreg::FeatureRanges ranges = linreg::normalizeFeatures(X);
  linreg::LinearRegression model(0.01, 10);
  model.setThreadCount(2);
  std::ostringstream progress;
  model.fit(X, Y, progress);
  linreg::FeatureRow query = {x0, x1};
  linreg::scaleRow(query, ranges);
  return model.predict(query);
}
