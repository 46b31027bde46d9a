// m = samples (rows), n = features, dW / dB = gradient sums for the weights / the bias.
// Every sum runs in index order and every product is rounded before it is added: that order
// defines the result to the last bit.
#include "model/linear_regression.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "model/gradient.h"
#include "model/packed_rows.h"
#include "model/training.h"

namespace linreg {

namespace {

[[noreturn]] void fail(const char* caller, const std::string& what) {
  throw std::invalid_argument(std::string(caller) + ": " + what);
}

/// Checks what fit and computeCost both need of the data and returns m.
std::int32_t checkedRows(const FeatureMatrix& X, const TargetVector& Y, const char* caller) {
  if (X.empty()) fail(caller, "the matrix has no rows");
  if (Y.size() < X.size()) {
    fail(caller, std::to_string(Y.size()) + " targets for " + std::to_string(X.size()) + " rows");
  }
  return trainingRowCount(X.size(), caller);
}

}  // namespace

std::int32_t trainingRowCount(std::size_t rows, const char* caller) {
  constexpr auto kMaxRows = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2);
  if (rows > kMaxRows) {
    fail(caller, std::to_string(rows) + " rows, more than the " + std::to_string(kMaxRows) +
                     " that can be counted");
  }
  return static_cast<std::int32_t>(rows);
}

LinearRegression::LinearRegression(double rate, int steps)
    : learningRate(rate), iterations(steps) {}

void LinearRegression::fit(const FeatureMatrix& X, const TargetVector& Y, std::ostream& out) {
  TrainingMonitor monitor;
  monitor.onCost = [&out](int iteration, double cost) {
    out << "Cost at iteration " << iteration << ": " << cost << std::endl;
  };
  fit(X, Y, monitor);
}

void LinearRegression::fit(const FeatureMatrix& X, const TargetVector& Y,
                           const TrainingMonitor& monitor) {
  (void)checkedRows(X, Y, "fit");  // the row count is in range, and the targets suffice
  const std::size_t n = X[0].size();
  for (std::size_t j = 1; j < X.size(); ++j) {
    if (X[j].size() != n) {
      fail("fit", "row " + std::to_string(j) + " has " + std::to_string(X[j].size()) +
                      " values, but row 0 has " + std::to_string(n));
    }
  }
  // The team, the copy and the weights are made before the model is touched, so a failure
  // to make them leaves it as it was.
  const int threads = usefulThreads(X.size(), n, threadCount);
  ThreadTeam team(threads);
  const PackedRows P(X, Y, team, chunkBlocks(n, threads));
  std::vector<double> startWeights(n, 0.0);
  weights.swap(startWeights);
  bias = 0.0;
  runGradientDescent(P, learningRate, iterations, team, monitor, weights, bias);
}

void LinearRegression::setParameters(std::vector<double> w, double b) {
  weights = std::move(w);
  bias = b;
}

void LinearRegression::setThreadCount(int count) {
  if (count < 1) {
    fail("setThreadCount", std::to_string(count) + " threads; at least 1 is needed");
  }
  threadCount = count;
}

double LinearRegression::predict(const FeatureRow& x) const {
  if (x.size() > weights.size()) {
    fail("predict", "the row has " + std::to_string(x.size()) + " values, more than the " +
                        std::to_string(weights.size()) + " weights");
  }
  return evaluate(x);
}

double LinearRegression::computeCost(const FeatureMatrix& X, const TargetVector& Y) const {
  const std::int32_t m = checkedRows(X, Y, "computeCost");
  for (std::size_t i = 0; i < X.size(); ++i) {
    if (X[i].size() > weights.size()) {
      fail("computeCost", "row " + std::to_string(i) + " has " + std::to_string(X[i].size()) +
                              " values, more than the " + std::to_string(weights.size()) +
                              " weights");
    }
  }
  return halfMeanSquaredError(X, Y, m);
}

void LinearRegression::printParameters(std::ostream& out) const {
  out << "Weights: ";
  for (const double w : weights) out << w << " ";
  out << "\nBias: " << bias << std::endl;
}

double LinearRegression::evaluate(const FeatureRow& x) const {
  return predictRow(x, weights, bias);
}

double LinearRegression::halfMeanSquaredError(const FeatureMatrix& X, const TargetVector& Y,
                                              std::int32_t m) const {
  double sum = 0.0;
  for (std::size_t i = 0; i < X.size(); ++i) {
    const double r = evaluate(X[i]) - Y[i];
    // The exact square rounded once, which is what pow(r, 2.0) denotes. Optimising
    // compilers emit this product for that call anyway, but glibc's pow misrounds
    // about one square in 1200, so an unoptimised build calling it would disagree.
    sum = sum + r * r;
  }
  return sum / static_cast<double>(2 * m);
}

}  // namespace linreg
