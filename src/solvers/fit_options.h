#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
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
  /// Where gradient descent fits a design of several targets, one after another: called
  /// before each one's descent with its index, which the reports after it are about.
  std::function<void(std::size_t target)> onTarget;
};

/// How a model is fitted.
enum class Solver {
  GradientDescent,  ///< batch gradient descent from zero, `iterations` steps of `learningRate`
  Exact,            ///< the least-squares minimiser (minimum-norm where the data is rank-deficient)
};

/// Every choice fit makes, in one place.
struct FitOptions {
  Solver solver = Solver::Exact;
  double learningRate = 0.01;
  /// Gradient descent's rate from the data: 1 / L, L the largest eigenvalue of the scaled
  /// problem's Hessian, so that the cost never rises; learningRate is then ignored.
  bool autoLearningRate = false;
  int iterations = 1000;
  /// Gradient descent stops after the first iteration whose gradient's norm is at most
  /// tolerance times the first one's; 0 runs every iteration.
  double tolerance = 0.0;
  /// Ridge: the cost gains (l2 / 2) * sum of w_k^2, the bias not penalised.
  double l2 = 0.0;
  /// Every weight at least 0, and so every coefficient in the data's units (each feature's
  /// range is positive); the bias free. The exact solver solves the constrained problem on its
  /// factor; gradient descent projects each step onto it.
  bool positive = false;
  /// Gradient descent stops after the first iteration that leaves a weight or the bias not
  /// finite (the result then says it diverged), instead of running on. LinearRegression's fit
  /// always stops there, and throws TrainingDiverged.
  bool stopOnDivergence = false;
  /// The most threads fit may use, or 0 for as many as there are CPUs free when it starts
  /// (never more than the data gives work for); the results are the same bits for every count.
  int threads = 1;
};

/// What the statistics need of an exact fit, from its factorisation of the scaled design A =
/// [X 1] (the features, then the bias's column of ones): p = n + 1 parameters,
/// the weights' then the bias's.
struct LeastSquaresFactor {
  std::size_t parameters = 0;        ///< p
  std::size_t rank = 0;              ///< the numerical rank of A
  std::vector<double> r;             ///< R of A P = Q R, p x p upper triangular, row-major
  std::vector<std::size_t> columns;  ///< P: column j of R is column columns[j] of A
  double residualSquares = 0.0;      ///< sum of squared residuals of the fitted parameters
};

/// What a fit found, as a value: the model's parameters on the scaled features, and how
/// training ended.
struct FitResult {
  std::vector<double> weights;
  double bias = 0.0;
  /// Half the mean squared error on the training data with these parameters, in units of
  /// (target / targetScale)², like the factor's sum of squares.
  double cost = std::numeric_limits<double>::quiet_NaN();
  /// 1, or for targets so large that their squares could overflow, the power of two they were
  /// divided by while fitting: the weights and bias are in the targets' own units, whatever it
  /// is.
  double targetScale = 1.0;
  /// The iterations run: options.iterations unless the monitor or the tolerance stopped them.
  int iterations = 0;
  /// The learning rate used (gradient descent).
  double learningRate = 0.0;
  /// True if the tolerance's criterion held when descent stopped.
  bool converged = false;
  /// True if descent stopped, as asked, at parameters or a cost no longer finite.
  bool diverged = false;
  /// The numerical rank of the scaled design with its column of ones (exact solver), or 0.
  std::size_t rank = 0;
  /// The exact solver's factorisation; empty (no parameters) from gradient descent.
  LeastSquaresFactor factor;
};

/// What a fit throws when gradient descent's parameters stop being finite, or its cost where
/// the cost at zero parameters is finite: the learning rate is too large for the data. The
/// model that fitted is left as it was.
class TrainingDiverged : public std::runtime_error {
 public:
  /// What became non-finite: a weight (the `index`th, the first), the bias, or the cost after
  /// the last iteration, whose parameters were still finite.
  enum class Part { weight, bias, cost };

  TrainingDiverged(const std::string& message, int iteration, Part part, std::size_t index,
                   double value)
      : std::runtime_error(message),
        iteration_(iteration),
        part_(part),
        index_(index),
        value_(value) {}

  /// The iteration (from 0) whose update it was.
  [[nodiscard]] int iteration() const { return iteration_; }
  [[nodiscard]] Part part() const { return part_; }
  [[nodiscard]] std::size_t index() const { return index_; }
  [[nodiscard]] double value() const { return value_; }

 private:
  int iteration_;
  Part part_;
  std::size_t index_;
  double value_;
};

}  // namespace linreg
