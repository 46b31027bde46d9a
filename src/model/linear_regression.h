#pragma once

#include <cstddef>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "common/matrix_view.h"
#include "common/types.h"
#include "design/design.h"
#include "preprocessing/feature_scaling.h"
#include "solvers/fit_options.h"

namespace linreg {

class ThreadTeam;
namespace internal {
class LeafSource;
class RankLeaves;  // solvers/rank_leaves.h
}  // namespace internal
class Ranks;       // parallel/ranks.h
struct CopyFacts;  // solvers/gradient_descent.h

/// Rows under mpirun with each rank holding its run of whole leaves alone (`leaves`), as
/// gradient descent fits them: `copy`, `ranges` and `targetScale` those of the copy of every
/// row; `allFinite` whether its values are, `targetSquaresFinite(t)` whether target t's
/// squares, summed in row order, are.
struct HeldRows {
  internal::RankLeaves& leaves;
  ThreadTeam& team;
  Ranks& ranks;
  const CopyFacts& copy;
  const FeatureRanges& ranges;
  std::function<bool()> allFinite;
  std::function<bool(std::size_t t)> targetSquaresFinite;
};

/// A linear model, prediction = bias + Σ weights[k] x[k] over features the model scales to
/// [0, 1], fitted to half the mean squared error: exactly (least squares, the default), or by
/// full-batch gradient descent from zero. Rows go in, and predictions come out, in the units
/// of the data it was fitted on: a model fitted on raw data (a MatrixView, a Design) keeps the
/// ranges it scaled each feature by and applies them to every row it is given; one fitted on
/// rows the caller scaled (a FeatureMatrix, as the demonstration does) takes rows scaled so.
///
/// Every fit is one path: the data packed into a Design, then the solver, then the result taken
/// whole, so a fit that throws leaves the model as it was. No fit returns parameters that are
/// not finite.
class LinearRegression {
 public:
  /// The least-squares model: no weights and a zero bias until the first fit.
  LinearRegression() = default;

  /// A model that trains by gradient descent with learning rate `rate` for `steps` iterations;
  /// no weights and a zero bias until the first fit.
  LinearRegression(double rate, int steps);

  /// Trains from zero weights and a zero bias on rows already scaled, writing the cost to `out`
  /// after the updates of iterations 0, 100, 200, ... Throws std::invalid_argument, with the
  /// model unchanged, when `X` has no rows, a row differs in length from row 0, `Y` has fewer
  /// targets than `X` has rows (extra targets are ignored) or a value is not finite;
  /// TrainingDiverged when gradient descent's parameters overflow.
  void fit(const FeatureMatrix& X, const TargetVector& Y, std::ostream& out = std::cout);

  /// Trains as above, reporting through `monitor` instead of writing progress lines.
  void fit(const FeatureMatrix& X, const TargetVector& Y, const TrainingMonitor& monitor);

  /// Trains from zero on raw features: each column is scaled by its range in X, and the model
  /// keeps those ranges. Reads X and y only. Throws as above, and when y has another length
  /// than X's rows.
  void fit(const MatrixView& X, const VectorView& y, const TrainingMonitor& monitor = {});

  /// Trains from zero on a design made earlier, with its threads; the model keeps its ranges.
  /// What the monitor throws reaches the caller, with the model unchanged. A design of
  /// several targets is fitted to the first.
  void fit(const Design& design, const TrainingMonitor& monitor = {});

  /// The same for the design's target `target`; throws std::invalid_argument, changing
  /// nothing, where it has no such target.
  void fit(const Design& design, std::size_t target, const TrainingMonitor& monitor = {});

  /// One model per target of `design`, each with this model's options and each the model a
  /// design of that target alone would give: the exact solver factors the design once for all
  /// of them, gradient descent runs once per target, reporting each through `monitor`. Throws
  /// as fit does; this model is never changed.
  [[nodiscard]] std::vector<LinearRegression> fitEachTarget(
      const Design& design, const TrainingMonitor& monitor = {}) const;
  /// The same on every rank of `ranks`, each holding the whole design: the exact solver's
  /// leaves are shared out among them, gradient descent runs on each. Every rank gets the
  /// models one process gets, to the bit.
  [[nodiscard]] std::vector<LinearRegression> fitEachTarget(const Design& design,
                                                            const TrainingMonitor& monitor,
                                                            Ranks& ranks) const;

  /// fitEachTarget by the exact solver on rows held in chunks of whole leaves rather than in a
  /// design (a table read from its file in passes): `ranges` and `targetScale` are those of
  /// the copy of every row, and `allFinite` tells whether its values are, where a fit is not.
  /// The bits of the same rows in a design.
  [[nodiscard]] std::vector<LinearRegression> fitEachTarget(
      internal::LeafSource& source, ThreadTeam& team, const FeatureRanges& ranges,
      double targetScale, const std::function<bool()>& allFinite) const;

  /// fitEachTarget by gradient descent on rows the ranks hold a run each of, on every rank at
  /// once, reporting through `monitor`: the models one process gets from the copy of every row,
  /// to the bit, where that copy has more rows than the register-resident descent takes.
  [[nodiscard]] std::vector<LinearRegression> fitEachTarget(const HeldRows& rows,
                                                            const TrainingMonitor& monitor) const;

