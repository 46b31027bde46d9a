#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <vector>

#include "common/types.h"

namespace linreg {

/// What fit reports while it trains, beyond the parameters it leaves.
struct TrainingMonitor {
  /// The cost is measured, with the parameters just updated, after the updates of
  /// iterations 0, costEvery, 2 * costEvery, ...; 0 measures none.
  int costEvery = 100;
  /// Receives each measured cost with its iteration number.
  std::function<void(int iteration, double cost)> onCost;
  /// Called after every iteration's update, for example to show progress.
  std::function<void(int iteration)> onIteration;
};

/// A linear model, prediction = bias + sum of weights[i] * x[i], fitted by
/// full-batch gradient descent on half the mean squared error.
class LinearRegression {
 public:
  /// A model that trains with learning rate `rate` for `steps` iterations;
  /// no weights and a zero bias until the first fit.
  LinearRegression(double rate, int steps);

  /// Trains from zero weights and a zero bias, writing the cost to `out` after
  /// the updates of iterations 0, 100, 200, ... Throws std::invalid_argument,
  /// with the model unchanged, when `X` has no rows, a row differs in length
  /// from row 0, or `Y` has fewer targets than `X` has rows; extra targets are
  /// ignored.
  void fit(const FeatureMatrix& X, const TargetVector& Y, std::ostream& out = std::cout);

  /// Trains as above, reporting through `monitor` instead of writing progress lines.
  void fit(const FeatureMatrix& X, const TargetVector& Y, const TrainingMonitor& monitor);

  /// Makes `w` and `b` the model's parameters, as a model trained earlier had them.
  void setParameters(std::vector<double> w, double b);

  /// Lets fit use up to `count` threads (1, the default, uses only the caller's). The
  /// results are the same bits for every count; data too small to gain from more threads
  /// uses fewer. Throws std::invalid_argument unless `count` is at least 1.
  void setThreadCount(int count);

  /// The most threads fit may use.
  [[nodiscard]] int getThreadCount() const { return threadCount; }

  /// The model's output for `x`; a row shorter than the weights uses the
  /// leading ones. Throws std::invalid_argument when `x` is longer.
  [[nodiscard]] double predict(const FeatureRow& x) const;

  /// Half the mean squared error of the model on `X` and `Y`. Throws
  /// std::invalid_argument when `X` has no rows, a row is longer than the
  /// weights, or `Y` has fewer targets than `X` has rows.
  [[nodiscard]] double computeCost(const FeatureMatrix& X, const TargetVector& Y) const;

  /// Writes the weights line and the bias line to `out`.
  void printParameters(std::ostream& out = std::cout) const;

  /// One weight per feature of the last training data, in column order.
  [[nodiscard]] const std::vector<double>& getWeights() const { return weights; }

  /// The intercept.
  [[nodiscard]] double getBias() const { return bias; }

 private:
  [[nodiscard]] double evaluate(const FeatureRow& x) const;
  [[nodiscard]] double halfMeanSquaredError(const FeatureMatrix& X, const TargetVector& Y,
                                            std::int32_t m) const;

  double learningRate;
  int iterations;
  std::vector<double> weights;
  double bias = 0.0;
  int threadCount = 1;
};

/// `rows` as the 32-bit row count that training and the cost compute with.
/// Throws std::invalid_argument, naming `caller`, when twice the count (the
/// cost's divisor) would not fit in 32 bits.
std::int32_t trainingRowCount(std::size_t rows, const char* caller);

}  // namespace linreg
