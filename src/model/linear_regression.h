#pragma once

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <limits>
#include <vector>

#include "common/matrix_view.h"
#include "common/types.h"
#include "design/design.h"
#include "preprocessing/feature_scaling.h"
#include "solvers/fit_options.h"

namespace linreg {

/// A linear model, prediction = bias + sum of weights[i] * x[i], fitted to half the mean
/// squared error by full-batch gradient descent, or exactly (setSolver). The x are scaled features:
/// scaled by the caller (the rows of a FeatureMatrix), or by the model, which then keeps
/// the ranges it scaled by and applies them to whatever it predicts from a MatrixView.
///
/// Every fit is one path: the data packed into a Design, then the solver, then the result
/// taken whole, so a fit that throws leaves the model as it was.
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

  /// Trains from zero on raw features: each column is scaled by its range in X, and the
  /// model keeps those ranges. Reads X and y only. Throws std::invalid_argument, with the
  /// model unchanged, when X has no rows or y another length than X's rows.
  void fit(const MatrixView& X, const VectorView& y, const TrainingMonitor& monitor = {});

  /// Trains from zero on a design made earlier, with its threads; the model keeps its ranges.
  /// What the monitor throws reaches the caller, with the model unchanged.
  void fit(const Design& design, const TrainingMonitor& monitor = {});

  /// Makes `w` and `b` the model's parameters, as a model trained earlier had them.
  void setParameters(std::vector<double> w, double b);

  /// Makes `ranges` the scaling that predictions from a MatrixView apply (empty: none).
  void setScaling(FeatureRanges ranges);

  /// The ranges the last fit scaled each feature by; empty when its rows came scaled.
  [[nodiscard]] const FeatureRanges& getScaling() const { return scaling; }

  /// Replaces every option at once; throws std::invalid_argument, changing none, unless the
  /// iterations are at least 0, the threads at least 1, and the ridge and the tolerance
  /// finite and at least 0.
  void setOptions(const FitOptions& options);

  /// The options the next fit uses.
  [[nodiscard]] const FitOptions& getOptions() const { return options; }

  /// The solver the next fit uses (gradient descent unless told otherwise).
  void setSolver(Solver solver);

  /// Ridge: the cost gains (l2 / 2) * sum of w_k^2, the bias not penalised. Throws
  /// std::invalid_argument, changing nothing, unless l2 is finite and at least 0.
  void setL2(double l2);

  /// Lets fit use up to `count` threads (1, the default, uses only the caller's). The
  /// results are the same bits for every count; data too small to gain from more threads
  /// uses fewer. Throws std::invalid_argument unless `count` is at least 1.
  void setThreadCount(int count);

  /// The most threads fit may use.
  [[nodiscard]] int getThreadCount() const { return options.threads; }

  /// The model's output for `x`; a row shorter than the weights uses the
  /// leading ones. Throws std::invalid_argument when `x` is longer.
  [[nodiscard]] double predict(const FeatureRow& x) const;

  /// The model's output for each row of X, in the units of the data it was fitted on: each
  /// value scaled by the model's ranges, if it has any, then predicted as above. Throws
  /// std::invalid_argument unless X has one column per weight (and per range).
  [[nodiscard]] std::vector<double> predict(const MatrixView& X) const;

  /// The same into out[0 .. X.rows()), which the caller owns.
  void predict(const MatrixView& X, double* out) const;

  /// Half the mean squared error of the model on `X` and `Y`. Throws
  /// std::invalid_argument when `X` has no rows, a row is longer than the
  /// weights, or `Y` has fewer targets than `X` has rows.
  [[nodiscard]] double computeCost(const FeatureMatrix& X, const TargetVector& Y) const;

  /// The same for raw rows, scaled as predict(MatrixView) scales them.
  [[nodiscard]] double computeCost(const MatrixView& X, const VectorView& y) const;

  /// Writes the weights line and the bias line to `out`.
  void printParameters(std::ostream& out = std::cout) const;

  /// One weight per feature of the last training data, in column order.
  [[nodiscard]] const std::vector<double>& getWeights() const { return weights; }

  /// The intercept.
  [[nodiscard]] double getBias() const { return bias; }

  /// Half the mean squared error on the training data after the last fit's last update.
  [[nodiscard]] double getCost() const { return report.cost; }

  /// The iterations the last fit ran.
  [[nodiscard]] int getIterationsRun() const { return report.iterations; }

  /// How the last fit ended: its cost, iterations, rate, convergence, rank and, from the
  /// exact solver, the factorisation (the weights and bias are the getters' own).
  [[nodiscard]] const FitResult& getReport() const { return report; }

 private:
  [[nodiscard]] double evaluate(const FeatureRow& x) const;
  void checkColumns(const MatrixView& X, const char* caller) const;
  [[nodiscard]] double halfMeanSquaredError(const FeatureMatrix& X, const TargetVector& Y,
                                            std::int32_t m) const;

  FitOptions options;
  std::vector<double> weights;
  double bias = 0.0;
  FeatureRanges scaling;
  FitResult report;  // its weights and bias stay empty: the members above hold them
};

}  // namespace linreg
