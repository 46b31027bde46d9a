// n = features, p = n + 1 parameters (the weights', then the bias's).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "preprocessing/feature_scaling.h"
#include "solvers/option_checks.h"
#include "stats/fit_statistics.h"

namespace linreg {

/// How a model was trained, kept for the record.
struct TrainingRecord {
  double learningRate = 0.0;  ///< the rate used (gradient descent); 0 for the exact solver
  int iterations = 0;         ///< the iterations run
  long long rows = 0;
  /// Half the mean squared error after the last update, with ridge's term, in units of
  /// (target / targetScale)².
  double cost = 0.0;
  /// 1, or the power of two that targets too large to square were divided by: the cost and the
  /// statistics' sums of squares are in its units (the weights and bias in the targets' own).
  double targetScale = 1.0;
  std::optional<bool> converged;  ///< whether the tolerance's criterion held, if one was given
  std::optional<long long> rank;  ///< the scaled design's rank (exact solver)
  /// Gradient descent's distance from the least-squares fit of the same problem, where it was
  /// checked: d² in squared standard errors (where the least-squares fit leaves a residual
  /// variance), and the R² gap.
  std::optional<double> seDistance;
  std::optional<double> r2Gap;
  /// False where gradient descent's result was not checked; absent otherwise.
  std::optional<bool> checked;
  /// The rows left out for a missing value, where train was asked to drop them.
  std::optional<long long> dropped;
  /// Where the rows were weighted: the column that held the weights (empty where they came
  /// from elsewhere). `rows` counts those of positive weight.
  std::optional<std::string> weights;
  /// Where the table was too large for memory and its file was read in passes instead, how
  /// many: the model is the one the rows in memory give. Absent for a fit in memory.
  std::optional<long long> passes;
};

/// A column of text whose values are levels of a category, in treatment coding: a feature for
/// each level but the first (the reference), named COLUMN[T.LEVEL] and 1 where the row holds
/// that level, 0 elsewhere.
struct Categorical {
  std::string column;
  std::vector<std::string> levels;  ///< in sorted (byte) order, the reference first

  /// The name of the feature of level `k` (from 1).
  [[nodiscard]] std::string feature(std::size_t k) const {
    return column + "[T." + levels[k] + "]";
  }
};

/// A trained model with what it takes to use it: its columns and their scaling, how it was
/// trained, and its statistics. What a model file holds, and what both front ends keep.
struct TrainedModel {
  std::vector<std::string> features;  ///< one name per weight, in order
  /// The categorical columns whose levels some of the features are.
  std::vector<Categorical> categorical;
  std::string target;
  FeatureRanges scaling;  ///< one per feature
  /// Whether the model has an intercept; without one the bias is 0 and each feature's range
  /// is [0, a power of two], so the model passes through the origin in the data's units.
  bool intercept = true;
  std::vector<double> weights;
  double bias = 0.0;
  std::string solver = "gd";  ///< "gd" or "exact"
  double l2 = 0.0;            ///< ridge's penalty
  bool positive = false;      ///< whether every coefficient was held at 0 or more
  TrainingRecord training;
  /// What summary and intervals need, where train had a least-squares factorisation; its rows
  /// are training.rows. Absent from files written before it, which still load.
  std::optional<FitStatistics> statistics;
};

/// What keeps `model` from predicting finite numbers for the data it was trained on, or "": its
/// weights and bias summed beyond a double's range, or a coefficient in the data's units that
/// is not finite (a feature whose range is too narrow for its weight, such as one of 1e-320).
[[nodiscard]] std::string whyNotFinite(const TrainedModel& model);

/// Whether a gradient-descent model stopped too far from least squares for inference, by the
/// figures its record holds.
[[nodiscard]] bool isFarFromLeastSquares(const TrainedModel& model);

/// What a model without statistics says when they are asked of it.
[[nodiscard]] std::string noStatisticsMessage(const TrainedModel& model, const OptionNames& names);

/// Why a model gives no standard errors, tests or intervals, or "" if it does (it must hold
/// statistics).
[[nodiscard]] std::string whyNoInference(const TrainedModel& model);

}  // namespace linreg
