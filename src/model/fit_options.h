#pragma once

#include <functional>
#include <limits>
#include <vector>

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
  /// Asked after each iteration's reports; true ends training there, with that iteration's
  /// parameters. The iterations that ran are the same bits as without it.
  std::function<bool(int iteration)> stopAfter;
};

/// How a model is fitted.
enum class Solver {
  gradientDescent,  ///< batch gradient descent from zero, `iterations` steps of `learningRate`
};

/// Every choice fit makes, in one place.
struct FitOptions {
  Solver solver = Solver::gradientDescent;
  double learningRate = 0.01;
  int iterations = 1000;
  /// The most threads fit may use; the results are the same bits for every count.
  int threads = 1;
};

/// What a fit found, as a value: the model's parameters on the scaled features, and how
/// training ended.
struct FitResult {
  std::vector<double> weights;
  double bias = 0.0;
  /// Half the mean squared error on the training data with these parameters.
  double cost = std::numeric_limits<double>::quiet_NaN();
  /// The iterations run: options.iterations unless the monitor stopped them early.
  int iterations = 0;
};

}  // namespace linreg