  /// Makes `w` and `b` the model's parameters, and `ranges` (one per weight, or none for a
  /// model of scaled rows) its scaling, as a model trained earlier had them. Throws
  /// std::invalid_argument, changing nothing, when the ranges are not one per weight.
  void setParameters(std::vector<double> w, double b, FeatureRanges ranges = {});

  /// Replaces every option at once; throws std::invalid_argument, changing none, naming the
  /// first that is wrong (checkOptions).
  void setOptions(const FitOptions& options);

  /// The options the next fit uses.
  [[nodiscard]] const FitOptions& getOptions() const { return options; }

  /// Lets fit and predict use up to `count` threads, as setOptions would (1, the default, uses
  /// only the caller's; 0, the CPUs free when each starts). The results are the same bits for
  /// every count; data too small to gain from more threads uses fewer.
  void setThreadCount(int count);

  /// The model's output for the row `x`, in the units of the data it was fitted on. A model of
  /// scaled rows takes a row shorter than its weights with the leading ones; a model with
  /// ranges takes one value per feature. Throws std::invalid_argument otherwise.
  [[nodiscard]] double predict(const FeatureRow& x) const;

  /// The model's output for each row of X, as predict(FeatureRow) gives it, the rows shared
  /// among up to the options' threads (the same bits for any number). Throws
  /// std::invalid_argument unless X has one column per weight.
  [[nodiscard]] std::vector<double> predict(const MatrixView& X) const;

  /// The same into out[0 .. X.rows()), which the caller owns. Returns whether every prediction
  /// is finite, each piece of them checked while the cache holds it.
  bool predict(const MatrixView& X, double* out) const;

  /// The same for a sparse matrix, each row written out dense as it is predicted: the bits of
  /// the same matrix dense. Throws std::invalid_argument also for a view SparseView::check
  /// refuses.
  void predict(const SparseView& X, double* out) const;

  /// Half the mean squared error of the model on `X` and `Y`, rows as predict takes them.
  /// Throws std::invalid_argument when `X` has no rows, a row is one predict refuses, or `Y`
  /// has fewer targets than `X` has rows.
  [[nodiscard]] double computeCost(const FeatureMatrix& X, const TargetVector& Y) const;

  /// The same for a view, with exactly one target per row.
  [[nodiscard]] double computeCost(const MatrixView& X, const VectorView& y) const;

  /// Writes the weights line and the bias line to `out`.
  void printParameters(std::ostream& out = std::cout) const;

  /// One weight per feature, on the scaled features, in column order.
  [[nodiscard]] const std::vector<double>& getWeights() const { return weights; }

  /// The intercept on the scaled features.
  [[nodiscard]] double getBias() const { return bias; }

  /// The ranges the model scales each feature by; empty for a model of scaled rows.
  [[nodiscard]] const FeatureRanges& getScaling() const { return scaling; }

  /// Half the mean squared error on the training data after the last fit's last update (not
  /// finite where the targets are too large for it to be a double: getReport() then holds it
  /// in units of target / targetScale).
  [[nodiscard]] double getCost() const {
    return report.cost * report.targetScale * report.targetScale;
  }

  /// How the last fit ended: its cost, iterations, rate, convergence, rank and, from the exact
  /// solver, the factorisation (the weights and bias are the getters' own).
  [[nodiscard]] const FitResult& getReport() const { return report; }

 private:
  /// What keeps predict from taking a row of `values` values ("has 3 values, but ..."), or "".
  [[nodiscard]] std::string rowProblem(std::size_t values) const;
  /// Whether predict takes a row of `values` values: the check alone, for every row.
  [[nodiscard]] bool takesRow(std::size_t values) const {
    return scaling.empty() ? values <= weights.size() : values == scaling.size();
  }
  void checkColumns(const MatrixView& X, const char* caller) const;
  /// fit of one target, its rows' sums shared among `ranks` where there are several.
  void fit(const Design& design, std::size_t target, const TrainingMonitor& monitor, Ranks& ranks);
  /// Takes a fit's result on target `target` of `packed`, whose ranges are `ranges`, whole, or
  /// throws with the model unchanged where it is not finite.
  /// What adopting a fit asks of its rows.
  struct RowsFacts {
    double targetScale;
    std::function<bool()> allFinite;
    std::function<bool(std::size_t target)> targetSquaresFinite;
  };
  void adopt(FitResult result, const RowsFacts& packed, std::size_t target, FeatureRanges ranges,
             const FitOptions& fitted);
  /// Rows [i0, i1) of X into out[i0 .. i1), on the calling thread; whether all are finite.
  bool predictRows(const MatrixView& X, std::size_t i0, std::size_t i1, double* out) const;

  FitOptions options;
  std::vector<double> weights;
  double bias = 0.0;
  FeatureRanges scaling;
  FitResult report;  // its weights and bias stay empty: the members above hold them
};

}  // namespace linreg
